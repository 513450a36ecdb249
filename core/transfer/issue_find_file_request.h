// The file query of the single-file download: one request per address of each device that may
// hold the file, sent at once, the first fitting answer taken.
#ifndef QV_CORE_TRANSFER_ISSUE_FIND_FILE_REQUEST_H_
#define QV_CORE_TRANSFER_ISSUE_FIND_FILE_REQUEST_H_

#include <stdint.h>

#include <string>

#include "core/foundation/messaging/issue_request.h"
#include "core/foundation/messaging/issue_requests.h"
#include "core/foundation/messaging/message.h"

namespace qv {

class IAbortable;

using FindFileRequest = TypedRequest<MC_FIND_FILE_REQUEST, MsgFindFileRequest>;
using FindFileResponse = TypedResponse<MC_FIND_FILE_RESPONSE, MsgFindFileResponse>;

// One query to one address; keeps the device's data port for the source address.
class IssueFindFileRequest : public IssueRequest {
 public:
  Message* mutable_request() override { return &request_; }
  Message* mutable_response() override { return &response_; }
  FindFileRequest* find_request() { return &request_; }
  const MsgFindFileResponse& answer() const { return response_.msg(); }

  int data_port = 0;

 private:
  FindFileRequest request_;
  FindFileResponse response_;
};

// The batch's abort check: the download thread's own switch.
class IssueFindFileAbort : public IssueRequestsAbort {
 public:
  explicit IssueFindFileAbort(IAbortable* abortable) : abortable_(abortable) {}
  bool IsAborted() override;

 private:
  IAbortable* abortable_;  // borrowed: the download thread that owns the batch
};

struct FindFileAnswer {
  std::string host;
  int data_port = 0;
  std::string tree_uuid;
  int64_t length = 0;
  int64_t mtime = 0;  // of the file's row, in milliseconds
};

// Used by one download thread for one search.
class FindFileBatch {
 public:
  static constexpr int kTimeoutMs = 5000;

  explicit FindFileBatch(IAbortable* abortable);
  // Sends one query to host:route_port now.
  void Issue(int32_t device_id, const std::string& host, int route_port, int data_port,
             const std::string& sync_uuid, const std::string& local_tree_uuid,
             const std::string& remote_tree_uuid, const std::string& path);
  // The first answer that describes a normal regular file. ERR_TIMEOUT when none comes (all
  // answered otherwise, the deadline passed, or the download was aborted); the first answer's
  // error when it is one.
  [[nodiscard]] err_t FindSource(FindFileAnswer* answer);

 private:
  IssueFindFileAbort abort_;
  IssueRequests<IssueFindFileRequest> batch_;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_ISSUE_FIND_FILE_REQUEST_H_
