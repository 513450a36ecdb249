// The discovery socket: IPv4 UDP on every address of one port ("udp://*:%d"), with multicast.
#ifndef QV_CORE_FOUNDATION_OS_OS_UDP_SOCKET_H_
#define QV_CORE_FOUNDATION_OS_OS_UDP_SOCKET_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qv {

// The descriptor is created by the constructor and closed by the destructor. One thread uses a
// socket at a time.
class OsUdpSocket {
 public:
  explicit OsUdpSocket(const std::string& address);
  ~OsUdpSocket();
  OsUdpSocket(const OsUdpSocket&) = delete;
  OsUdpSocket& operator=(const OsUdpSocket&) = delete;

  // Binds every IPv4 address at the port after the second ":"; the host part is not used.
  // 0, EADDRINUSE, or -1.
  int Bind();
  // One datagram of at most 2048 bytes into data; from (when given) receives the sender's socket
  // address as raw bytes. The length, or -1 (reported on the standard error stream; a socket that
  // lost its connection is made and bound anew).
  ssize_t RecvFrom(std::string* data, int flags, std::string* from);
  // "r", "w" or "rw"; anything else is -1 without a call.
  int Shutdown(std::string_view how);
  // Joins the IPv4 multicast group given as dotted text, on the interface the system picks.
  // 0 or -1.
  int EnableMulticast(const std::string& group);

  int fd() const { return fd_; }
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_OS_UDP_SOCKET_H_
