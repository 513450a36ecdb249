#include "core/foundation/os/os_tcp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/foundation/os/os_socket_address.h"

namespace qv {

namespace {

constexpr size_t kStringRecvLimit = 512;

int NewStreamSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

}  // namespace

OsTcpSocket::OsTcpSocket(const char* address) : OsTcpSocket(std::string(address)) {}

OsTcpSocket::OsTcpSocket(const std::string& address) : fd_(NewStreamSocket()), address_(address) {}

OsTcpSocket::OsTcpSocket(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}

OsTcpSocket::~OsTcpSocket() {
  if (fd_ >= 0) close(fd_);
}

int OsTcpSocket::Listen(int backlog) { return listen(fd_, backlog); }

int OsTcpSocket::AcceptConnection(std::string* peer_address) {
  struct sockaddr_in peer;
  socklen_t len = sizeof(peer);
  int fd;
  do {
    len = sizeof(peer);
    fd = accept4(fd_, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  char host[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, host, sizeof(host));
  char text[64];
  snprintf(text, sizeof(text), "tcp://%s:%d", host, ntohs(peer.sin_port));
  peer_address->assign(text);
  return fd;
}

int OsTcpSocket::Accept(OsTcpSocket** out) {
  std::string peer_address;
  int fd = AcceptConnection(&peer_address);
  if (fd < 0) {
    *out = nullptr;
    return -1;
  }
  *out = new OsTcpSocket(fd, std::move(peer_address));
  return 0;
}

int OsTcpSocket::Bind() {
  struct sockaddr_in addr;
  if (fd_ < 0 || !ResolveBindAddress(address_, /*use_host=*/true, &addr)) return -1;
  int on = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return -1;
  return BindIpv4(fd_, addr);
}

int OsTcpSocket::Connect() {
  OsSocketAddress resolved(address_);
  for (const struct addrinfo* ai = resolved.list(); ai != nullptr; ai = ai->ai_next) {
    if (connect(fd_, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
    fprintf(stderr, "connet() faid: %s\n", strerror(errno));
  }
  return -1;
}

int OsTcpSocket::GetSockOpt(int level, int option, void* value, socklen_t* length) {
  return getsockopt(fd_, level, option, value, length);
}

int OsTcpSocket::SetSockOpt(int level, int option, const void* value, socklen_t length) {
  return setsockopt(fd_, level, option, value, length);
}

int OsTcpSocket::Shutdown(std::string_view how) { return ShutdownSocket(fd_, how); }

ssize_t OsTcpSocket::Send(const void* buf, size_t len, int flags) {
  return send(fd_, buf, len, flags | MSG_NOSIGNAL);
}

ssize_t OsTcpSocket::Send(const std::string& data, int flags) {
  return Send(data.data(), data.size(), flags);
}

ssize_t OsTcpSocket::Recv(void* buf, size_t len, int flags) { return recv(fd_, buf, len, flags); }

ssize_t OsTcpSocket::Recv(std::string* data, int flags) {
  char buf[kStringRecvLimit];
  ssize_t n = recv(fd_, buf, sizeof(buf), flags);
  if (n < 0) return -1;
  data->assign(buf, strnlen(buf, static_cast<size_t>(n)));
  return n;
}

int OsGetRandomTcpPort() {
  int fd = NewStreamSocket();
  if (fd < 0) return -1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace qv
