// The port the system gave a socket bound to port 0, so tests on loopback never collide.
#ifndef QV_TESTS_SUPPORT_LOCAL_PORT_H_
#define QV_TESTS_SUPPORT_LOCAL_PORT_H_

#include <functional>

#include "core/foundation/base/errors.h"

namespace qv::test {

// The port fd (IPv4 or IPv6) is bound to, or -1 when getsockname fails.
int LocalPort(int fd);

// True when a socket can be bound to the IPv6 loopback address ::1 here; tests of IPv6 paths skip
// where it cannot.
bool HasIpv6Loopback();

// Starts a listener with start(port) on *port, or on a port found free when *port is 0 or less,
// and tries a freshly found port while start answers ERR_ADDRINUSE: between the probe that found
// a port free and the listener's bind, a test running in parallel may take it. *port receives the
// port of the last try; returns the last try's answer.
err_t StartOnFreePort(int* port, const std::function<err_t(int port)>& start);

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_LOCAL_PORT_H_
