// The file-metadata query to a peer: one MC_FIND_REQUEST per address of the device that holds the
// asked tree, sent at once in a request batch; the first answer is taken. The sync run asks page
// by page for the rows changed since the highest usn it holds; the kernel lists a remote tree the
// same way.
#ifndef QV_CORE_SYNC_ISSUE_FIND_REQUEST_H_
#define QV_CORE_SYNC_ISSUE_FIND_REQUEST_H_

#include <stdint.h>

#include <string>

#include "core/foundation/base/errors.h"
#include "core/foundation/messaging/issue_request.h"
#include "core/foundation/messaging/issue_requests.h"
#include "core/foundation/messaging/message.h"

namespace qv {

using FindRequest = TypedRequest<MC_FIND_REQUEST, MsgFindRequest>;
using FindResponse = TypedResponse<MC_FIND_RESPONSE, MsgFindResponse>;

// Most rows one page asks for, and how long the peer has to answer it.
inline constexpr int kFindPageLimit = 10000;
inline constexpr int kFindTimeoutMs = 5000;

// The wait actually used for a find page and for a push filter answer: kFindTimeoutMs and
// kFilterPushTimeoutMs. Tests whose fake peer builds very large pages under a sanitizer on a busy
// machine stretch it; 0 gives the protocol's waits back.
int PeerAnswerWaitMs(int protocol_ms);
void SetPeerAnswerWaitMsForTesting(int ms);

// One query to one address; owned by its batch once issued.
class IssueFindRequest : public IssueRequest {
 public:
  Message* mutable_request() override { return &request_; }
  Message* mutable_response() override { return &response_; }
  MsgFindRequest* find_request() { return request_.mutable_msg(); }
  const MsgFindResponse& answer() const { return response_.msg(); }

 private:
  FindRequest request_;
  FindResponse response_;
};

// A new, unencrypted query of the rows of remote_tree_uuid changed since the given usn, at most
// limit of them, to host:route_port (not yet issued).
IssueFindRequest* NewIssueFindRequest(int32_t device_id, const std::string& host, int route_port,
                                      const std::string& sync_uuid,
                                      const std::string& local_tree_uuid,
                                      const std::string& remote_tree_uuid, int64_t since,
                                      int32_t limit);

// The addresses of the batch for a log line: "[host:port, host:port]". Returns out->c_str().
const char* GetRemoteIpString(const IssueRequests<IssueFindRequest>& batch, std::string* out);

}  // namespace qv

#endif  // QV_CORE_SYNC_ISSUE_FIND_REQUEST_H_
