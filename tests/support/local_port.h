// The port the system gave a socket bound to port 0, so tests on loopback never collide.
#ifndef QV_TESTS_SUPPORT_LOCAL_PORT_H_
#define QV_TESTS_SUPPORT_LOCAL_PORT_H_

namespace qv::test {

// The IPv4 port fd is bound to, or -1 when getsockname fails.
int LocalPort(int fd);

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_LOCAL_PORT_H_
