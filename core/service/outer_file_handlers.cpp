#include "core/service/outer_file_handlers.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/service/peer_messages.h"
#include "core/service/peer_rights.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/device.h"
#include "core/store/models/sync.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/landing.h"
#include "core/sync/tree_mounts.h"
#include "core/syncbase/vector_clock.h"

namespace qv {
namespace {

// Rows read per statement while a Find page is collected.
constexpr int kFindChunkRows = 2048;
// The stored type of a directory row.
constexpr int32_t kFileTypeDir = 2;

const char* const kFileColumns[] = {
    TableFile::COLUMN_PATH,     TableFile::COLUMN_TYPE,         TableFile::COLUMN_STATUS,
    TableFile::COLUMN_MTIME,    TableFile::COLUMN_LENGTH,       TableFile::COLUMN_USN,
    TableFile::COLUMN_SHA1,     TableFile::COLUMN_UNIX_ATTR,    TableFile::COLUMN_ANDROID_ATTR,
    TableFile::COLUMN_WIN_ATTR, TableFile::COLUMN_LOCAL_VCLOCK, TableFile::COLUMN_REMOTE_VCLOCK,
    TableFile::COLUMN_ID,
};
constexpr int kFileColumnCount = sizeof(kFileColumns) / sizeof(kFileColumns[0]);

// One file row as read, before filtering.
struct FileRow {
  MsgStat stat;  // without vclock
  int32_t local_vclock = 0;
  std::string remote_vclock;
  int64_t id = 0;
};

void ReadRow(ICursor2* cursor, FileRow* row) {
  MsgStat* stat = &row->stat;
  const char* path = cursor->GetString(0);
  stat->set_path(path ? path : "");
  stat->set_type(cursor->GetInt32(1) == kFileTypeDir ? FT_DIR : FT_REG);
  stat->set_status(cursor->GetInt32(2) == TableFile::STATUS_NORMAL ? FS_NORMAL : FS_REMOVE);
  stat->set_mtime(cursor->GetInt64(3));
  stat->set_length(cursor->GetInt64(4));
  stat->set_usn(cursor->GetInt64(5));
  const char* sha1 = cursor->GetString(6);
  stat->set_sha1(sha1 ? sha1 : "");
  stat->set_unix_attr(cursor->GetInt32(7));
  stat->set_android_attr(cursor->GetInt32(8));
  stat->set_win_attr(cursor->GetInt32(9));
  row->local_vclock = cursor->GetInt32(10);
  const void* blob = cursor->GetBlobBase(11);
  const int32_t size = cursor->GetBlobSize(11);
  if (blob != nullptr && size > 0) {
    row->remote_vclock.assign(static_cast<const char*>(blob), static_cast<size_t>(size));
  } else {
    row->remote_vclock.clear();
  }
  row->id = cursor->GetInt64(12);
}

// Rows after (usn, id) in (usn, id) order, at most count of them. The cursor is gone on return.
bool ReadChunk(const Uri& uri, int64_t after_usn, int64_t after_id, int count,
               std::vector<FileRow>* rows) {
  rows->clear();
  // The range on usn alone lets the usn index serve both the condition and the order (its
  // entries carry the row id), so each chunk starts where the last one ended instead of sorting
  // every later row again.
  Selection selection("%s >= ? AND (%s > ? OR %s > ?)", TableFile::COLUMN_USN,
                      TableFile::COLUMN_USN, TableFile::COLUMN_ID);
  selection.Put(after_usn);
  selection.Put(after_usn);
  selection.Put(after_id);
  std::string order;
  order.append(TableFile::COLUMN_USN).append(" ASC, ").append(TableFile::COLUMN_ID);
  order.append(" ASC LIMIT ").append(std::to_string(count));
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(uri, kFileColumns, kFileColumnCount, &selection, order.c_str());
  if (!cursor) return false;
  while (cursor->MoveToNext()) {
    rows->emplace_back();
    ReadRow(cursor.get(), &rows->back());
  }
  return true;
}

// A normal tree by uuid; no log when it is missing.
std::unique_ptr<Tree> NormalTree(const std::string& uuid) {
  Selection selection("%s = ? AND %s = %d", TableTree::COLUMN_UUID, TableTree::COLUMN_STATUS,
                      TableTree::STATUS_NORMAL);
  selection.Put(uuid);
  return Tree::GetBy(selection);
}

}  // namespace

void ReadFindPage(const std::string& tree_uuid, int32_t tree_id, int64_t since, int32_t limit,
                  int uuid_count, MsgRemoteMeta* meta) {
  const Uri uri = TableFile::GenUri(tree_uuid);
  int64_t after_usn = since;
  // Ids start at 1, so the first chunk takes every row of usn since + 1 and above.
  int64_t after_id = INT64_MAX;
  int kept = 0;
  std::vector<FileRow> rows;
  while (kept < limit) {
    if (!ReadChunk(uri, after_usn, after_id, kFindChunkRows, &rows) || rows.empty()) break;
    after_usn = rows.back().stat.usn();
    after_id = rows.back().id;
    for (FileRow& row : rows) {
      if (kept >= limit) break;
      if (tree_id != -1 && !SyncList::NeedSync(tree_id, row.stat.path().c_str())) continue;
      MsgStat* stat = meta->add_stats();
      *stat = std::move(row.stat);
      if (uuid_count > 0) {
        stat->add_vclock(row.local_vclock);
        VectorClock remote(row.remote_vclock.data(), static_cast<int>(row.remote_vclock.size()));
        for (int i = 0; i < remote.size() && stat->vclock_size() < uuid_count; ++i) {
          stat->add_vclock(remote.at(i));
        }
      }
      ++kept;
    }
    if (static_cast<int>(rows.size()) < kFindChunkRows) break;
  }
}

err_t FindHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void* context) {
  QV_LOG_I("Find Start.");
  const MsgFindRequest& request = msg();
  std::unique_ptr<Tree> asked = NormalTree(request.remote_tree_uuid());
  if (!asked) return ERR_TREE_NOENT;
  // This device's tree without its table (or with one half built from a copy) has no rows to tell.
  if (TreeAwaitsCopy(asked->id())) return ERR_TREE_AWAITING_COPY;
  std::unique_ptr<Tree> asking = NormalTree(request.local_tree_uuid());
  if (!asking || asking->sync_id() != asked->sync_id()) return ERR_TREE_NOENT;
  std::unique_ptr<Sync> sync = Sync::GetByIdWhereStatusNormal(asked->sync_id());
  if (!sync || sync->permission() == TableSync::PERM_DISCONNECT ||
      sync->permission() == TableSync::PERM_CREATOR_DELETE ||
      sync->permission() == TableSync::PERM_TOKEN_DIFF) {
    return ERR_TREE_NOENT;
  }
  if (sync->uuid() != request.sync_uuid()) return ERR_SYNCDIR_MISMATCH;
  if (err_t rc =
          CheckPeerRight(asking->device_id(), sync->id(), PEER_READ, RequestPeerAddress(context));
      rc != ERR_OK) {
    return rc;
  }
  // A device that names its own tree as both ends asks for this device's copy of it, having lost
  // its own (see tree_rebuild.h): the whole copy, which no favourite list here filters. Only a
  // device of this account gets it; the check above has bound the request to that device.
  const bool whole_copy =
      asked->id() == asking->id() && asked->device_id() != TableDevice::LOCAL_DEVICE_ID;
  if (whole_copy && !Device::IsMyDevice(asked->device_id())) {
    QV_LOG_W("Refuse device(%d) a copy of its tree %s: not a device of this account",
             asked->device_id(), request.remote_tree_uuid().c_str());
    return ERR_PERMISSION_DENY;
  }

  FindResponse response;
  MsgRemoteMeta* meta = response.mutable_msg()->mutable_remote_meta();
  meta->add_uuids(request.remote_tree_uuid());
  {
    const char* columns[] = {TableTree::COLUMN_UUID};
    Selection same_sync("%s = %d", TableTree::COLUMN_SYNC_ID, asked->sync_id());
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableTree::URI, columns, 1, &same_sync, "id ASC");
    while (cursor && cursor->MoveToNext()) {
      const char* uuid = cursor->GetString(0);
      if (uuid != nullptr && request.remote_tree_uuid() != uuid) meta->add_uuids(uuid);
    }
  }
  int32_t limit = request.limit();
  if (limit < 0 || limit > kFindPageMax) limit = kFindPageMax;
  ReadFindPage(request.remote_tree_uuid(), whole_copy ? -1 : asked->id(), request.since(), limit,
               meta->uuids_size(), meta);
  (void)response.SendTo(socket);
  QV_LOG_I("Find End.");
  return ERR_OK;
}

err_t FindFileHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void* context) {
  QV_LOG_I("FindiFile Start.");
  const MsgFindFileRequest& request = msg();
  std::unique_ptr<Tree> asked = NormalTree(request.remote_tree_uuid());
  if (!asked) {
    QV_LOG_E("Noent local tree(%s)", request.remote_tree_uuid().c_str());
    return ERR_TREE_NOENT;
  }
  if (TreeAwaitsCopy(asked->id())) return ERR_TREE_AWAITING_COPY;
  std::unique_ptr<Tree> asking = NormalTree(request.local_tree_uuid());
  if (!asking || asking->sync_id() != asked->sync_id()) {
    QV_LOG_E("Noent local tree(%s)", request.local_tree_uuid().c_str());
    return ERR_TREE_NOENT;
  }
  if (err_t rc = CheckPeerRight(asking->device_id(), asked->sync_id(), PEER_READ,
                                RequestPeerAddress(context));
      rc != ERR_OK) {
    return rc;
  }
  FileRow row;
  bool found = false;
  {
    Selection selection("%s = ?", TableFile::COLUMN_PATH);
    selection.Put(request.path());
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableFile::GenUri(request.remote_tree_uuid()), kFileColumns,
                                     kFileColumnCount, &selection, nullptr);
    if (cursor && cursor->MoveToNext()) {
      ReadRow(cursor.get(), &row);
      found = true;
    }
  }
  if (!found) {
    QV_LOG_E("Noent file(%s)", request.path().c_str());
    return ERR_FILE_NOENT;
  }
  FindFileResponse response;
  *response.mutable_msg()->mutable_stat() = std::move(row.stat);
  (void)response.SendTo(socket);
  QV_LOG_I("FindFile End.");
  return ERR_OK;
}

err_t FilterPushSyncMetaHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&,
                                               void* context) {
  const MsgFilterPushSyncMetaRequest& request = msg();
  Selection selection("%s = ? AND %s = %d AND %s = 1", TableTree::COLUMN_UUID,
                      TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL,
                      TableTree::COLUMN_IS_ENABLED);
  selection.Put(request.local_tree_uuid());
  std::unique_ptr<Tree> tree = Tree::GetBy(selection);
  if (!tree) {
    QV_LOG_E("Noent tree(%s)", request.local_tree_uuid().c_str());
    return ERR_TREE_NOENT;
  }
  if (TreeAwaitsCopy(tree->id())) return ERR_TREE_AWAITING_COPY;
  const int32_t perm = Sync::GetSyncPermByIdWhereStatusNormal(tree->sync_id());
  if (perm == -1 || perm == TableSync::PERM_DISCONNECT || perm == TableSync::PERM_TOKEN_DIFF ||
      perm == TableSync::PERM_CREATOR_DELETE) {
    QV_LOG_E("Noent Sync(%d)", tree->sync_id());
    return ERR_SYNC_NOENT;
  }
  if (perm == TableSync::PERM_WRONLY) return ERR_PERMISSION_DENY;
  // The request names no tree of the pusher: the address it came from names the device.
  const std::string host = RequestPeerAddress(context);
  if (err_t rc = CheckPeerRight(DeviceOfPeerAddress(host), tree->sync_id(), PEER_WRITE, host);
      rc != ERR_OK) {
    return rc;
  }
  FilterPushSyncMetaResponse response;
  // Nothing is taken into a folder whose disk is not mounted. What is turned away is not done:
  // it waits in the pair, counted, and this device's own sync fetches it once the disk is back.
  const DiskWaits waits(tree->id(), tree->uuid(), tree->root());
  std::vector<LandingCause> causes;
  int32_t turned_away = 0;
  int64_t bytes = 0;
  // Nor what could not exist here (its path, or that of its copy in the push's temporary folder,
  // root + "/.qvtm" and six characters, longer than this device takes): its own sync judges it.
  const size_t root = tree->root() == "/" ? 0 : tree->root().size();
  constexpr size_t kPushCopyBytes = 12;
  for (const MsgStat& stat : request.stats()) {
    if (!SyncList::NeedSync(tree->id(), stat.path().c_str())) continue;
    const bool copied = stat.type() == FT_REG && stat.status() == FS_NORMAL;
    if (const std::string* folder = waits.FolderOf(stat.path())) {
      ++turned_away;
      if (copied) bytes += stat.length();
      const LandingCause cause = DiskAwayCause(tree->id(), tree->root(), *folder);
      if (causes.empty() || causes.back().where != cause.where) causes.push_back(cause);
      continue;
    }
    if (PathTooLongHere(root + stat.path().size() + (copied ? kPushCopyBytes : 0))) continue;
    *response.mutable_msg()->add_stats() = stat;
  }
  NoteOffersTurnedAway(tree->id(), tree->sync_id(), DeviceOfPeerAddress(host), causes, turned_away,
                       bytes);
  (void)response.SendTo(socket);
  return ERR_OK;
}

}  // namespace qv
