// Binding a listening endpoint on its configured port, or on a free port the system picks when
// the configured one is in use.
#ifndef QV_CORE_FOUNDATION_OS_PORT_FALLBACK_H_
#define QV_CORE_FOUNDATION_OS_PORT_FALLBACK_H_

#include <functional>

#include "core/foundation/base/errors.h"

namespace qv {

// How many free ports a bind tries after its configured port is in use.
inline constexpr int kRandomPortTries = 16;

// bind tries one port: ERR_OK when bound, ERR_ADDRINUSE when the port is taken, any other code
// when binding fails for good. log_failure writes the caller's line for the failure that ends the
// attempt, with the port of that try: any code but ERR_ADDRINUSE from bind, or ERR_ADDRINUSE once
// the configured port and kRandomPortTries free ones were all taken.
using BindPort = std::function<err_t(int port)>;
using LogBindFailure = std::function<void(int port, err_t rc)>;

// Binds on the configured port and, while the port tried is in use, on a free port from
// OsGetRandomTcpPort. *port receives the port bound. When no free port can be had, logs
// "OsGetRandomTcpPort() fail : %s" and returns ERR_OS_SOCKET; a failure of bind ends the attempt
// with its code (ERR_ADDRINUSE after the last try). Runs on the caller's thread.
[[nodiscard]] err_t BindWithFallback(int configured, const BindPort& bind,
                                     const LogBindFailure& log_failure, int* port);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_PORT_FALLBACK_H_
