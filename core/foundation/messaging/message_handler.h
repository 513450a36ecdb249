// The server side of one message code.
#ifndef QV_CORE_FOUNDATION_MESSAGING_MESSAGE_HANDLER_H_
#define QV_CORE_FOUNDATION_MESSAGING_MESSAGE_HANDLER_H_

#include <map>

#include "core/foundation/base/errors.h"
#include "kernel.pb.h"

namespace qv {

class ZmqSocket;

// Thread contract: owned by one serving thread (a worker registers its handlers) and called only
// by it.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;

  // The body a request is parsed into, or null when the request has no body.
  virtual google::protobuf::MessageLite* mutable_msg() = 0;
  // Serves one request whose body (if any) is in mutable_msg(). On success the handler sends its
  // own reply on socket and returns ERR_OK; otherwise it sends nothing and returns the status,
  // which the container sends as the error reply. head.level() tells whether the request came
  // encrypted with the account key.
  [[nodiscard]] virtual err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                            void* context) = 0;
};

// Supplies the request body so a handler holds only its own logic.
template <typename Body = void>
class TypedMessageHandler : public MessageHandler {
 public:
  Body* mutable_msg() override { return &body_; }
  const Body& msg() const { return body_; }

 private:
  Body body_;
};

template <>
class TypedMessageHandler<void> : public MessageHandler {
 public:
  google::protobuf::MessageLite* mutable_msg() override { return nullptr; }
};

// Message code to handler; the map and its handlers are borrowed from their owner.
using MessageHandlerMap = std::map<int, MessageHandler*>;

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_MESSAGING_MESSAGE_HANDLER_H_
