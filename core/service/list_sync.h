// The listing of one folder of a sync: the names a fresh copy of a peer's file table holds there,
// then the names of this device's own tree. A peer is asked for its rows at most once a minute
// per sync; peers that do not answer leave the listing to what is held already.
#ifndef QV_CORE_SERVICE_LIST_SYNC_H_
#define QV_CORE_SERVICE_LIST_SYNC_H_

#include <string>

#include "core/foundation/base/errors.h"
#include "core/foundation/messaging/issue_request.h"
#include "core/foundation/messaging/message.h"
#include "core/store/models/api_records.h"
#include "kernel.pb.h"

namespace qv {

using FindRequest = TypedRequest<MC_FIND_REQUEST, MsgFindRequest>;
using FindResponse = TypedResponse<MC_FIND_RESPONSE, MsgFindResponse>;

// One metadata query to one address of a peer, made for a listing: unencrypted and bound to no
// device.
class ListSyncFindRequest : public IssueRequest {
 public:
  Message* mutable_request() override { return &request_; }
  Message* mutable_response() override { return &response_; }
  MsgFindRequest* query() { return request_.mutable_msg(); }
  const MsgFindResponse& answer() const { return response_.msg(); }

  // The asked tree's row id here.
  int tree_id = -1;

 private:
  FindRequest request_;
  FindResponse response_;
};

// How fresh a peer's copy must be to serve a listing, how long one fetch waits for all addresses
// together, and the most rows one query asks for.
inline constexpr int64_t kListSyncFreshS = 60;
inline constexpr int kListSyncFetchTimeoutMs = 5000;
inline constexpr int kListSyncFetchLimit = 10000;

// Fills result with the direct children of path (normalised, tree-relative; "/" for the top) in
// the sync. ERR_SYNC_NOENT when there is no normal sync with that id; a sync without a local tree
// lists nothing. Blocks for up to kListSyncFetchTimeoutMs while peers are asked.
//
// Thread contract: any thread (the API caller's).
[[nodiscard]] err_t ListSyncFolder(int sync_id, const std::string& path, ListSyncResult* result);

}  // namespace qv

#endif  // QV_CORE_SERVICE_LIST_SYNC_H_
