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

int NewStreamSocket(int family) { return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// A peer's address may be of either family, so the socket takes the family of the host it names.
// A listener on every address ("*") takes both: an IPv6 socket that also accepts IPv4 peers, or an
// IPv4 one where the system has no IPv6.
int NewSocketFor(const std::string& address, int* family) {
  OsSocketAddress parsed(address);
  *family = parsed.host() == "*" ? AF_INET6 : HostFamily(parsed.host());
  int fd = NewStreamSocket(*family);
  if (fd < 0 && parsed.host() == "*") {
    *family = AF_INET;
    fd = NewStreamSocket(*family);
  }
  return fd;
}

// The text of an accepted peer: IPv4 peers (also those an IPv6 listener sees as IPv4-mapped) as
// "tcp://a.b.c.d:port", IPv6 peers as "tcp://[v6]:port".
std::string PeerAddressText(const struct sockaddr_storage& peer) {
  int port = 0;
  const std::string host = SocketAddressHost(peer, &port);
  return TcpEndpoint(host, port);
}

}  // namespace

OsTcpSocket::OsTcpSocket(const char* address) : OsTcpSocket(std::string(address)) {}

OsTcpSocket::OsTcpSocket(const std::string& address)
    : fd_(NewSocketFor(address, &family_)), address_(address) {}

OsTcpSocket::~OsTcpSocket() {
  if (fd_ >= 0) close(fd_);
}

OsTcpSocket::OsTcpSocket(int fd, std::string address)
    : fd_(fd), family_(AF_UNSPEC), address_(std::move(address)) {
  struct sockaddr_storage local;
  socklen_t len = sizeof(local);
  if (getsockname(fd_, reinterpret_cast<struct sockaddr*>(&local), &len) == 0) {
    family_ = local.ss_family;
  }
}

int OsTcpSocket::Listen(int backlog) { return listen(fd_, backlog); }

int OsTcpSocket::AcceptConnection(std::string* peer_address) {
  struct sockaddr_storage peer;
  socklen_t len;
  int fd;
  do {
    memset(&peer, 0, sizeof(peer));
    len = sizeof(peer);
    fd = accept4(fd_, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  *peer_address = PeerAddressText(peer);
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
  if (family_ == AF_INET) return BindIpv4(fd_, addr);
  // Only "*" makes an IPv6 listener (an IPv6 host text does not parse as a bind address): every
  // address of both families.
  if (addr.sin_addr.s_addr != htonl(INADDR_ANY)) return -1;
  int off = 0;
  if (setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) return -1;
  struct sockaddr_in6 any6;
  memset(&any6, 0, sizeof(any6));
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = addr.sin_port;
  if (bind(fd_, reinterpret_cast<const struct sockaddr*>(&any6), sizeof(any6)) != 0) {
    return errno == EADDRINUSE ? EADDRINUSE : -1;
  }
  return 0;
}

int OsTcpSocket::Connect() {
  OsSocketAddress resolved(address_);
  for (const struct addrinfo* ai = resolved.list(); ai != nullptr; ai = ai->ai_next) {
    // The socket was made for the host's family; an address of the other family cannot be tried.
    if (ai->ai_family != family_) continue;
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
  // Free on every address of both families, as the listeners that take it bind.
  OsTcpSocket probe("tcp://*:0");
  if (probe.Bind() != 0) return -1;
  struct sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  if (getsockname(probe.fd(), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<const struct sockaddr_in*>(&addr)->sin_port);
}

}  // namespace qv
