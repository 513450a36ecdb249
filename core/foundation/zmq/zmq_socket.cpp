/*
 * Wraps a raw ZeroMQ handle so that it has one owner and is closed once. Connect and Bind first
 * look at the endpoint and switch IPv6 on where the host needs it, then make the library call and
 * turn its error into an err_t. Bind also records in-process names, which Close releases before
 * the handle goes.
 */
#include "core/foundation/zmq/zmq_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <zmq.h>

#include <utility>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_socket_address.h"
#include "core/foundation/zmq/zmq_context.h"

namespace qv {
namespace {

// "tcp://[v6]:port" or "tcp://v6:port" (ZeroMQ reads the port after the last colon).
bool IsIpv6TcpEndpoint(const std::string& endpoint) {
  // Searching backwards from position 0 tests the prefix alone, so other transports skip the
  // address parsing.
  if (endpoint.rfind("tcp://", 0) != 0) return false;
  OsSocketAddress address(endpoint);
  return HostFamily(address.host()) == AF_INET6;
}

}  // namespace

ZmqSocket::ZmqSocket(ZmqContext* context, int type, int linger_ms)
    : handle_(zmq_socket(context ? context->handle() : nullptr, type)) {
  if (handle_ == nullptr) {
    QV_LOG_E("zmq_socket() fail : %s", zmq_strerror(zmq_errno()));
    return;
  }
  if (type == ZMQ_SUB) zmq_setsockopt(handle_, ZMQ_SUBSCRIBE, "", 0);
  zmq_setsockopt(handle_, ZMQ_LINGER, &linger_ms, sizeof(linger_ms));
}

ZmqSocket::~ZmqSocket() { Close(); }

// The source is left with a null handle, so its destructor closes nothing.
ZmqSocket::ZmqSocket(ZmqSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      inproc_bound_(std::move(other.inproc_bound_)) {}

ZmqSocket& ZmqSocket::operator=(ZmqSocket&& other) noexcept {
  // Without this test a self-move would close the very handle it should keep.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    inproc_bound_ = std::move(other.inproc_bound_);
  }
  return *this;
}

// A null handle makes this a no-op, which covers failed, moved-from and already closed sockets.
void ZmqSocket::Close() {
  if (handle_ != nullptr) {
    for (const std::string& endpoint : inproc_bound_) zmq_unbind(handle_, endpoint.c_str());
    inproc_bound_.clear();
    zmq_close(handle_);
    handle_ = nullptr;
  }
}

err_t ZmqSocket::Connect(const std::string& endpoint) {
  if (IsIpv6TcpEndpoint(endpoint)) {
    // Without it ZeroMQ resolves IPv4 only and never reaches an IPv6 peer.
    int ipv6 = 1;
    if (zmq_setsockopt(handle_, ZMQ_IPV6, &ipv6, sizeof(ipv6)) != 0) {
      QV_LOG_E("zmq_setsockopt(ZMQ_IPV6) fail : %s", zmq_strerror(zmq_errno()));
      return ERR_ZMQ;
    }
  }
  if (zmq_connect(handle_, endpoint.c_str()) != 0) {
    QV_LOG_E("zmq_connect(%s) fail : %s", endpoint.c_str(), zmq_strerror(zmq_errno()));
    return ERR_ZMQ;
  }
  return ERR_OK;
}

err_t ZmqSocket::Bind(const std::string& endpoint) {
  if (IsIpv6TcpEndpoint(endpoint)) {
    int ipv6 = 1;
    // The option affects later binds, so it has to be set before zmq_bind.
    if (zmq_setsockopt(handle_, ZMQ_IPV6, &ipv6, sizeof(ipv6)) != 0) {
      QV_LOG_E("zmq_setsockopt(ZMQ_IPV6) fail : %s", zmq_strerror(zmq_errno()));
      return ERR_ZMQ;
    }
  }
  if (zmq_bind(handle_, endpoint.c_str()) != 0) {
    // Kept in a local because logging may change errno before the comparison below.
    int err = zmq_errno();
    QV_LOG_E("zmq_bind(%s) fail : %s", endpoint.c_str(), zmq_strerror(err));
    return err == EADDRINUSE ? ERR_ADDRINUSE : ERR_ZMQ;
  }
  // Recorded after success only, so Close never unbinds a name held by another socket.
  if (endpoint.rfind("inproc://", 0) == 0) inproc_bound_.push_back(endpoint);
  return ERR_OK;
}

err_t ZmqSocket::SetMaxMsgSize(int64_t bytes) {
  if (zmq_setsockopt(handle_, ZMQ_MAXMSGSIZE, &bytes, sizeof(bytes)) != 0) {
    QV_LOG_E("zmq_setsockopt(ZMQ_MAXMSGSIZE) fail : %s", zmq_strerror(zmq_errno()));
    return ERR_ZMQ;
  }
  return ERR_OK;
}

err_t ZmqSocket::LastEndpoint(std::string* out) const {
  char buf[256];
  size_t size = sizeof(buf);
  if (zmq_getsockopt(handle_, ZMQ_LAST_ENDPOINT, buf, &size) != 0) {
    QV_LOG_E("zmq_getsockopt(ZMQ_LAST_ENDPOINT) fail : %s", zmq_strerror(zmq_errno()));
    return ERR_ZMQ;
  }
  out->assign(buf, size > 0 ? size - 1 : 0);
  return ERR_OK;
}

}  // namespace qv
