#include "tests/support/held_peer_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qv::test {
namespace {

// The ZMTP 3.0 greeting with NULL security, then READY naming the socket type REQ.
std::string Hello() {
  std::string greeting(64, '\0');
  greeting[0] = '\xff';
  greeting[9] = '\x7f';
  greeting[10] = 3;  // version 3.0
  greeting.replace(12, 4, "NULL");
  // READY with one property, Socket-Type = REQ.
  const std::string ready("\x04\x19\x05READY\x0bSocket-Type\0\0\0\x03REQ", 27);
  return greeting + ready;
}

// A numeric IPv4 or IPv6 address and port as a socket address; false when text is neither.
bool ToSocketAddress(const std::string& text, int port, sockaddr_storage* out, socklen_t* length) {
  *out = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// A non-blocking TCP socket bound to source whose connect to host:port has started; -1 on failure.
int StartConnect(const std::string& source, const std::string& host, int port) {
  sockaddr_storage from{};
  sockaddr_storage to{};
  socklen_t from_length = 0;
  socklen_t to_length = 0;
  if (!ToSocketAddress(source, 0, &from, &from_length) ||
      !ToSocketAddress(host, port, &to, &to_length) || from.ss_family != to.ss_family) {
    return -1;
  }
  int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), from_length) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), to_length) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when fd has been closed by the other side (what it sent is read and dropped).
bool ClosedByOtherSide(int fd) {
  char buffer[256];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

}  // namespace

HeldPeerConnection::HeldPeerConnection(const std::string& source, const std::string& host, int port,
                                       int connect_ms) {
  fd_ = StartConnect(source, host, port);
  if (fd_ < 0) return;
  // A device that no longer accepts leaves the connection waiting in its backlog: bounded.
  pollfd waiting{fd_, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof(error);
  if (poll(&waiting, 1, connect_ms) != 1 ||
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return;
  }
  (void)fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  const std::string hello = Hello();
  made_ = send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
}

HeldPeerConnection::~HeldPeerConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HeldPeerConnection::ClosedByDevice() {
  if (closed_ || fd_ < 0) return true;
  closed_ = ClosedByOtherSide(fd_);
  return closed_;
}

HeldPeerBurst::HeldPeerBurst(const std::vector<std::string>& sources, const std::string& host,
                             int port, int count, int wait_ms) {
  if (sources.empty()) return;
  for (int i = 0; i < count; ++i) {
    fds_.push_back(StartConnect(sources[static_cast<size_t>(i) % sources.size()], host, port));
  }
  // A device whose backlog is full drops SYNs, which are sent again: the connections still being
  // made are waited for together.
  const std::string hello = Hello();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::vector<bool> done(fds_.size(), false);
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] >= 0 && !done[i]) {
        waiting.push_back(pollfd{fds_[i], POLLOUT, 0});
        which.push_back(i);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (waiting.empty() || left <= 0) break;
    if (poll(waiting.data(), waiting.size(), static_cast<int>(left)) <= 0) continue;
    for (size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      const size_t i = which[k];
      done[i] = true;
      int error = 0;
      socklen_t length = sizeof(error);
      if (getsockopt(fds_[i], SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
          send(fds_[i], hello.data(), hello.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(hello.size())) {
        made_++;
      } else {
        close(fds_[i]);
        fds_[i] = -1;
      }
    }
  }
  // What was not made in time is given up.
  for (size_t i = 0; i < fds_.size(); ++i) {
    if (fds_[i] >= 0 && !done[i]) {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
}

HeldPeerBurst::~HeldPeerBurst() {
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

int HeldPeerBurst::Open() {
  int open = 0;
  for (int& fd : fds_) {
    if (fd < 0) continue;
    if (ClosedByOtherSide(fd)) {
      close(fd);
      fd = -1;
    } else {
      open++;
    }
  }
  return open;
}

int OpenOf(const std::vector<std::unique_ptr<HeldPeerConnection>>& connections) {
  int open = 0;
  for (const auto& connection : connections) open += !connection->ClosedByDevice();
  return open;
}

}  // namespace qv::test
