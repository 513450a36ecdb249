#include "core/foundation/messaging/message_container.h"

#include <zmq.h>

#include "core/foundation/base/log.h"
#include "core/foundation/messaging/error_response.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"

namespace qv {

err_t MessageContainer::RecvAndHandleSingleMessage(const ZmqSocket& socket, void* context) {
  ZmqIdentify envelope;
  bool more = true;
  if (identity_sink_ != nullptr) identity_sink_->clear();
  if (has_identity_) {
    err_t rc = envelope.RecvFrom(socket);
    if (rc == ERR_ZMQ) return rc;  // nothing was received that could be answered
    if (rc != ERR_OK) {
      // The message ended inside the envelope: answer it so the sender's socket moves on.
      if (envelope.SendTo(socket, ZMQ_SNDMORE) == ERR_OK) (void)ErrorResponse(rc).SendTo(socket);
      return rc;
    }
    more = envelope.more();
    if (identity_sink_ != nullptr) *identity_sink_ = envelope.identity();
  }

  MsgHead head;
  MessageHandler* handler = nullptr;
  err_t rc = RecvMessage(socket, more, &head, &handler);
  if (has_identity_) {
    if (err_t sent = envelope.SendTo(socket, ZMQ_SNDMORE); sent != ERR_OK) return sent;
  }
  if (rc != ERR_OK) {
    (void)ErrorResponse(rc).SendTo(socket);
    return rc;
  }
  msg_code_ = head.code();
  rc = handler->HandleMessage(socket, head, context);
  if (rc != ERR_OK) (void)ErrorResponse(rc).SendTo(socket);
  return rc;
}

err_t MessageContainer::RecvMessage(const ZmqSocket& socket, bool more, MsgHead* head,
                                    MessageHandler** handler) {
  if (!more) {
    // Only an envelope came; waiting for a head would take the next message's frames.
    QV_LOG_E("Recv request head fail : %s", quorvel_strerror(ERR_INVALID_MSG));
    return ERR_INVALID_MSG;
  }
  ZmqMsg head_frame;
  if (err_t rc = head_frame.RecvFrom(socket); rc != ERR_OK) {
    QV_LOG_E("Recv request head fail : %s", quorvel_strerror(rc));
    return rc;
  }
  if (!head_frame.ParseTo(head)) {
    QV_LOG_E("Parse head fail.");
    DrainMessage(socket, head_frame.more());
    return ERR_INVALID_MSG;
  }
  if (head->version() != 1) {
    QV_LOG_E("Incompatible version");
    DrainMessage(socket, head_frame.more());
    return ERR_VERSION_INCOMPATIBLE;
  }
  const int code = static_cast<int>(head->code());
  auto found = handlers_->find(code);
  if (found == handlers_->end() || found->second == nullptr) {
    QV_LOG_E("Can not find handler for request(%d): unexpected or unsuppored msg_code.", code);
    DrainMessage(socket, head_frame.more());
    return ERR_INVALID_MSG;
  }
  google::protobuf::MessageLite* body = found->second->mutable_msg();
  if (!head_frame.more()) {
    if (body != nullptr) {
      QV_LOG_E("Request(%d) should have body but not.", code);
      return ERR_INVALID_MSG;
    }
    *handler = found->second;
    return ERR_OK;
  }
  if (body == nullptr) {
    QV_LOG_E("Request(%d) should not have body but have.", code);
    DrainMessage(socket, true);
    return ERR_INVALID_MSG;
  }
  ZmqMsg body_frame;
  if (err_t rc = RecvBodyFrame(socket, head->level(), &body_frame); rc != ERR_OK) return rc;
  const bool encrypted = head->level() == EL_ENCRYPT_WITH_ACCOUNT;
  if (!body_frame.ParseTo(body)) {
    QV_LOG_E("ParseFromArray fail.");
    // An account-encrypted body that decrypts but does not parse gets the same answer as one that
    // does not decrypt, so the reply tells a sender nothing about the padding.
    return encrypted ? ERR_PERMISSION_DENY : ERR_INVALID_MSG;
  }
  *handler = found->second;
  return ERR_OK;
}

}  // namespace qv
