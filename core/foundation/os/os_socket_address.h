// Address texts of plain sockets ("tcp://127.0.0.1:9525", "tcp://[fd79::1]:9525", "tcp://*:9525",
// "udp://*:8848") and their numeric resolution, the bind and shutdown steps both plain socket kinds
// share, and the one form in which a peer's host is kept.
#ifndef QV_CORE_FOUNDATION_OS_OS_SOCKET_ADDRESS_H_
#define QV_CORE_FOUNDATION_OS_OS_SOCKET_ADDRESS_H_

#include <netdb.h>

#include <string>
#include <string_view>

struct sockaddr_in;
struct sockaddr_storage;

namespace qv {

// Splits an address text into host and port and resolves them for a TCP connection. An IPv6 host
// may stand in brackets; host() is without them. Hosts come from peers, so only numeric hosts are
// resolved: no name lookup ever leaves the machine.
class OsSocketAddress {
 public:
  explicit OsSocketAddress(std::string address);
  ~OsSocketAddress();
  OsSocketAddress(const OsSocketAddress&) = delete;
  OsSocketAddress& operator=(const OsSocketAddress&) = delete;

  const std::string& address() const { return address_; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  // The resolved addresses in order (walk with ai_next); null when the text did not resolve.
  const struct addrinfo* list() const { return list_; }

 private:
  std::string address_;
  std::string host_;
  std::string port_;
  struct addrinfo* list_ = nullptr;
};

// The endpoint text of a TCP port of host, as both ZeroMQ and OsTcpSocket read it: an IPv6 host
// goes in brackets ("tcp://[fd79::1]:9525"), any other as it is ("tcp://10.0.0.1:9525").
std::string TcpEndpoint(const std::string& host, int port);

// AF_INET6 for an IPv6 address text (bracketed or not), AF_INET for any other text.
int HostFamily(std::string_view host);

// The numeric host text of a socket address, an IPv4-mapped IPv6 address as its IPv4 text, and
// its port in *port (may be null). "" for a family other than IPv4 and IPv6.
std::string SocketAddressHost(const struct sockaddr_storage& address, int* port);

// The form in which a peer's address is recorded, so that every socket that later uses it reaches
// it and every comparison with a connection's peer matches: the shortest numeric text, an
// IPv4-mapped IPv6 address as its IPv4 text. False for a text that is not a numeric address, and
// for an IPv6 link-local address (fe80::/10): it reaches a peer only together with the interface
// it was heard on, which neither the record nor the connections' peer texts keep.
bool RecordableHostAddress(const std::string& host, std::string* out);

// Splits a bind address "scheme://host:port" at "://" and the next ":". False unless the port
// text is a decimal number from 0 to 65535.
bool SplitBindAddress(std::string_view address, std::string* host, int* port);

// The IPv4 socket address a plain socket binds to: the port of a bind address and, with use_host,
// its host ("*" for any, else a numeric IPv4 address); any host otherwise. False when the text
// does not parse.
bool ResolveBindAddress(std::string_view address, bool use_host, struct sockaddr_in* out);

// Binds fd to addr: 0, EADDRINUSE when the address is taken, else -1.
int BindIpv4(int fd, const struct sockaddr_in& addr);

// Shuts down the reading ("r"), writing ("w") or both ("rw") sides of a plain socket: shutdown()'s
// result, or -1 for any other text.
int ShutdownSocket(int fd, std::string_view how);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_OS_SOCKET_ADDRESS_H_
