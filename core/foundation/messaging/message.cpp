/*
 * Moves messages over a socket as a head frame and, when mutable_msg() is not null, a body frame.
 * Both public send calls go through Send; the timed RecvFrom waits for a readable socket and then
 * runs the untimed one. Receiving checks the head first and parses into the message's own body
 * only once the body frame has arrived and, where its level asks for it, been decrypted. The head
 * itself is not encrypted, so its level can tell the receiver how to read the body.
 */
#include "core/foundation/messaging/message.h"

#include <zmq.h>

#include "core/foundation/account/aes_cipher.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/error_response.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"

namespace qv {

void DrainMessage(const ZmqSocket& socket, bool more) {
  while (more) {
    ZmqMsg frame;
    if (frame.RecvFrom(socket) != ERR_OK) return;
    more = frame.more();
  }
}

// Asking for the flag first matters: when the current message is already complete, a plain receive
// would wait for the next message or swallow its first frame.
void DrainRest(const ZmqSocket& socket) {
  int more = 0;
  size_t size = sizeof(more);
  if (zmq_getsockopt(socket.handle(), ZMQ_RCVMORE, &more, &size) != 0) return;
  DrainMessage(socket, more != 0);
}

err_t RecvBodyFrame(const ZmqSocket& socket, MsgEncryptLevel level, ZmqMsg* body_frame) {
  if (err_t rc = body_frame->RecvFrom(socket); rc != ERR_OK) {
    QV_LOG_E("Recv request body fail : %s", quorvel_strerror(rc));
    return ERR_ZMQ;
  }
  if (body_frame->more()) {
    QV_LOG_E("Expect no more msg but have");
    DrainMessage(socket, true);
    return ERR_INVALID_MSG;
  }
  if (level == EL_ENCRYPT_WITH_ACCOUNT) {
    AesCipher cipher(Config::account_key());
    ZmqMsg plain;
    // Any cipher failure becomes ERR_PERMISSION_DENY, so a wrong key and a damaged body look the
    // same to the caller.
    if (err_t rc = cipher.Decrypt(*body_frame, &plain); rc != ERR_OK) {
      QV_LOG_E("Decrypt request body fail : %s", quorvel_strerror(rc));
      return ERR_PERMISSION_DENY;
    }
    *body_frame = std::move(plain);
  }
  return ERR_OK;
}

err_t Message::SendTo(const ZmqSocket& socket) { return Send(socket, EL_NONE); }

err_t Message::SendToWithAccountEncrypt(const ZmqSocket& socket) {
  return Send(socket, EL_ENCRYPT_WITH_ACCOUNT);
}

err_t Message::Send(const ZmqSocket& socket, MsgEncryptLevel level) {
  MsgHead head;
  head.set_version(1);
  head.set_code(msg_code());
  head.set_level(level);
  head.set_uuid("");
  ZmqMsg head_frame;
  if (err_t rc = head_frame.SetMessage(head); rc != ERR_OK) {
    QV_LOG_E("Send head fail : %s", quorvel_strerror(rc));
    return rc;
  }
  // The body is built (and encrypted) before anything is sent, so a failure never leaves half a
  // message on the socket.
  google::protobuf::MessageLite* body = mutable_msg();
  ZmqMsg body_frame;
  if (body != nullptr) {
    if (err_t rc = body_frame.SetMessage(*body); rc != ERR_OK) {
      // Names the unset fields only; never the body's values.
      QV_LOG_E("Serialize msg(%d) fail : %s", static_cast<int>(msg_code()),
               body->InitializationErrorString().c_str());
      return rc;
    }
    if (level == EL_ENCRYPT_WITH_ACCOUNT) {
      AesCipher cipher(Config::account_key());
      ZmqMsg encrypted;
      if (err_t rc = cipher.Encrypt(body_frame, &encrypted); rc != ERR_OK) {
        QV_LOG_E("Encrypt body fail : %s", quorvel_strerror(rc));
        return ERR_CIPHER;
      }
      body_frame = std::move(encrypted);
    }
  }
  // ZMQ_SNDMORE announces that the body follows, and ZeroMQ delivers the parts together or not at
  // all. Without a body the flag must be absent, or the message would stay open and not go out.
  if (err_t rc = head_frame.SendTo(socket, body != nullptr ? ZMQ_SNDMORE : 0); rc != ERR_OK) {
    QV_LOG_E("Send head fail : %s", quorvel_strerror(rc));
    return ERR_ZMQ;
  }
  if (body == nullptr) return ERR_OK;
  if (err_t rc = body_frame.SendTo(socket, 0); rc != ERR_OK) {
    if (level == EL_ENCRYPT_WITH_ACCOUNT) {
      QV_LOG_E("Send entrypt body fail : %s", quorvel_strerror(rc));
    } else {
      QV_LOG_E("Send body fail : %s", quorvel_strerror(rc));
    }
    return ERR_ZMQ;
  }
  return ERR_OK;
}

err_t Message::RecvFrom(const ZmqSocket& socket, MsgEncryptLevel expected_level,
                        std::string* uuid) {
  ZmqMsg head_frame;
  if (err_t rc = head_frame.RecvFrom(socket); rc != ERR_OK) {
    QV_LOG_E("Recv request head fail : %s", quorvel_strerror(rc));
    return ERR_ZMQ;
  }
  MsgHead head;
  if (!head_frame.ParseTo(&head)) {
    QV_LOG_E("Parse head fail.");
    DrainMessage(socket, head_frame.more());
    return ERR_INVALID_MSG;
  }
  if (head.version() != 1) {
    QV_LOG_E("Incompatible version");
    return ERR_VERSION_INCOMPATIBLE;
  }
  const bool is_error = head.code() == MC_ERROR;
  if (head.code() != msg_code() && !is_error) {
    QV_LOG_E("MsgCode should be (%d) but is (%d)", static_cast<int>(msg_code()),
             static_cast<int>(head.code()));
    DrainMessage(socket, head_frame.more());
    return ERR_INVALID_MSG;
  }
  if (!is_error && head.level() != expected_level) {
    QV_LOG_E("Expected EncryptLevel(%d) but is (%d)", static_cast<int>(expected_level),
             static_cast<int>(head.level()));
    return ERR_PERMISSION_DENY;
  }
  if (uuid != nullptr) *uuid = head.uuid();

  MsgError error;
  // An error reply is parsed into a local MsgError, so mutable_msg() keeps what it held before the
  // call.
  google::protobuf::MessageLite* body = is_error ? &error : mutable_msg();
  if (body == nullptr) {
    if (head_frame.more()) {
      QV_LOG_E("Request should not have body but have.");
      DrainMessage(socket, true);
      return ERR_INVALID_MSG;
    }
    return ERR_OK;
  }
  // Send writes a body frame whenever there is a body object, even one with no fields set, so a
  // missing frame means a malformed message, not an empty body.
  if (!head_frame.more()) {
    QV_LOG_E("Request(%d) should have body but not.", static_cast<int>(head.code()));
    return ERR_INVALID_MSG;
  }
  ZmqMsg body_frame;
  // Uses the level in the head, not expected_level, because the two may differ for an error reply:
  // one sent at EL_NONE in answer to an encrypted request must not be decrypted.
  if (err_t rc = RecvBodyFrame(socket, head.level(), &body_frame); rc != ERR_OK) return rc;
  if (!body_frame.ParseTo(body)) {
    QV_LOG_E("ParseFromArray fail.");
    return ERR_INVALID_MSG;
  }
  // Here the status is the peer's own verdict, so a value such as ERR_PERMISSION_DENY can come
  // from the peer as well as from the checks above.
  return is_error ? MsgErrorCodeToErr(error.errcode()) : ERR_OK;
}

// The time limit covers only the wait for the head. ZeroMQ hands over a multipart message whole,
// so once the head is readable the body is there too.
err_t Message::RecvFrom(const ZmqSocket& socket, MsgEncryptLevel expected_level, int timeout_ms,
                        std::string* uuid) {
  zmq_pollitem_t item = {socket.handle(), 0, ZMQ_POLLIN, 0};
  switch (PollItems(&item, 1, timeout_ms < 0 ? 0 : timeout_ms, /*check_abort=*/true)) {
    case POLL_READY:
      return RecvFrom(socket, expected_level, uuid);
    case POLL_TIMEOUT:
    case POLL_ABORTED:
      return ERR_TIMEOUT;
    case POLL_TERMINATED:
    case POLL_FAILED:
      break;
  }
  return ERR_ZMQ;
}

}  // namespace qv
