/*
 * Helpers for tests that listen on loopback: reading back a bound port, probing for IPv6, and
 * starting a listener again on another port when the first is taken.
 */
#include "tests/support/local_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/foundation/os/os_tcp_socket.h"

namespace qv::test {

int LocalPort(int fd) {
  struct sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<const struct sockaddr_in*>(&addr)->sin_port);
}

bool HasIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The port stays 0, so a busy port cannot make the bind fail and be mistaken for missing IPv6.
  struct sockaddr_in6 loopback = {};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<struct sockaddr*>(&loopback), sizeof(loopback)) == 0;
  close(fd);
  return bound;
}

err_t StartOnFreePort(int* port, const std::function<err_t(int port)>& start) {
  // A handful of tries: losing the race twice running is already rare.
  constexpr int kTries = 8;
  err_t rc = ERR_ADDRINUSE;
  for (int i = 0; i < kTries && rc == ERR_ADDRINUSE; ++i) {
    // A positive port from the caller is used for the first try only: if 5000 is in use, the
    // second try takes a random port.
    if (i > 0 || *port <= 0) *port = OsGetRandomTcpPort();
    if (*port <= 0) return ERR_OS_SOCKET;
    rc = start(*port);
  }
  return rc;
}

}  // namespace qv::test
