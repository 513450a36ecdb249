// Requests and responses of the core: one head frame (MsgHead) and, for messages with a body, one
// body frame, the body optionally encrypted with the account key.
#ifndef QV_CORE_FOUNDATION_MESSAGING_MESSAGE_H_
#define QV_CORE_FOUNDATION_MESSAGING_MESSAGE_H_

#include <string>

#include "core/foundation/base/errors.h"
#include "kernel.pb.h"

namespace qv {

class ZmqMsg;
class ZmqSocket;

// Thread contract: a message object and its socket are used by one thread at a time.
class Message {
 public:
  virtual ~Message() = default;

  // The body to fill before sending or to parse into, or null for a message without body.
  virtual google::protobuf::MessageLite* mutable_msg() = 0;
  virtual MsgCode msg_code() const = 0;

  // Head (version 1, msg_code(), EL_NONE, empty uuid), then the body when there is one.
  [[nodiscard]] err_t SendTo(const ZmqSocket& socket);
  // The same at EL_ENCRYPT_WITH_ACCOUNT with the body encrypted with Config::account_key().
  [[nodiscard]] err_t SendToWithAccountEncrypt(const ZmqSocket& socket);

  // Receives one message into mutable_msg() with the requester's checks: version 1, the code of
  // this message or MC_ERROR, the expected level (an error reply is accepted at any level), a body
  // exactly when one is expected. An error reply yields the status it carries. The head's uuid is
  // copied to *uuid when uuid is given. After a failure the socket must be closed.
  [[nodiscard]] err_t RecvFrom(const ZmqSocket& socket, MsgEncryptLevel expected_level,
                               std::string* uuid);
  // Waits at most timeout_ms (clamped to at least 0) for the message, reading the abort flag at
  // least once a second; ERR_TIMEOUT when the time runs out or the flag is raised.
  [[nodiscard]] err_t RecvFrom(const ZmqSocket& socket, MsgEncryptLevel expected_level,
                               int timeout_ms, std::string* uuid);

 private:
  [[nodiscard]] err_t Send(const ZmqSocket& socket, MsgEncryptLevel level);
};

class Request : public Message {};
class Response : public Message {};

// Binds one code and one body type to a request or response; the object owns its body.
template <typename Base, MsgCode kCode, typename Body>
class TypedMessage : public Base {
 public:
  Body* mutable_msg() override { return &body_; }
  const Body& msg() const { return body_; }
  MsgCode msg_code() const override { return kCode; }

 private:
  Body body_;
};

template <typename Base, MsgCode kCode>
class TypedMessage<Base, kCode, void> : public Base {
 public:
  google::protobuf::MessageLite* mutable_msg() override { return nullptr; }
  MsgCode msg_code() const override { return kCode; }
};

template <MsgCode kCode, typename Body = void>
using TypedRequest = TypedMessage<Request, kCode, Body>;

template <MsgCode kCode, typename Body = void>
using TypedResponse = TypedMessage<Response, kCode, Body>;

// Receives and drops the rest of a message while the last received frame says more follow.
void DrainMessage(const ZmqSocket& socket, bool more);

// Receives and drops what is left of the message being received, as the socket's receive-more
// flag tells, so the next read starts at the next message.
void DrainRest(const ZmqSocket& socket);

// Receives the one body frame that follows a head, refusing a further frame, and decrypts it with
// Config::account_key() when the head's level is EL_ENCRYPT_WITH_ACCOUNT. Returns ERR_ZMQ when the
// frame cannot be received, ERR_INVALID_MSG for a further frame (drained), ERR_PERMISSION_DENY when
// it does not decrypt.
[[nodiscard]] err_t RecvBodyFrame(const ZmqSocket& socket, MsgEncryptLevel level,
                                  ZmqMsg* body_frame);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_MESSAGING_MESSAGE_H_
