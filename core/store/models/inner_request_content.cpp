// The Issue functions that read the store to decide what to send. They live with the store rather
// than beside inner_request.cpp so that the foundation stays below the store.
#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_tree.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

using Row = std::vector<int32_t>;

// Integer columns of every Tree row that the selection matches, in query order. The cursor is
// gone before anything is sent.
std::vector<Row> QueryTreeRows(const char* const* columns, int count, const Selection& selection) {
  std::vector<Row> rows;
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableTree::URI, columns, count, &selection, nullptr);
  while (cursor && cursor->MoveToNext()) {
    Row row;
    for (int i = 0; i < count; ++i) row.push_back(cursor->GetInt32(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<int32_t> QueryTreeIds(const Selection& selection) {
  static const char* const kColumns[] = {TableTree::COLUMN_ID};
  std::vector<int32_t> ids;
  for (const Row& row : QueryTreeRows(kColumns, 1, selection)) ids.push_back(row[0]);
  return ids;
}

// The store cannot mark a pair for the sync timer; a pair not handed off is logged, and the
// next full pass of the timer asks for it again.
void PushSyncs(const std::vector<std::pair<int32_t, int32_t>>& pairs) { (void)IssueSyncs(pairs); }

// Adds one pair for each enabled normal local tree of the sync with the remote tree.
void AppendPairsWithRemoteTree(int sync_id, int remote_tree_id,
                               std::vector<std::pair<int32_t, int32_t>>* pairs) {
  Selection selection("%s = ? AND %s = ? AND %s = ? AND %s = ?", TableTree::COLUMN_SYNC_ID,
                      TableTree::COLUMN_DEVICE_ID, TableTree::COLUMN_STATUS,
                      TableTree::COLUMN_IS_ENABLED);
  selection.Put(static_cast<int32_t>(sync_id));
  selection.Put(static_cast<int32_t>(0));
  selection.Put(TableTree::STATUS_NORMAL);
  selection.Put(static_cast<int32_t>(1));
  for (int32_t local : QueryTreeIds(selection)) pairs->emplace_back(local, remote_tree_id);
}

}  // namespace

void IssueSyncWithRemoteTree(int sync_id, int remote_tree_id) {
  std::vector<std::pair<int32_t, int32_t>> pairs;
  AppendPairsWithRemoteTree(sync_id, remote_tree_id, &pairs);
  PushSyncs(pairs);
}

void IssueSyncWithLocalTree(int sync_id, int local_tree_id) {
  Selection local("%s = ? AND %s = ? AND %s = ? AND %s = ?", TableTree::COLUMN_ID,
                  TableTree::COLUMN_SYNC_ID, TableTree::COLUMN_STATUS,
                  TableTree::COLUMN_IS_ENABLED);
  local.Put(static_cast<int32_t>(local_tree_id));
  local.Put(static_cast<int32_t>(sync_id));
  local.Put(TableTree::STATUS_NORMAL);
  local.Put(static_cast<int32_t>(1));
  if (QueryTreeIds(local).empty()) return;

  Selection others("%s = ? AND %s = ? AND %s != ?", TableTree::COLUMN_SYNC_ID,
                   TableTree::COLUMN_STATUS, TableTree::COLUMN_ID);
  others.Put(static_cast<int32_t>(sync_id));
  others.Put(TableTree::STATUS_NORMAL);
  others.Put(static_cast<int32_t>(local_tree_id));
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (int32_t remote : QueryTreeIds(others)) pairs.emplace_back(local_tree_id, remote);
  PushSyncs(pairs);
}

void IssueSyncWithDevice(int device_id) {
  static const char* const kColumns[] = {TableTree::COLUMN_SYNC_ID, TableTree::COLUMN_ID};
  Selection selection("%s = ? AND %s = ?", TableTree::COLUMN_DEVICE_ID, TableTree::COLUMN_STATUS);
  selection.Put(static_cast<int32_t>(device_id));
  selection.Put(TableTree::STATUS_NORMAL);
  // A device may keep thousands of folders: all their pairs share one socket.
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (const Row& row : QueryTreeRows(kColumns, 2, selection))
    AppendPairsWithRemoteTree(row[0], row[1], &pairs);
  PushSyncs(pairs);
}

void IssueRefreshWithSyncId(int sync_id) {
  Selection selection("%s = ? AND %s = ?", TableTree::COLUMN_SYNC_ID, TableTree::COLUMN_STATUS);
  selection.Put(static_cast<int32_t>(sync_id));
  selection.Put(TableTree::STATUS_NORMAL);
  IssueRefreshes(QueryTreeIds(selection));
}

void IssueAllRefresh() {
  Selection selection("%s = ? AND %s = ?", TableTree::COLUMN_STATUS, TableTree::COLUMN_DEVICE_ID);
  selection.Put(TableTree::STATUS_NORMAL);
  selection.Put(static_cast<int32_t>(0));
  IssueRefreshes(QueryTreeIds(selection));
}

void IssueErasePeer(int device_id, int port) {
  DiscoverPeerEraseRequest request;
  std::string hash;
  (void)Sha1Hex(Config::account_name(), &hash);
  request.mutable_msg()->set_info_hash_hex(hash);
  request.mutable_msg()->set_erase_all(false);
  {
    static const char* const kColumns[] = {TableDeviceIP::COLUMN_IP, TableDeviceIP::COLUMN_IS_IPV6};
    Selection selection("%s = ?", TableDeviceIP::COLUMN_DEVICE_ID);
    selection.Put(static_cast<int32_t>(device_id));
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableDeviceIP::URI, kColumns, 2, &selection, nullptr);
    while (cursor && cursor->MoveToNext()) {
      MsgUri* peer = request.mutable_msg()->add_peers();
      peer->set_host(cursor->GetString(0));
      peer->set_port(port);
      peer->set_is_ipv6(cursor->GetBool(1));
    }
  }
  DiscoverPeerEraseResponse response;
  err_t rc = IssueAndWait(discover_cmd_uri, &request, &response, kIssueReplyTimeoutMs);
  // The answer's content is not used; only a wait that ended without one is worth a line.
  if (rc == ERR_TIMEOUT)
    QV_LOG_W("ErasePeer(%d) got no answer : %s", device_id, quorvel_strerror(rc));
}

}  // namespace qv
