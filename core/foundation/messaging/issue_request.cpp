#include "core/foundation/messaging/issue_request.h"

#include <zmq.h>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "kernel.pb.h"

namespace qv {
namespace {

// No head carries this uuid (honest heads carry an empty one); it stays in place exactly when
// the receive refused the head before reading its uuid.
constexpr char kUuidNotRead[] = "\x01uuid-not-read";

IssueRequestsKernelAbort default_abort;

}  // namespace

IssueRequest::IssueRequest() = default;

IssueRequest::~IssueRequest() = default;

err_t IssueRequest::InitSocket(ZmqContext* context) {
  socket_ = std::make_unique<ZmqSocket>(context, ZMQ_REQ, 0);
  if (!socket_->valid()) return ERR_ZMQ;
  if (err_t rc = socket_->SetMaxMsgSize(kPeerMaxMsgSize); rc != ERR_OK) return rc;
  // Without it ZeroMQ resolves IPv4 only and a request to an IPv6 peer is never delivered.
  int ipv6 = 1;
  if (zmq_setsockopt(socket_->handle(), ZMQ_IPV6, &ipv6, sizeof(ipv6)) != 0) {
    QV_LOG_E("zmq_setsockopt(ZMQ_IPV6) fail : %s", zmq_strerror(zmq_errno()));
    return ERR_ZMQ;
  }
  return ERR_OK;
}

err_t IssueRequest::SendRequest() {
  if (!socket_) return ERR_ZMQ;
  return is_encrypt ? mutable_request()->SendToWithAccountEncrypt(*socket_)
                    : mutable_request()->SendTo(*socket_);
}

err_t IssueRequest::RecvResponse() {
  error_reply_ = false;
  if (!socket_) return ERR_ZMQ;
  // The receive copies the head's uuid only once the head has passed the requester's checks. An
  // error reply passes them at any level; a plain answer to an encrypted request does not, and
  // gives ERR_PERMISSION_DENY without the uuid being read. Only the former is the peer refusing
  // this device, so only the former may count as such.
  std::string uuid(kUuidNotRead);
  err_t rc = is_encrypt ? mutable_response()->RecvFrom(*socket_, EL_ENCRYPT_WITH_ACCOUNT, 0, &uuid)
                        : mutable_response()->RecvFrom(*socket_, EL_NONE, &uuid);
  error_reply_ = rc != ERR_OK && uuid != kUuidNotRead;
  return rc;
}

bool IssueRequestsKernelAbort::IsAborted() { return qv::IsAborted(); }

IssueRequestsAbort* GetDefaultAbort() { return &default_abort; }

}  // namespace qv
