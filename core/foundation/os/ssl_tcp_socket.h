// A TCP socket whose bytes travel through a TLS session.
#ifndef QV_CORE_FOUNDATION_OS_SSL_TCP_SOCKET_H_
#define QV_CORE_FOUNDATION_OS_SSL_TCP_SOCKET_H_

#include <openssl/types.h>

#include <string>

#include "core/foundation/os/os_tcp_socket.h"

namespace qv {

// The TLS context is borrowed (the transfer server makes and keeps it); the session is owned.
// Send and receive flags are ignored: the session does the socket I/O. As with plain sockets,
// one thread uses a socket at a time.
class SslTcpSocket : public OsTcpSocket {
 public:
  SslTcpSocket(const std::string& address, SSL_CTX* context);
  // Shuts the session down and frees it before the descriptor closes.
  ~SslTcpSocket() override;

  // As the plain accept, then the server handshake on the new socket. The new socket is in out
  // (owned by the caller) whenever a connection was accepted; 0 only when the handshake succeeded.
  // The handshake waits at most 60 seconds for a silent peer.
  int Accept(OsTcpSocket** out) override;
  // The plain connect, then the client handshake. 0 only when both succeed.
  int Connect() override;
  ssize_t Send(const void* buf, size_t len, int flags) override;
  ssize_t Send(const std::string& data, int flags) override;
  // 0 once the peer has closed the session or the connection, -1 on failure.
  ssize_t Recv(void* buf, size_t len, int flags) override;
  ssize_t Recv(std::string* data, int flags) override;

 private:
  SslTcpSocket(int fd, std::string address, SSL_CTX* context);

  SSL* ssl_;
  SSL_CTX* context_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_SSL_TCP_SOCKET_H_
