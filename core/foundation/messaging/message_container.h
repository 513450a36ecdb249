// Server-side dispatch: receives one request, finds the handler of its code and sends the error
// reply when the request or its handler fails.
#ifndef QV_CORE_FOUNDATION_MESSAGING_MESSAGE_CONTAINER_H_
#define QV_CORE_FOUNDATION_MESSAGING_MESSAGE_CONTAINER_H_

#include <string>

#include "core/foundation/base/errors.h"
#include "core/foundation/messaging/message_handler.h"
#include "kernel.pb.h"

namespace qv {

class ZmqSocket;

// Thread contract: made per call on the serving thread, which owns the socket and the handlers.
class MessageContainer {
 public:
  // handlers: borrowed, must outlive the container. has_identity: every request on the socket
  // comes behind an identity envelope (a ROUTER socket, or a worker's REQ socket behind the
  // router), which is sent back in front of the reply.
  MessageContainer(const MessageHandlerMap* handlers, bool has_identity)
      : handlers_(handlers), has_identity_(has_identity) {}

  // Serves exactly one request; returns its outcome. Every failed request is read to its end and
  // answered with an error reply, so the socket is ready for the next one.
  [[nodiscard]] err_t RecvAndHandleSingleMessage(const ZmqSocket& socket, void* context);

  // The code of the request being handled (MC_ERROR before one was read).
  MsgCode msg_code() const { return msg_code_; }
  // With an identity envelope: *sink receives the request's reply address before its handler
  // runs (empty when none was read). Borrowed; null (the default) keeps nothing.
  void set_identity_sink(std::string* sink) { identity_sink_ = sink; }

 private:
  // Receives head and body into the handler's body. *handler is set when the code has one.
  [[nodiscard]] err_t RecvMessage(const ZmqSocket& socket, bool more, MsgHead* head,
                                  MessageHandler** handler);

  const MessageHandlerMap* handlers_;
  bool has_identity_;
  MsgCode msg_code_ = MC_ERROR;
  std::string* identity_sink_ = nullptr;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_MESSAGING_MESSAGE_CONTAINER_H_
