/*
 * Lists one folder of a sync from stored file tables: those of one remote tree, then those of the
 * local tree. ListSyncFolder looks for a remote tree that was fetched recently and whose device
 * qualifies as a source; failing that, FetchRemoteMeta asks the qualifying devices and stores the
 * first usable answer. AppendChildren then reads both tables into one result, sharing a set of
 * names so that the remote entry wins. When no remote copy can be had, the local rows alone make
 * up the listing.
 */
#include "core/service/list_sync.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/messaging/issue_requests.h"
#include "core/foundation/os/os_time.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/usn_content.h"
#include "core/store/peers/remote_meta_store.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// A Tree row copied out of the cursor, so the query is finished before devices are looked up or
// asked. The uuid names the tree's File table and goes into requests; the id finds the row again
// for its time stamp.
struct RemoteTree {
  int32_t id;
  std::string uuid;
  int32_t device_id;
};

// A device whose copy may serve or answer a listing: online, and not a phone (phones hold only
// their favourites, so their tables do not describe the whole tree).
bool IsListingSource(int32_t device_id, int32_t* route_port) {
  // route_port may be null. It is written for any device that has a row, even when the answer is
  // false, and left alone when there is none.
  const char* columns[] = {TableDevice::COLUMN_STATUS, TableDevice::COLUMN_TYPE,
                           TableDevice::COLUMN_ROUTE_PORT};
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(
      TableDevice::URI, columns, 3, "%s = %d", TableDevice::COLUMN_ID, device_id);
  if (!cursor || !cursor->MoveToNext()) return false;
  const int32_t type = cursor->GetInt32(1);
  if (route_port != nullptr) *route_port = cursor->GetInt32(2);
  return cursor->GetInt32(0) == TableDevice::STATUS_ONLINE && type != Device::kTypeAndroid &&
         type != Device::kTypeIos;
}

// The normal remote trees of the sync; with fresh_since >= 0 only those fetched after it, the
// latest fetch first.
std::vector<RemoteTree> QueryRemoteTrees(int sync_id, int64_t fresh_since) {
  std::vector<RemoteTree> trees;
  const char* columns[] = {TableTree::COLUMN_ID, TableTree::COLUMN_UUID,
                           TableTree::COLUMN_DEVICE_ID};
  std::string order;
  Selection selection;
  // A negative fresh_since means no limit on age. Otherwise the comparison is strict: with 1000, a
  // tree fetched at second 1000 is left out and one fetched at 1001 is taken.
  if (fresh_since >= 0) {
    Selection fresh("%s = %d AND %s = %d AND %s <> %d AND %s <> %lld AND %s > %lld",
                    TableTree::COLUMN_SYNC_ID, sync_id, TableTree::COLUMN_STATUS,
                    TableTree::STATUS_NORMAL, TableTree::COLUMN_DEVICE_ID,
                    TableDevice::LOCAL_DEVICE_ID, TableTree::COLUMN_LAST_FIND,
                    static_cast<long long>(TableTree::LAST_FIND_NONE), TableTree::COLUMN_LAST_FIND,
                    static_cast<long long>(fresh_since));
    selection = std::move(fresh);
    // ListSyncFolder takes the first tree whose device qualifies, so this order gives it the
    // newest copy.
    order = std::string(TableTree::COLUMN_LAST_FIND) + " DESC";
  } else {
    Selection all("%s = %d AND %s = %d AND %s <> %d", TableTree::COLUMN_SYNC_ID, sync_id,
                  TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL, TableTree::COLUMN_DEVICE_ID,
                  TableDevice::LOCAL_DEVICE_ID);
    selection = std::move(all);
  }
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
      TableTree::URI, columns, 3, &selection, order.empty() ? nullptr : order.c_str());
  while (cursor && cursor->MoveToNext())
    trees.push_back({cursor->GetInt32(0), cursor->GetString(1), cursor->GetInt32(2)});
  return trees;
}

// Asks every listing source of the sync for its rows and stores the first answer that stores.
// The uuid of the tree whose copy is now fresh, or empty.
std::string FetchRemoteMeta(int sync_id, const std::string& sync_uuid,
                            const std::string& local_uuid) {
  IssueRequests<ListSyncFindRequest> batch(GetDefaultAbort());
  batch.set_timeout(kListSyncFetchTimeoutMs);
  for (const RemoteTree& tree : QueryRemoteTrees(sync_id, -1)) {
    int32_t route_port = 0;
    if (!IsListingSource(tree.device_id, &route_port)) continue;
    // The highest USN already held for this tree, sent along as the point to continue from. When
    // it cannot be read the tree is skipped, and the others are still asked.
    int64_t since = 0;
    if (err_t rc = GetTreeMaxUsnFromContent(tree.uuid, &since); rc != ERR_OK) {
      QV_LOG_E("GetTreeMaxUsnFromContent(%s) fail : %s", tree.uuid.c_str(), quorvel_strerror(rc));
      continue;
    }
    std::vector<std::string> addresses;
    {
      const char* columns[] = {TableDeviceIP::COLUMN_IP};
      std::unique_ptr<ICursor2> cursor =
          GetContentResolver()->Query(TableDeviceIP::URI, columns, 1, "%s = %d",
                                      TableDeviceIP::COLUMN_DEVICE_ID, tree.device_id);
      while (cursor && cursor->MoveToNext()) addresses.push_back(cursor->GetString(0));
    }
    // Each recorded address gets a request of its own, since it is not known which one answers: a
    // device with three addresses is asked three times, one with none not at all.
    for (const std::string& address : addresses) {
      // Not freed in this function: once issued, the request is reached through the batch, which
      // hands it back as answered.
      auto* request = new ListSyncFindRequest();
      request->tree_id = tree.id;
      request->host = address;
      request->port = route_port;
      MsgFindRequest* query = request->query();
      query->set_sync_uuid(sync_uuid);
      query->set_local_tree_uuid(local_uuid);
      query->set_remote_tree_uuid(tree.uuid);
      query->set_since(since);
      query->set_limit(kListSyncFetchLimit);
      batch.IssueOneRequest(request);
    }
  }
  for (;;) {
    ListSyncFindRequest* answered = batch.RecvNextResponsedRequest();
    // No further answer will come and none so far could be stored, so the caller gets an empty
    // uuid and lists local rows only.
    if (answered == nullptr) {
      batch.UpdateDeviceInDatabase();
      return std::string();
    }
    batch.UpdateDeviceInDatabaseWithRecvResp(answered);
    // A failed request does not end the search; another address or device may still answer.
    if (answered->error != ERR_OK) continue;
    const std::string& asked = answered->query()->remote_tree_uuid();
    // An answer without any uuids passes the check below and is left to StoreRemoteMeta; one that
    // names another tree is refused before anything is stored.
    const MsgRemoteMeta& meta = answered->answer().remote_meta();
    // Slot 0 names the tree that holds the rows: rows of any other tree have no place here.
    err_t rc = meta.uuids_size() > 0 && meta.uuids(0) != asked
                   ? ERR_INVALID_MSG
                   : StoreRemoteMeta(sync_id, asked.c_str(), meta);
    if (rc != ERR_OK) {
      QV_LOG_W("StoreFindResponse fail : %s", quorvel_strerror(rc));
      continue;
    }
    ContentValues values;
    // Stamped only after the rows are stored. While the stamp is younger than kListSyncFreshS and
    // the device still qualifies, ListSyncFolder uses these rows without asking again.
    values.Put(TableTree::COLUMN_LAST_FIND, static_cast<int64_t>(OsTimeInS()));
    (void)GetContentResolver()->Update(TableTree::URI, values, "%s = %d", TableTree::COLUMN_ID,
                                       answered->tree_id);
    // asked refers into a request of the batch; the return copies the string before the batch is
    // destroyed.
    return asked;
  }
}

// Appends the direct children of the folder prefix (the path, "" for the top) that the File
// table of tree_uuid holds, skipping names already listed.
void AppendChildren(const std::string& tree_uuid, const std::string& prefix,
                    std::set<std::string>* seen, ListSyncResult* result) {
  // For "/a" this is "/a/", 3 bytes, so the rest is read from byte 4: "/a/b.txt" leaves "b.txt"
  // and is listed, "/a/b/c" leaves "b/c" and is not. For the top, "" gives "/".
  const std::string folder = prefix + "/";
  // What follows the folder's "/" holds no further "/". On text, substr() and instr() count
  // characters, and the folder's length is in bytes: both read the path as a blob, where they
  // count bytes too (substr() from 1).
  Selection children(("%s = %d AND " + Selection::PrefixCondition(TableFile::COLUMN_PATH) +
                      " AND instr(substr(CAST(%s AS BLOB), %d), X'2F') = 0")
                         .c_str(),
                     TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL, TableFile::COLUMN_PATH,
                     static_cast<int>(folder.size()) + 1);
  children.PutPrefix(folder);
  const char* columns[] = {TableFile::COLUMN_PATH, TableFile::COLUMN_TYPE};
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableFile::GenUri(tree_uuid), columns, 2, &children, nullptr);
  while (cursor && cursor->MoveToNext()) {
    const std::string path = cursor->GetString(0);
    // A path equal to the folder with its slash would yield an empty name; for the top that is a
    // row "/".
    if (path.size() <= folder.size()) continue;
    FileMeta meta;
    meta.name = path.substr(folder.size());
    meta.type = cursor->GetInt32(1) == 1 ? FT_REG : FT_DIR;
    // The table read first decides the type: a name that is a file there and a folder in the
    // second table is listed once, as a file.
    if (!seen->insert(meta.name).second) continue;
    result->files.push_back(std::move(meta));
  }
}

}  // namespace

// path is "/" or "" for the top, otherwise it has a leading slash and no trailing one: "/a/" would
// be searched as "/a//".
err_t ListSyncFolder(int sync_id, const std::string& path, ListSyncResult* result) {
  // Emptied first, so the early returns do not leave an earlier listing behind.
  result->files.clear();
  std::string sync_uuid;
  if (!GetContentResolver()->QueryString(TableSync::URI, TableSync::COLUMN_UUID, &sync_uuid,
                                         "%s = %d AND %s = %d", TableSync::COLUMN_ID, sync_id,
                                         TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL)) {
    return ERR_SYNC_NOENT;
  }
  const int64_t now = OsTimeInS();
  std::string source;
  // Fresh rows alone are not enough: if their device has gone offline the next tree is tried, and
  // with none left the devices are asked.
  for (const RemoteTree& tree : QueryRemoteTrees(sync_id, now - kListSyncFreshS)) {
    if (IsListingSource(tree.device_id, nullptr)) {
      source = tree.uuid;
      break;
    }
  }
  std::string local_uuid;
  if (!GetContentResolver()->QueryString(
          TableTree::URI, TableTree::COLUMN_UUID, &local_uuid, "%s = %d AND %s = %d AND %s = %d",
          TableTree::COLUMN_SYNC_ID, sync_id, TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL,
          TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID)) {
    // A sync without a normal local tree succeeds with an empty listing, even when a fresh remote
    // copy was found.
    return ERR_OK;
  }
  // May wait for other devices, up to the batch's timeout, so a call without a fresh copy can be
  // slow.
  if (source.empty()) source = FetchRemoteMeta(sync_id, sync_uuid, local_uuid);
  const std::string prefix = path == "/" ? std::string() : path;
  std::set<std::string> seen;
  if (!source.empty()) AppendChildren(source, prefix, &seen, result);
  AppendChildren(local_uuid, prefix, &seen, result);
  return ERR_OK;
}

}  // namespace qv
