// Address texts of plain sockets ("tcp://127.0.0.1:9525", "tcp://*:9525", "udp://*:8848") and
// their numeric resolution; the shutdown texts both plain socket kinds take.
#ifndef QV_CORE_FOUNDATION_OS_SOCKET_ADDRESS_H_
#define QV_CORE_FOUNDATION_OS_SOCKET_ADDRESS_H_

#include <netdb.h>

#include <string>
#include <string_view>

namespace qv {

// Splits an address text into host and port and resolves them for a TCP connection. Hosts come
// from peers, so only numeric hosts are resolved: no name lookup ever leaves the machine.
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

// Splits a bind address "scheme://host:port" at "://" and the next ":". False unless the port
// text is a decimal number from 0 to 65535.
bool SplitBindAddress(std::string_view address, std::string* host, int* port);

// Shuts down the reading ("r"), writing ("w") or both ("rw") sides of a plain socket: shutdown()'s
// result, or -1 for any other text.
int ShutdownSocket(int fd, std::string_view how);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_SOCKET_ADDRESS_H_
