#include "core/store/peers/remote_meta_store.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/uuid.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"
#include "core/syncbase/file_stat.h"
#include "core/syncbase/vector_clock.h"

namespace qv {
namespace {

// Stores into one remote tree are serialised by one of these, chosen by the tree's uuid. A fixed
// set keeps memory bounded whatever uuids peers name; two trees sharing a stripe only wait for
// each other.
constexpr size_t kTreeLockStripes = 64;
Mutex tree_locks[kTreeLockStripes];

Mutex* TreeLock(const std::string& tree_uuid) {
  return &tree_locks[std::hash<std::string>()(tree_uuid) % kTreeLockStripes];
}

// Striped the same way by sync id.
constexpr size_t kSyncLayoutLockStripes = 64;
Mutex sync_layout_locks[kSyncLayoutLockStripes];

// The id and usn of a stored row; id -1 when there is none.
struct StoredRow {
  int32_t id = -1;
  int64_t usn = 0;
};

// Fills (*out)[k] with the stored row of stats[begin + k].path, for begin <= begin + k < end.
void LookUpStoredRows(const Uri& uri, const std::vector<FileStat>& stats, size_t begin, size_t end,
                      std::vector<StoredRow>* out) {
  out->assign(end - begin, StoredRow());
  std::vector<std::string> paths;
  paths.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) paths.push_back(stats[i].path);
  static const char* const kColumns[] = {TableFile::COLUMN_ID, TableFile::COLUMN_USN};
  // Without a provider nothing is found, and the batch that follows fails as a whole.
  (void)GetContentResolver()->sQueryEach(uri, kColumns, 2, TableFile::COLUMN_PATH, paths,
                                         [out](size_t k, ICursor2* cursor) {
                                           (*out)[k].id = cursor->GetInt32(0);
                                           (*out)[k].usn = cursor->GetInt64(1);
                                         });
}

// Appends the upsert of stat given the row stored under its path (see AddFileStatIntoOpList).
void AppendUpsert(const Uri& uri, const FileStat& stat, const StoredRow& stored,
                  OperationList* batch) {
  ContentValues* values;
  if (stored.id != -1) {
    // A peer's usn only grows: a stored row at least as new is kept.
    if (stored.usn >= stat.usn) return;
    // Bound, not formatted in: every guarded update then has one text and one statement.
    UpdateOperation* update =
        batch->NewUpdate(uri, "%s = ? AND %s = ?", TableFile::COLUMN_ID, TableFile::COLUMN_USN);
    update->GetSelection()->Put(stored.id);
    update->GetSelection()->Put(stored.usn);
    values = update->GetContentValues();
  } else {
    values = batch->NewInsert(uri, OP_ON_CONFLICT_IGNORE)->GetContentValues();
    values->Put(TableFile::COLUMN_PATH, stat.path);
  }
  values->Put(TableFile::COLUMN_TYPE, stat.type);
  values->Put(TableFile::COLUMN_STATUS, stat.status);
  values->Put(TableFile::COLUMN_MTIME, stat.mtime);
  values->Put(TableFile::COLUMN_LENGTH, stat.length);
  values->Put(TableFile::COLUMN_USN, stat.usn);
  values->Put(TableFile::COLUMN_SHA1, stat.sha1);
  values->Put(TableFile::COLUMN_UNIX_ATTR, stat.unix_attr);
  values->Put(TableFile::COLUMN_WIN_ATTR, stat.win_attr);
  values->Put(TableFile::COLUMN_ANDROID_ATTR, stat.android_attr);
  values->Put(TableFile::COLUMN_LOCAL_VCLOCK, stat.local_vclock);
  if (stat.vclock.size() >= 2) {
    const std::string blob = stat.vclock.RemoteBlob();
    values->Put(TableFile::COLUMN_REMOTE_VCLOCK, blob.data(), static_cast<int32_t>(blob.size()));
  }
}

}  // namespace

err_t StoreRemoteMeta(int sync_id, const char* remote_tree_uuid, const MsgRemoteMeta& meta) {
  const std::string remote = remote_tree_uuid != nullptr ? remote_tree_uuid : "";
  // The uuid names the tree's database file.
  if (!IsValidUuid(remote)) {
    QV_LOG_E("Invalid remote tree uuid(%.64s)", remote.c_str());
    return ERR_INVALID_UUID;
  }
  MutexAuto lock(TreeLock(remote));

  std::vector<int32_t> index_map;
  int n = 0;
  {
    // Placeholders are appended to the sync's Tree rows, so the slots they get are only right
    // while nobody else appends between this read and these inserts.
    MutexAuto layout_lock(SyncLayoutLock(sync_id));
    const std::vector<std::string> known = SyncTreeLayout(sync_id, remote);
    const std::vector<std::string> peer_uuids(meta.uuids().begin(), meta.uuids().end());
    std::vector<std::string> added;
    if (err_t rc = BuildIndexMap(peer_uuids, known, &index_map, &added); rc != ERR_OK) return rc;
    if (!InsertPlaceholderTrees(sync_id, added)) return ERR_CONTENT;
    n = static_cast<int>(known.size() + added.size());
  }

  const Uri target = TableFile::GenUri(remote);
  const std::string authority = TableFile::GenAuthority(remote);
  IContentResolver* resolver = GetContentResolver();
  std::vector<FileStat> stats;
  stats.reserve(static_cast<size_t>(meta.stats_size()));
  int refused = 0;
  for (int i = 0; i < meta.stats_size(); ++i) {
    FileStat stat;
    if (FileStat::FromPeer(meta.stats(i), index_map, n, &stat) == ERR_OK) {
      stats.push_back(std::move(stat));
    } else {
      ++refused;
    }
  }

  // Stored rows are looked up a window at a time, all in one read. A window holds no more rows
  // than one batch can take before it is applied; rows looked up before a batch was applied are
  // looked up again, so every row sees the rows of the batches before its own.
  OperationList batch;
  std::vector<StoredRow> stored;
  size_t next = 0;
  while (next < stats.size()) {
    const size_t end = std::min(stats.size(), next + kRemoteMetaBatchSteps + 1);
    LookUpStoredRows(target, stats, next, end, &stored);
    size_t i = next;
    for (; i < end; ++i) {
      AppendUpsert(target, stats[i], stored[i - next], &batch);
      const bool last = i + 1 == stats.size();
      if ((batch.GetCount() > kRemoteMetaBatchSteps || last) && batch.GetCount() > 0) {
        int32_t applied = resolver->ApplyBatch(authority, batch);
        if (applied != batch.GetCount()) QV_LOG_E("Insert some rmeote file stat fail.");
        // Nothing of the batch reached the database: the copy is not what the caller will compare.
        if (applied < 0) return ERR_CONTENT;
        batch.Clear();
        ++i;
        break;
      }
    }
    next = i;
  }
  if (refused > 0) QV_LOG_W("Skip %d refused rows for Tree(%s)", refused, remote.c_str());
  return ERR_OK;
}

std::vector<std::string> SyncTreeLayout(int sync_id, const std::string& first_uuid) {
  std::vector<std::string> layout = {first_uuid};
  static const char* const kColumns[] = {TableTree::COLUMN_UUID};
  Selection selection("%s = %d AND %s != ?", TableTree::COLUMN_SYNC_ID, sync_id,
                      TableTree::COLUMN_UUID);
  selection.Put(first_uuid);
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableTree::URI, kColumns, 1, &selection, TableTree::COLUMN_ID);
  while (cursor->MoveToNext()) layout.emplace_back(cursor->GetString(0));
  return layout;
}

bool InsertPlaceholderTrees(int sync_id, const std::vector<std::string>& uuids) {
  if (uuids.empty()) return true;
  OperationList batch;
  for (const std::string& uuid : uuids) {
    ContentValues* values =
        batch.NewInsert(TableTree::URI, OP_ON_CONFLICT_NONE)->GetContentValues();
    values->Put(TableTree::COLUMN_UUID, uuid);
    values->Put(TableTree::COLUMN_STATUS, TableTree::STATUS_VCLOCK);
    values->Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
    values->Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
  }
  int32_t applied = GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, batch);
  if (applied != static_cast<int32_t>(uuids.size())) {
    QV_LOG_E("Insert new uuids fail.");
    return false;
  }
  return true;
}

Mutex* SyncLayoutLock(int sync_id) {
  return &sync_layout_locks[static_cast<uint32_t>(sync_id) % kSyncLayoutLockStripes];
}

void AddFileStatIntoOpList(const Uri& uri, const FileStat& stat, OperationList* batch) {
  std::vector<StoredRow> stored;
  LookUpStoredRows(uri, {stat}, 0, 1, &stored);
  AppendUpsert(uri, stat, stored[0], batch);
}

}  // namespace qv
