/*
 * Asks devices for a file and settles on the first usable reply. Each Issue call hands the batch
 * one request; FindSource then takes the replies in the order the batch returns them.
 */
#include "core/transfer/issue_find_file_request.h"

#include "core/foundation/base/log.h"
#include "core/transfer/abortable.h"

namespace qv {

bool IssueFindFileAbort::IsAborted() { return abortable_->IsAborted(); }

FindFileBatch::FindFileBatch(IAbortable* abortable) : abort_(abortable), batch_(&abort_) {
  batch_.set_timeout(kTimeoutMs);
}

void FindFileBatch::Issue(int32_t device_id, const std::string& host, int route_port, int data_port,
                          const std::string& sync_uuid, const std::string& local_tree_uuid,
                          const std::string& remote_tree_uuid, const std::string& path) {
  auto* request = new IssueFindFileRequest;
  request->device_id = device_id;
  request->host = host;
  request->port = route_port;
  request->data_port = data_port;
  MsgFindFileRequest* body = request->find_request()->mutable_msg();
  body->set_sync_uuid(sync_uuid);
  body->set_local_tree_uuid(local_tree_uuid);
  body->set_remote_tree_uuid(remote_tree_uuid);
  body->set_path(path);
  batch_.IssueOneRequest(request);
}

err_t FindFileBatch::FindSource(FindFileAnswer* answer) {
  while (IssueFindFileRequest* request = batch_.RecvNextResponsedRequest()) {
    batch_.UpdateDeviceInDatabaseWithRecvResp(request);
    // One failed request ends the search with its error, even if another device could still supply
    // the file.
    if (request->error != ERR_OK) {
      QV_LOG_E("FindFileRequest fail : %s", quorvel_strerror(request->error));
      return request->error;
    }
    const MsgStat& stat = request->answer().stat();
    // An unsuitable entry is no error: the loop moves on to the next reply.
    if (stat.type() != FT_REG || stat.status() != FS_NORMAL) continue;
    // Address and tree come from the request, length and mtime from its reply.
    answer->host = request->host;
    answer->data_port = request->data_port;
    answer->tree_uuid = request->find_request()->msg().remote_tree_uuid();
    answer->length = stat.length();
    answer->mtime = stat.mtime();
    return ERR_OK;
  }
  // ERR_TIMEOUT also covers replies that were all skipped; answer is then left unchanged.
  batch_.UpdateDeviceInDatabase();
  return ERR_TIMEOUT;
}

}  // namespace qv
