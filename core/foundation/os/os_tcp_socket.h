// Plain TCP sockets for file transfer and the statistics post, named by address texts:
// "tcp://%s:%d" (an IPv6 host in brackets, see TcpEndpoint) to connect to a peer, "tcp://*:%d" (or
// a dotted IPv4 host) to listen.
#ifndef QV_CORE_FOUNDATION_OS_OS_TCP_SOCKET_H_
#define QV_CORE_FOUNDATION_OS_OS_TCP_SOCKET_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace qv {

// A stream socket, created by the constructor and closed by the destructor, of the family of the
// host the address text names: IPv6 for an IPv6 host, IPv4 for a dotted one, and for "*" an IPv6
// socket that takes IPv4 peers as well (IPv4 only where the system has no IPv6). One thread uses a
// socket at a time. Failures are reported by return values only (0, -1 or EADDRINUSE).
class OsTcpSocket {
 public:
  explicit OsTcpSocket(const char* address);
  explicit OsTcpSocket(const std::string& address);
  virtual ~OsTcpSocket();
  OsTcpSocket(const OsTcpSocket&) = delete;
  OsTcpSocket& operator=(const OsTcpSocket&) = delete;

  virtual int Listen(int backlog);
  // Waits for one connection. 0 with a new socket in out that the caller owns, its address text
  // naming the peer: "tcp://a.b.c.d:port" for an IPv4 peer (also one that reached an IPv6
  // listener), "tcp://[v6]:port" for an IPv6 one; -1 with out set to null.
  virtual int Accept(OsTcpSocket** out);
  // Binds the host ("*" for every address of both families, else dotted IPv4) and port of the
  // address text.
  // Address reuse is on, so a restart finds its port free while old connections sit in
  // TIME_WAIT; a port another socket listens on still fails. 0, EADDRINUSE, or -1.
  virtual int Bind();
  // Tries every numeric address of the socket's family the text resolves to, in order. 0 or -1.
  virtual int Connect();
  virtual int GetSockOpt(int level, int option, void* value, socklen_t* length);
  virtual int SetSockOpt(int level, int option, const void* value, socklen_t length);
  // "r", "w" or "rw"; anything else is -1 without a call.
  virtual int Shutdown(std::string_view how);
  // Never raises SIGPIPE: a closed peer gives -1 with EPIPE.
  virtual ssize_t Send(const void* buf, size_t len, int flags);
  virtual ssize_t Send(const std::string& data, int flags);
  virtual ssize_t Recv(void* buf, size_t len, int flags);
  // Receives at most 512 bytes; data becomes the bytes up to the first zero byte. The received
  // count, or -1.
  virtual ssize_t Recv(std::string* data, int flags);

  int fd() const { return fd_; }
  const std::string& address() const { return address_; }

 protected:
  // Takes an accepted descriptor.
  OsTcpSocket(int fd, std::string address);
  // Accepts one connection: its descriptor (-1 on failure) and the peer's address text.
  int AcceptConnection(std::string* peer_address);

  int fd_;
  int family_;  // AF_INET or AF_INET6; an accepted socket's is its listener's
  std::string address_;
};

// A TCP port that was free a moment ago (not reserved), or -1.
int OsGetRandomTcpPort();

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_OS_TCP_SOCKET_H_
