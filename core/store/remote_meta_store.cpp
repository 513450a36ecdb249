/*
 * Merges a peer's file metadata into the local copy of that peer's tree. StoreRemoteMeta checks
 * the uuid, takes the tree's lock, then lines the peer's uuid list up with the local layout and
 * inserts a Tree row for each uuid reported as new. Only after that does it translate the stats
 * one at a time and turn them into inserts or guarded updates, which are applied in batches. Rows
 * written by earlier batches stay if a later one fails.
 */
#include "core/store/remote_meta_store.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/log.h"
#include "core/foundation/mutex.h"
#include "core/foundation/uuid.h"
#include "core/store/content_provider.h"
#include "core/store/content_resolver.h"
#include "core/store/content_values.h"
#include "core/store/cursor.h"
#include "core/store/operation_list.h"
#include "core/store/selection.h"
#include "core/store/table_file.h"
#include "core/store/table_tree.h"
#include "core/syncbase/file_stat.h"
#include "core/syncbase/vector_clock.h"

namespace qv {
namespace {

// Stores into one remote tree are serialised by one of these, chosen by the tree's uuid. A fixed
// set keeps memory bounded whatever uuids peers name; two trees sharing a stripe only wait for
// each other.
constexpr size_t kTreeLockStripes = 64;
Mutex tree_locks[kTreeLockStripes];

// The same uuid gives the same mutex throughout the process. A hash of 130, for example, picks
// stripe 130 % 64 = 2.
Mutex* TreeLock(const std::string& tree_uuid) {
  return &tree_locks[std::hash<std::string>()(tree_uuid) % kTreeLockStripes];
}

// The local layout: the remote tree, then the sync's other Tree rows in row order.
std::vector<std::string> LocalLayout(int sync_id, const std::string& remote_tree_uuid) {
  // The remote tree holds position 0 even when it has no Tree row yet. The query leaves its uuid
  // out so that it cannot appear a second time further down.
  std::vector<std::string> layout = {remote_tree_uuid};
  static const char* const kColumns[] = {TableTree::COLUMN_UUID};
  Selection selection("%s = %d AND %s != ?", TableTree::COLUMN_SYNC_ID, sync_id,
                      TableTree::COLUMN_UUID);
  selection.Put(remote_tree_uuid);
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableTree::URI, kColumns, 1, &selection, TableTree::COLUMN_ID);
  while (cursor->MoveToNext()) layout.emplace_back(cursor->GetString(0));
  return layout;
}

// All rows go in one batch, and any count other than the full one is an error, because the caller
// sizes the layout as if every new uuid had been stored.
err_t InsertPlaceholders(int sync_id, const std::vector<std::string>& uuids) {
  if (uuids.empty()) return ERR_OK;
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
    return ERR_CONTENT;
  }
  return ERR_OK;
}

}  // namespace

err_t StoreRemoteMeta(int sync_id, const char* remote_tree_uuid, const MsgRemoteMeta& meta) {
  // Building a std::string from a null pointer is undefined, so null becomes an empty string
  // before the check.
  const std::string remote = remote_tree_uuid != nullptr ? remote_tree_uuid : "";
  // The uuid names the tree's database file.
  if (!IsValidUuid(remote)) {
    QV_LOG_E("Invalid remote tree uuid(%.64s)", remote.c_str());
    return ERR_INVALID_UUID;
  }
  // Held until return, so the usn lookups and the batches that depend on them run under one lock.
  MutexAuto lock(TreeLock(remote));

  // Read before the placeholders are inserted; otherwise the new uuids would be in both known and
  // added and be counted twice in n.
  const std::vector<std::string> known = LocalLayout(sync_id, remote);
  const std::vector<std::string> peer_uuids(meta.uuids().begin(), meta.uuids().end());
  std::vector<int32_t> index_map;
  std::vector<std::string> added;
  if (err_t rc = BuildIndexMap(peer_uuids, known, &index_map, &added); rc != ERR_OK) return rc;
  if (err_t rc = InsertPlaceholders(sync_id, added); rc != ERR_OK) return rc;
  // With 3 known uuids and 2 added ones, n is 5.
  const int n = static_cast<int>(known.size() + added.size());

  const Uri target = TableFile::GenUri(remote);
  const std::string authority = TableFile::GenAuthority(remote);
  IContentResolver* resolver = GetContentResolver();
  OperationList batch;
  int refused = 0;
  const int count = meta.stats_size();
  for (int i = 0; i < count; ++i) {
    FileStat stat;
    if (FileStat::FromPeer(meta.stats(i), index_map, n, &stat) == ERR_OK) {
      AddFileStatIntoOpList(target, stat, &batch);
    } else {
      // A row that fails translation is counted and skipped; it does not stop the rest.
      ++refused;
    }
    const bool last = i == count - 1;
    // This test stands outside the branch above, so a refused last row still flushes what is
    // queued. A batch goes out once it exceeds the limit: a limit of 100 would flush at 101 steps.
    // The second condition avoids applying an empty batch.
    if ((batch.GetCount() > kRemoteMetaBatchSteps || last) && batch.GetCount() > 0) {
      int32_t applied = resolver->ApplyBatch(authority, batch);
      // A count that differs but is not negative is only logged, and the loop goes on with the
      // next rows.
      if (applied != batch.GetCount()) QV_LOG_E("Insert some rmeote file stat fail.");
      // Nothing of the batch reached the database: the copy is not what the caller will compare.
      if (applied < 0) return ERR_CONTENT;
      batch.Clear();
    }
  }
  if (refused > 0) QV_LOG_W("Skip %d refused rows for Tree(%s)", refused, remote.c_str());
  return ERR_OK;
}

void AddFileStatIntoOpList(const Uri& uri, const FileStat& stat, OperationList* batch) {
  // -1 means that no row has this path.
  int32_t id = -1;
  int64_t usn = 0;
  {
    static const char* const kColumns[] = {TableFile::COLUMN_ID, TableFile::COLUMN_USN};
    Selection selection("%s = ?", TableFile::COLUMN_PATH);
    selection.Put(stat.path);
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(uri, kColumns, 2, &selection, nullptr);
    if (cursor->MoveToNext()) {
      id = cursor->GetInt32(0);
      usn = cursor->GetInt64(1);
    }
  }
  ContentValues* values;
  if (id != -1) {
    // A peer's usn only grows: a stored row at least as new is kept.
    if (usn >= stat.usn) return;
    // The row is matched on the usn just read as well as its id, because the update runs later,
    // with the batch. With a stored usn of 7, an incoming 9 queues an update that applies only
    // while the row still has 7; an incoming 7 or 5 has already returned above.
    values = batch
                 ->NewUpdate(uri, "%s = %d AND %s = %lld", TableFile::COLUMN_ID, id,
                             TableFile::COLUMN_USN, static_cast<long long>(usn))
                 ->GetContentValues();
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
  // With fewer than two entries the column is left out, so an update keeps the value already
  // stored there.
  if (stat.vclock.size() >= 2) {
    const std::string blob = stat.vclock.RemoteBlob();
    values->Put(TableFile::COLUMN_REMOTE_VCLOCK, blob.data(), static_cast<int32_t>(blob.size()));
  }
}

}  // namespace qv
