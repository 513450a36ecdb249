/*
 * Wraps libzmq message frames so that each is initialized, moved and closed in the right order,
 * and builds the two-frame ROUTER envelope on top of them. Content gets in by copying, by
 * serializing a protobuf message or by adopting a malloc'ed buffer, and leaves through SendTo,
 * which empties the frame on success. Send and receive also tell ThreadSanitizer about the
 * handover between threads when it is enabled.
 */
#include "core/foundation/zmq/zmq_msg.h"

#include <google/protobuf/message_lite.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "core/foundation/base/log.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "schema/serialize_guard.h"

#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_SANITIZER 1
#endif
#endif
#if defined(QV_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace qv {
namespace {

void FreeMallocBuffer(void* data, void* /*hint*/) { free(data); }

// A frame's bytes pass between threads through libzmq's own queues; libzmq is not built with
// ThreadSanitizer, which therefore cannot see that the sender wrote them before the receiver
// reads them. Within the process (inproc) the buffer itself travels, so its address ties the
// send to the receive.
void PublishFrame(const void* data) {
#if defined(QV_THREAD_SANITIZER)
  __tsan_release(const_cast<void*>(data));
#else
  (void)data;
#endif
}

void TakeFrame(const void* data) {
#if defined(QV_THREAD_SANITIZER)
  __tsan_acquire(const_cast<void*>(data));
#else
  (void)data;
#endif
}

}  // namespace

ZmqMsg::ZmqMsg() { zmq_msg_init(&msg_); }

// The zero byte counts in the frame's size: "READY_MSG" makes 10 bytes, the length IsReadyMsg
// expects.
ZmqMsg::ZmqMsg(const std::string& text) {
  zmq_msg_init_size(&msg_, text.size() + 1);
  memcpy(zmq_msg_data(&msg_), text.c_str(), text.size() + 1);
}

ZmqMsg::~ZmqMsg() { zmq_msg_close(&msg_); }

ZmqMsg::ZmqMsg(ZmqMsg&& other) noexcept {
  // zmq_msg_move releases what its target holds, so the target has to be an initialized message
  // first. The source is left empty but still valid for its own destructor.
  zmq_msg_init(&msg_);
  zmq_msg_move(&msg_, &other.msg_);
}

ZmqMsg& ZmqMsg::operator=(ZmqMsg&& other) noexcept {
  if (this != &other) zmq_msg_move(&msg_, &other.msg_);
  return *this;
}

err_t ZmqMsg::SetMessage(const google::protobuf::MessageLite& message) {
  size_t size = message.ByteSizeLong();
  zmq_msg_t built;
  // Built in a separate frame so that a failed serialization leaves msg_ as it was.
  if (zmq_msg_init_size(&built, size) != 0) return ERR_NEW_FAIL;
  if (!SerializeToArrayChecked(message, zmq_msg_data(&built), size)) {
    zmq_msg_close(&built);
    return ERR_INVALID_MSG;
  }
  zmq_msg_move(&msg_, &built);
  zmq_msg_close(&built);
  return ERR_OK;
}

void ZmqMsg::SetData(const void* data, size_t length) {
  // A frame of the right size is overwritten in place; a libzmq frame cannot be resized, so
  // otherwise it is closed and made again.
  if (length != zmq_msg_size(&msg_)) {
    zmq_msg_close(&msg_);
    zmq_msg_init_size(&msg_, length);
  }
  if (length > 0) memcpy(zmq_msg_data(&msg_), data, length);
}

err_t ZmqMsg::AdoptMallocBuffer(void* data, size_t length) {
  zmq_msg_t adopted;
  if (zmq_msg_init_data(&adopted, data, length, FreeMallocBuffer, nullptr) != 0) {
    // Ownership passes with the call even when it fails, so the caller must not free the buffer in
    // either case.
    free(data);
    return ERR_NEW_FAIL;
  }
  zmq_msg_move(&msg_, &adopted);
  zmq_msg_close(&adopted);
  return ERR_OK;
}

err_t ZmqMsg::SendTo(const ZmqSocket& socket, int flags) {
  // Has to come before the send: once that succeeds the frame is emptied and the receiver may
  // already be reading the buffer.
  PublishFrame(zmq_msg_data(&msg_));
  if (zmq_msg_send(&msg_, socket.handle(), flags) < 0) {
    QV_LOG_E("zmq_msg_send() fail:%s", zmq_strerror(zmq_errno()));
    return ERR_ZMQ;
  }
  return ERR_OK;
}

err_t ZmqMsg::RecvFrom(const ZmqSocket& socket) {
  if (zmq_msg_recv(&msg_, socket.handle(), 0) < 0) {
    QV_LOG_E("zmq_msg_recv() fail : %s", zmq_strerror(zmq_errno()));
    return ERR_ZMQ;
  }
  TakeFrame(zmq_msg_data(&msg_));
  return ERR_OK;
}

bool ZmqMsg::ParseTo(google::protobuf::MessageLite* message) const {
  if (size() > static_cast<size_t>(INT_MAX)) return false;
  return message->ParseFromArray(data(), static_cast<int>(size()));
}

const void* ZmqMsg::data() const { return zmq_msg_data(&msg_); }

size_t ZmqMsg::size() const { return zmq_msg_size(&msg_); }

bool ZmqMsg::more() const { return zmq_msg_more(&msg_) != 0; }

ZmqIdentify::ZmqIdentify(const std::string& identity) : identity_(identity) {}

// Three raw bytes stay three here, while the string constructor would make them four. A ROUTER
// matches identities by their exact bytes, so the extra one would miss the peer.
ZmqIdentify ZmqIdentify::FromBytes(const void* data, size_t length) {
  ZmqIdentify envelope;
  envelope.identity_.SetData(data, length);
  return envelope;
}

err_t ZmqIdentify::SendTo(const ZmqSocket& socket, int flags) {
  // Send a copy: a sent frame is emptied, and a container may send the same envelope again.
  ZmqMsg identity;
  identity.SetData(identity_.data(), identity_.size());
  if (err_t rc = identity.SendTo(socket, ZMQ_SNDMORE); rc != ERR_OK) {
    QV_LOG_E("Send identify fail : %s", quorvel_strerror(rc));
    return rc;
  }
  // A default-made frame has size 0, which is the delimiter a REQ peer expects before the body.
  ZmqMsg empty;
  if (err_t rc = empty.SendTo(socket, flags); rc != ERR_OK) {
    QV_LOG_E("Send empty msg fail : %s", quorvel_strerror(rc));
    return rc;
  }
  return ERR_OK;
}

err_t ZmqIdentify::RecvFrom(const ZmqSocket& socket) {
  // Cleared first so that a failed receive does not leave the previous message's answer standing.
  more_ = false;
  if (err_t rc = identity_.RecvFrom(socket); rc != ERR_OK) {
    QV_LOG_E("Recv identify fail : %s", quorvel_strerror(rc));
    return rc;
  }
  if (!identity_.more()) {
    // The message ended with the identity: reading on would block on the next message.
    QV_LOG_E("Recv empty msg fail : %s", quorvel_strerror(ERR_INVALID_MSG));
    return ERR_INVALID_MSG;
  }
  ZmqMsg delimiter;
  if (err_t rc = delimiter.RecvFrom(socket); rc != ERR_OK) {
    QV_LOG_E("Recv empty msg fail : %s", quorvel_strerror(rc));
    return rc;
  }
  // For the frames identity, empty, request this is true and the request is still to be read; for
  // identity and empty alone it is false.
  more_ = delimiter.more();
  return ERR_OK;
}

bool ZmqIdentify::IsReadyMsg() const {
  // Comparing sizes first keeps memcmp from reading past a shorter identity.
  return identity_.size() == kReadyMsgSize &&
         memcmp(identity_.data(), READY_MSG, kReadyMsgSize) == 0;
}

// Built from the byte count, so zero bytes are kept: an envelope made from the string "w1" gives
// back three bytes, not two.
std::string ZmqIdentify::identity() const {
  return std::string(static_cast<const char*>(identity_.data()), identity_.size());
}

}  // namespace qv
