// One ZeroMQ socket of a given type with its linger time, closed on every path.
#ifndef QV_CORE_FOUNDATION_ZMQ_ZMQ_SOCKET_H_
#define QV_CORE_FOUNDATION_ZMQ_ZMQ_SOCKET_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "core/foundation/base/errors.h"

namespace qv {

class ZmqContext;

// Largest message accepted on a socket that faces peers.
inline constexpr int64_t kPeerMaxMsgSize = 64LL * 1024 * 1024;

// Thread contract: a socket is made, used and closed by one thread. Move-only.
class ZmqSocket {
 public:
  // Makes a socket of the ZeroMQ type (ZMQ_PUB, ZMQ_SUB, ZMQ_REQ, ZMQ_ROUTER, ZMQ_PULL, ZMQ_PUSH)
  // on the context (borrowed; it must outlive the socket) and sets its linger time. A SUB socket
  // is subscribed to everything. On failure the handle stays null and every later call fails.
  ZmqSocket(ZmqContext* context, int type, int linger_ms);
  ~ZmqSocket();
  ZmqSocket(ZmqSocket&& other) noexcept;
  ZmqSocket& operator=(ZmqSocket&& other) noexcept;
  ZmqSocket(const ZmqSocket&) = delete;
  ZmqSocket& operator=(const ZmqSocket&) = delete;

  // A "tcp://" endpoint with an IPv6 host (see TcpEndpoint) turns ZeroMQ's IPv6 on first.
  [[nodiscard]] err_t Connect(const std::string& endpoint);
  // ERR_ADDRINUSE when the address is taken, ERR_ZMQ for any other failure. An IPv6 "tcp://" host
  // turns IPv6 on first, as for Connect.
  [[nodiscard]] err_t Bind(const std::string& endpoint);
  // Caps the size of one received message; peers sending more are disconnected.
  [[nodiscard]] err_t SetMaxMsgSize(int64_t bytes);
  // The endpoint the socket last bound, with the port that a wildcard bind chose.
  [[nodiscard]] err_t LastEndpoint(std::string* out) const;

  void* handle() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }

 private:
  void Close();

  void* handle_;
  // In-process endpoints this socket bound. ZeroMQ frees such a name only when the closed socket
  // is reaped, later and on another thread; unbinding them first lets a successor bind the same
  // name as soon as Close returns.
  std::vector<std::string> inproc_bound_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_ZMQ_ZMQ_SOCKET_H_
