/*
 * Runs a TLS session over the descriptor of a plain TCP socket. Connect and Accept let the base
 * class make the connection first, then bind a session to the descriptor and do the handshake, and
 * Send and Recv go through that session. The session is created with the object, so a null context
 * leaves ssl_ null and the calls that need it return -1. A listening socket lends its context to
 * the sockets it accepts.
 */
#include "core/foundation/os/ssl_tcp_socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string.h>
#include <sys/time.h>

namespace qv {

namespace {

constexpr int kStringRecvLimit = 512;
// Bounds the server handshake, which runs on the accepting thread.
constexpr int kHandshakeTimeoutS = 60;

}  // namespace

SslTcpSocket::SslTcpSocket(const std::string& address, SSL_CTX* context)
    : OsTcpSocket(address), ssl_(context ? SSL_new(context) : nullptr), context_(context) {}

SslTcpSocket::SslTcpSocket(int fd, std::string address, SSL_CTX* context)
    : OsTcpSocket(fd, std::move(address)),
      ssl_(context ? SSL_new(context) : nullptr),
      context_(context) {}

SslTcpSocket::~SslTcpSocket() {
  if (ssl_ != nullptr) {
    // SSL_shutdown is an error before the handshake has finished, so such a session is only freed.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
}

int SslTcpSocket::Accept(OsTcpSocket** out) {
  std::string peer_address;
  int fd = AcceptConnection(&peer_address);
  if (fd < 0) {
    *out = nullptr;
    return -1;
  }
  auto* accepted = new SslTcpSocket(fd, peer_address.substr(0, 30), context_);
  *out = accepted;
  struct timeval timeout = {kHandshakeTimeoutS, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  if (accepted->ssl_ == nullptr || SSL_set_fd(accepted->ssl_, fd) != 1) return -1;
  ERR_clear_error();
  return SSL_accept(accepted->ssl_) == 1 ? 0 : -1;
}

int SslTcpSocket::Connect() {
  if (ssl_ == nullptr) return -1;
  if (OsTcpSocket::Connect() != 0) return -1;
  if (SSL_set_fd(ssl_, fd_) != 1) return -1;
  ERR_clear_error();
  return SSL_connect(ssl_) == 1 ? 0 : -1;
}

ssize_t SslTcpSocket::Send(const void* buf, size_t len, int /*flags*/) {
  if (ssl_ == nullptr) return -1;
  if (len == 0) return 0;
  size_t written = 0;
  ERR_clear_error();
  if (SSL_write_ex(ssl_, buf, len, &written) != 1) return -1;
  return static_cast<ssize_t>(written);
}

ssize_t SslTcpSocket::Send(const std::string& data, int flags) {
  return Send(data.data(), data.size(), flags);
}

ssize_t SslTcpSocket::Recv(void* buf, size_t len, int /*flags*/) {
  if (ssl_ == nullptr) return -1;
  size_t read = 0;
  // SSL_get_error also looks at this thread's error queue, where a stale entry could make a clean
  // end look like a failure.
  ERR_clear_error();
  if (SSL_read_ex(ssl_, buf, len, &read) == 1) return static_cast<ssize_t>(read);
  // SSL_read_ex reports failure as 0, so 0 is the result to pass on here.
  int err = SSL_get_error(ssl_, 0);
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  // Sessions are shut down quietly (no close_notify), and a GET stream ends with the connection:
  // a plain end of the connection is the end of the stream.
  if (err == SSL_ERROR_SSL &&
      ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return 0;
  }
  return -1;
}

ssize_t SslTcpSocket::Recv(std::string* data, int flags) {
  char buf[kStringRecvLimit];
  ssize_t n = Recv(buf, sizeof(buf), flags);
  if (n < 0) return -1;
  // The text stops at the first zero byte, but the result counts what was received: "ab\0c" stores
  // "ab" and returns 4.
  data->assign(buf, strnlen(buf, static_cast<size_t>(n)));
  return n;
}

}  // namespace qv
