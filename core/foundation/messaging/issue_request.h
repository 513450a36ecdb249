// One request to one address of a peer, on a REQ socket of its own, and the abort check that a
// batch of such requests consults while it waits.
#ifndef QV_CORE_FOUNDATION_MESSAGING_ISSUE_REQUEST_H_
#define QV_CORE_FOUNDATION_MESSAGING_ISSUE_REQUEST_H_

#include <memory>
#include <string>

#include "core/foundation/base/errors.h"

namespace qv {

class Message;
class ZmqContext;
class ZmqSocket;

// Concrete classes own one request and one response object and fill the request before the batch
// sends it. Objects are owned by the batch (IssueRequests) once issued.
//
// Thread contract: made, sent, received and destroyed by one thread, the batch's.
class IssueRequest {
 public:
  IssueRequest();
  virtual ~IssueRequest();
  IssueRequest(const IssueRequest&) = delete;
  IssueRequest& operator=(const IssueRequest&) = delete;

  virtual Message* mutable_request() = 0;
  virtual Message* mutable_response() = 0;
  // mutable_request() at EL_ENCRYPT_WITH_ACCOUNT when is_encrypt, else at EL_NONE.
  [[nodiscard]] virtual err_t SendRequest();
  // Reads the answer into mutable_response(); the socket is readable when this is called. An
  // encrypted request expects its answer at EL_ENCRYPT_WITH_ACCOUNT (a timed receive of 0 ms that
  // reads the abort flag once), a plain one at EL_NONE.
  [[nodiscard]] virtual err_t RecvResponse();

  // Creates the REQ socket (linger 0) on context. It faces a peer, so it refuses messages over
  // kPeerMaxMsgSize and may connect to IPv6 addresses. ERR_ZMQ when the socket cannot be made.
  [[nodiscard]] err_t InitSocket(ZmqContext* context);
  // Null until InitSocket.
  ZmqSocket* socket() const { return socket_.get(); }
  // After RecvResponse: true when the answer failed although its head was accepted, which for an
  // honest peer means an error reply (MC_ERROR) carrying the peer's own verdict; false for an
  // answer whose head this device refused (wrong level, wrong code, bad version).
  bool error_reply() const { return error_reply_; }

  // The outcome of the answer, set by the batch.
  err_t error = ERR_OK;
  // The device the address belongs to, -1 when none.
  int device_id = -1;
  // The peer's address (IPv4 or IPv6 text, numeric only) and route port.
  std::string host;
  int port = 0;
  // The request travels at EL_ENCRYPT_WITH_ACCOUNT.
  bool is_encrypt = false;

 private:
  std::unique_ptr<ZmqSocket> socket_;
  bool error_reply_ = false;
};

// What a batch asks, at least once a second while it waits, whether to give up.
class IssueRequestsAbort {
 public:
  virtual ~IssueRequestsAbort() = default;
  virtual bool IsAborted() = 0;
};

// Answers the process-wide abort flag (raised at shutdown).
class IssueRequestsKernelAbort : public IssueRequestsAbort {
 public:
  bool IsAborted() override;
};

// The shared IssueRequestsKernelAbort; lives for the whole process.
IssueRequestsAbort* GetDefaultAbort();

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_MESSAGING_ISSUE_REQUEST_H_
