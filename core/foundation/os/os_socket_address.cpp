#include "core/foundation/os/os_socket_address.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <charconv>

namespace qv {

OsSocketAddress::OsSocketAddress(std::string address) : address_(std::move(address)) {
  size_t scheme_end = address_.find_first_of(":/");
  // The scheme is followed by its three separator characters, "://".
  size_t host_begin = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t port_colon = address_.rfind(':');
  if (port_colon == std::string::npos || host_begin > port_colon) return;
  host_ = address_.substr(host_begin, port_colon - host_begin);
  port_ = address_.substr(port_colon + 1);
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }

  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Both flags forbid lookups: a host name or a service name such as "http" fails at once and
  // leaves list_ null.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (getaddrinfo(host_.c_str(), port_.c_str(), &hints, &list_) != 0) list_ = nullptr;
}

OsSocketAddress::~OsSocketAddress() {
  if (list_ != nullptr) freeaddrinfo(list_);
}

std::string SocketAddressHost(const struct sockaddr_storage& address, int* port) {
  char host[INET6_ADDRSTRLEN] = "";
  int number = 0;
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&address);
    number = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      struct in_addr v4;
      memcpy(&v4, &in6->sin6_addr.s6_addr[12], sizeof(v4));
      inet_ntop(AF_INET, &v4, host, sizeof(host));
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    }
  } else if (address.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const struct sockaddr_in*>(&address);
    number = ntohs(in4->sin_port);
    inet_ntop(AF_INET, &in4->sin_addr, host, sizeof(host));
  }
  if (port != nullptr) *port = number;
  return host;
}

std::string TcpEndpoint(const std::string& host, int port) {
  // HostFamily comes first: it gives AF_INET for an empty host, so front() is never called on one.
  // "::1" gains brackets, "[::1]" keeps its own.
  const bool bracket = HostFamily(host) == AF_INET6 && host.front() != '[';
  return std::string("tcp://") + (bracket ? "[" : "") + host + (bracket ? "]" : "") + ":" +
         std::to_string(port);
}

// Whatever does not parse as IPv6, including names and empty text, counts as AF_INET. The copy
// into a std::string supplies the terminating NUL that inet_pton needs and a view lacks.
int HostFamily(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A zone ("%eth0") is no part of the address itself.
  host = host.substr(0, host.find('%'));
  struct in6_addr v6;
  return inet_pton(AF_INET6, std::string(host).c_str(), &v6) == 1 ? AF_INET6 : AF_INET;
}

// Rewrites the address in one standard spelling, so "2001:DB8:0:0:0:0:0:1" becomes "2001:db8::1"
// and a mapped IPv4 address its dotted form. Names fail, and so do IPv6 link-local addresses,
// which mean nothing without their interface. On false, out is untouched.
bool RecordableHostAddress(const std::string& host, std::string* out) {
  char text[INET6_ADDRSTRLEN];
  struct in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if (inet_ntop(AF_INET, &v4, text, sizeof(text)) == nullptr) return false;
    out->assign(text);
    return true;
  }
  struct in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1 || IN6_IS_ADDR_LINKLOCAL(&v6)) return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
    if (inet_ntop(AF_INET, &v4, text, sizeof(text)) == nullptr) return false;
  } else if (inet_ntop(AF_INET6, &v6, text, sizeof(text)) == nullptr) {
    return false;
  }
  out->assign(text);
  return true;
}

bool SplitBindAddress(std::string_view address, std::string* host, int* port) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos) return false;
  size_t host_begin = sep + 3;
  // The first colon after the host ends it, so a bracketed IPv6 host leaves text that is no number
  // and is refused.
  size_t colon = address.find(':', host_begin);
  if (colon == std::string_view::npos) return false;
  std::string_view digits = address.substr(colon + 1);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole rest must be digits: "80x" stops early, "70000" parses but is out of range. Port 0
  // passes. The outputs are written only after this check.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0 ||
      value > 65535) {
    return false;
  }
  host->assign(address.substr(host_begin, colon - host_begin));
  *port = value;
  return true;
}

// Without use_host the host text is ignored, even if it is a name, and the result covers all
// interfaces. With it, only "*" or a dotted IPv4 address succeeds; on a bad host, out has already
// been overwritten.
bool ResolveBindAddress(std::string_view address, bool use_host, struct sockaddr_in* out) {
  std::string host;
  int port = 0;
  if (!SplitBindAddress(address, &host, &port)) return false;
  memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  if (!use_host || host == "*") {
    out->sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

// A port already in use has its own result, so a caller can tell it from other failures, which
// give -1.
int BindIpv4(int fd, const struct sockaddr_in& addr) {
  if (bind(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    return errno == EADDRINUSE ? EADDRINUSE : -1;
  }
  return 0;
}

// An unknown word gives -1 without touching the socket or errno. The descriptor stays open in
// every case, and closing it is left to the caller.
int ShutdownSocket(int fd, std::string_view how) {
  int mode;
  if (how == "r") {
    mode = SHUT_RD;
  } else if (how == "w") {
    mode = SHUT_WR;
  } else if (how == "rw") {
    mode = SHUT_RDWR;
  } else {
    return -1;
  }
  return shutdown(fd, mode);
}

}  // namespace qv
