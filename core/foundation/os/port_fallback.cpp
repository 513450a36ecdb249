/*
 * Tries the configured port, then ports drawn from the system, until a bind succeeds, fails for
 * good or the tries run out.
 */
#include "core/foundation/os/port_fallback.h"

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_tcp_socket.h"

namespace qv {

err_t BindWithFallback(int configured, const BindPort& bind, const LogBindFailure& log_failure,
                       int* port) {
  int tried = configured;
  for (int tries = 0;; ++tries) {
    err_t rc = bind(tried);
    if (rc == ERR_OK) break;
    if (rc != ERR_ADDRINUSE) {
      log_failure(tried, rc);
      return rc;
    }
    // tries equals the number of free ports already tried: 0 for the configured port, 16 after the
    // last free one, so bind runs at most 17 times.
    if (tries == kRandomPortTries) {
      log_failure(tried, rc);
      return ERR_ADDRINUSE;
    }
    tried = OsGetRandomTcpPort();
    if (tried < 0) {
      QV_LOG_E("OsGetRandomTcpPort() fail : %s", OsGetLastErr());
      return ERR_OS_SOCKET;
    }
  }
  *port = tried;
  return ERR_OK;
}

}  // namespace qv
