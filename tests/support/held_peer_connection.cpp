#include "tests/support/held_peer_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

HeldPeerConnection::HeldPeerConnection(const std::string& source, const std::string& host, int port,
                                       int connect_ms) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    return;
  }
  // A device that no longer accepts leaves the connection waiting in its backlog: bounded.
  const int flags = fcntl(fd_, F_GETFL);
  (void)fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    if (errno != EINPROGRESS) return;
    pollfd waiting{fd_, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    if (poll(&waiting, 1, connect_ms) != 1 ||
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return;
    }
  }
  (void)fcntl(fd_, F_SETFL, flags);
  std::string greeting(64, '\0');
  greeting[0] = '\xff';
  greeting[9] = '\x7f';
  greeting[10] = 3;  // version 3.0
  greeting.replace(12, 4, "NULL");
  // READY with one property, Socket-Type = REQ.
  const std::string ready("\x04\x19\x05READY\x0bSocket-Type\0\0\0\x03REQ", 27);
  const std::string hello = greeting + ready;
  made_ = send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
}

HeldPeerConnection::~HeldPeerConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HeldPeerConnection::ClosedByDevice() {
  if (closed_ || fd_ < 0) return true;
  char buffer[256];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return closed_;
  }
}

int OpenOf(const std::vector<std::unique_ptr<HeldPeerConnection>>& connections) {
  int open = 0;
  for (const auto& connection : connections) open += !connection->ClosedByDevice();
  return open;
}

}  // namespace qv::test
