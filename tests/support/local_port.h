// The port the system gave a socket bound to port 0, so tests on loopback never collide.
#ifndef QV_TESTS_SUPPORT_LOCAL_PORT_H_
#define QV_TESTS_SUPPORT_LOCAL_PORT_H_

namespace qv::test {

// The port fd (IPv4 or IPv6) is bound to, or -1 when getsockname fails.
int LocalPort(int fd);

// True when a socket can be bound to the IPv6 loopback address ::1 here; tests of IPv6 paths skip
// where it cannot.
bool HasIpv6Loopback();

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_LOCAL_PORT_H_
