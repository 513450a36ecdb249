// ZeroMQ message frames: one owned frame, the identity envelope that ROUTER sockets put in front
// of a request, and the two fixed texts of the worker protocol.
#ifndef QV_CORE_FOUNDATION_ZMQ_ZMQ_MSG_H_
#define QV_CORE_FOUNDATION_ZMQ_ZMQ_MSG_H_

#include <stddef.h>
#include <zmq.h>

#include <string>

#include "core/foundation/base/errors.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace qv {

class ZmqSocket;

// What an idle worker sends as its identity: "READY_MSG" with its zero byte, 10 bytes.
inline constexpr char READY_MSG[] = "READY_MSG";
inline constexpr size_t kReadyMsgSize = sizeof(READY_MSG);
// The shutdown broadcast: one empty message published here ends every polling loop.
inline constexpr char exit_uri[] = "inproc://exit";

// One frame, owned. Thread contract: used by one thread at a time. Move-only.
class ZmqMsg {
 public:
  ZmqMsg();
  // The string's bytes followed by one zero byte.
  explicit ZmqMsg(const std::string& text);
  virtual ~ZmqMsg();
  ZmqMsg(ZmqMsg&& other) noexcept;
  ZmqMsg& operator=(ZmqMsg&& other) noexcept;
  ZmqMsg(const ZmqMsg&) = delete;
  ZmqMsg& operator=(const ZmqMsg&) = delete;

  // Replaces the content with the message's serialized bytes. ERR_INVALID_MSG, and nothing
  // changed, when a required field is unset: such a message is never sent.
  [[nodiscard]] err_t SetMessage(const google::protobuf::MessageLite& message);
  // Copies the bytes in, re-making the frame when its size differs.
  void SetData(const void* data, size_t length);
  // Takes ownership of a malloc'ed buffer; ZeroMQ frees it when the frame is done with it.
  [[nodiscard]] err_t AdoptMallocBuffer(void* data, size_t length);

  // flags: 0 or ZMQ_SNDMORE when another frame of the same message follows.
  [[nodiscard]] virtual err_t SendTo(const ZmqSocket& socket, int flags);
  // Blocks until one frame arrives.
  [[nodiscard]] virtual err_t RecvFrom(const ZmqSocket& socket);

  // Parses the frame into message; false when it does not parse, misses a required field or is
  // too large for the parser's int length.
  [[nodiscard]] bool ParseTo(google::protobuf::MessageLite* message) const;

  const void* data() const;
  size_t size() const;
  // After a receive: true when another frame of the same message follows.
  bool more() const;

 private:
  mutable zmq_msg_t msg_;
};

// The envelope a ROUTER socket puts before a request: the client identity and an empty
// delimiter frame. Thread contract: as ZmqMsg.
class ZmqIdentify {
 public:
  ZmqIdentify() = default;
  explicit ZmqIdentify(const std::string& identity);
  // A copy of raw identity bytes (as read from a ROUTER socket), without an added zero byte.
  static ZmqIdentify FromBytes(const void* data, size_t length);
  virtual ~ZmqIdentify() = default;
  ZmqIdentify(ZmqIdentify&&) noexcept = default;
  ZmqIdentify& operator=(ZmqIdentify&&) noexcept = default;

  // Identity with ZMQ_SNDMORE, then the empty frame with flags.
  [[nodiscard]] virtual err_t SendTo(const ZmqSocket& socket, int flags);
  // Identity, then one more frame (the delimiter; its content is not checked).
  [[nodiscard]] virtual err_t RecvFrom(const ZmqSocket& socket);

  // True when the identity is exactly READY_MSG with its zero byte.
  bool IsReadyMsg() const;
  // True when the delimiter said that more frames follow (a request comes after the envelope).
  bool more() const { return more_; }
  std::string identity() const;

 private:
  ZmqMsg identity_;
  bool more_ = false;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_ZMQ_ZMQ_MSG_H_
