/*
 * Builds the find query for one peer address and picks how long to wait for a peer's answer, which
 * one process-wide override can replace.
 */
#include "core/sync/issue_find_request.h"

#include <atomic>

namespace qv {

namespace {
std::atomic<int> g_peer_answer_wait_ms{0};
}  // namespace

int PeerAnswerWaitMs(int protocol_ms) {
  // Loaded once, so the value tested is the value returned even if a setter runs in between. Any
  // positive override replaces the argument, even a shorter one: 200 turns 5000 into 200, while 0
  // or less leaves 5000.
  const int stretched = g_peer_answer_wait_ms.load();
  return stretched > 0 ? stretched : protocol_ms;
}

void SetPeerAnswerWaitMsForTesting(int ms) { g_peer_answer_wait_ms.store(ms); }

IssueFindRequest* NewIssueFindRequest(int32_t device_id, const std::string& host, int route_port,
                                      const std::string& sync_uuid,
                                      const std::string& local_tree_uuid,
                                      const std::string& remote_tree_uuid, int64_t since,
                                      int32_t limit) {
  // A bare pointer: the caller must free it unless a batch takes it over.
  auto* request = new IssueFindRequest();
  request->device_id = device_id;
  request->host = host;
  request->port = route_port;
  request->is_encrypt = false;
  MsgFindRequest* find = request->find_request();
  find->set_sync_uuid(sync_uuid);
  find->set_local_tree_uuid(local_tree_uuid);
  find->set_remote_tree_uuid(remote_tree_uuid);
  find->set_since(since);
  find->set_limit(limit);
  return request;
}

const char* GetRemoteIpString(const IssueRequests<IssueFindRequest>& batch, std::string* out) {
  return batch.GetRemoteIpString(out);
}

}  // namespace qv
