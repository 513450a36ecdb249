#include "core/sync/read_fs_task.h"

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/foundation/os/sha1.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_manager.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/disk_identity.h"
#include "core/sync/tree_change_observer.h"
#include "core/sync/tree_folder.h"
#include "core/sync/tree_mounts.h"
#include "core/syncbase/path_rules.h"
#include "core/syncbase/usn.h"
#include "core/syncbase/vector_clock.h"

namespace qv {
namespace {

// Bits of the change set of an update.
constexpr int kChangeType = 0x01;
constexpr int kChangeStatus = 0x02;
constexpr int kChangeMtime = 0x04;
constexpr int kChangeLength = 0x08;
constexpr int kChangeSha1 = 0x10;
constexpr int kChangeUnixAttr = 0x20;

constexpr int32_t kPermissionBits = 0xfff;

// The columns of an inserted row, the usn stamped at write time included.
constexpr int kInsertColumns = 12;

std::string RootForm(const std::string& root) { return root == "/" ? std::string() : root; }

std::function<void(const std::string&)>& FolderHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// What a row takes of the entry the walk found and its content's SHA-1.
void PutEntryColumns(const FileStat& entry, const std::string& sha1, ContentValues* values) {
  values->Put(TableFile::COLUMN_TYPE, entry.type);
  values->Put(TableFile::COLUMN_STATUS, entry.status);
  values->Put(TableFile::COLUMN_MTIME, entry.mtime);
  values->Put(TableFile::COLUMN_LENGTH, entry.length);
  values->Put(TableFile::COLUMN_SHA1, sha1);
  values->Put(TableFile::COLUMN_UNIX_ATTR, entry.unix_attr);
}

// Whether a mount of its own begins at a folder: where the kernel gives mount ids on both sides,
// where the id changes (a bind mount of a folder of the same disk keeps the device number);
// without them, where the device number changes.
bool MountBegins(uint64_t id, uint64_t dev, uint64_t parent_id, uint64_t parent_dev) {
  return id != 0 && parent_id != 0 ? id != parent_id : dev != parent_dev;
}

void PutNullRemoteVclock(ContentValues* values) {
  values->Put(TableFile::COLUMN_REMOTE_VCLOCK, static_cast<const char*>(nullptr));
}

}  // namespace

ReadFsTask::ReadFsTask(const std::string& tree_uuid, const std::string& root, int type)
    : tree_uuid_(tree_uuid),
      authority_(TableFile::GenAuthority(tree_uuid)),
      root_(RootForm(root)),
      uri_(TableFile::GenUri(tree_uuid)),
      type_(type) {}

ReadFsTask::~ReadFsTask() = default;

bool ReadFsTask::Evaluate(ContentOperation* operation) {
  operation->GetContentValues()->Put(TableFile::COLUMN_USN, GetUsn());
  return true;
}

int ReadFsTask::GetType(const Tree& tree) {
  if (tree.type() == TableTree::BACKUP_DST) return TYPE_BACKUP_DST;
  // A missing sync is logged by the model.
  int32_t perm = Sync::GetSyncPermByIdWhereStatusNormal(tree.sync_id());
  if (perm == -1) return -1;
  return perm == TableSync::PERM_RDONLY ? TYPE_RDONLY : TYPE_NORMAL;
}

void ReadFsTask::PutUpdateVersion(const FileStat& row, ContentValues* values) const {
  if (type_ == TYPE_NORMAL) {
    // A stored counter may already be the largest value: it stays there rather than wrap.
    values->Put(TableFile::COLUMN_LOCAL_VCLOCK, SaturatingInc(row.local_vclock));
    return;
  }
  // An edit in a tree that only receives never outranks the other trees' versions.
  values->Put(TableFile::COLUMN_LOCAL_VCLOCK, int32_t{0});
  PutNullRemoteVclock(values);
}

void ReadFsTask::AddInsertFileOp(const FileStat& entry) {
  if (type_ == TYPE_RDONLY) return;
  std::string sha1;
  if (entry.type == OS_FILE_TYPE_FILE) {
    const std::string absolute = root_ + entry.path;
    if (err_t rc = FileSha1(absolute, &sha1); rc != ERR_OK) {
      QV_LOG_E("FileSha1(%s) fail : %s", absolute.c_str(), quorvel_strerror(rc));
      NoteHashRefused(absolute);
      return;
    }
  }
  VectorClock version;
  const VectorClock* known = type_ == TYPE_NORMAL && entry.type == OS_FILE_TYPE_FILE &&
                                     !known_versions_.empty() &&
                                     FindKnownVersion(entry, sha1, &version)
                                 ? &version
                                 : nullptr;
  QV_LOG_I("Insert File(%s)%s", entry.path.c_str(), known != nullptr ? ": a version known" : "");
  InsertOperation* op = NewRowInsert(entry, sha1);
  ContentValues* values = op->GetContentValues();
  if (known != nullptr) {
    PutJoinVersion(known, values);
  } else if (type_ == TYPE_NORMAL) {
    values->Put(TableFile::COLUMN_LOCAL_VCLOCK, int32_t{1});
  } else {
    values->Put(TableFile::COLUMN_LOCAL_VCLOCK, int32_t{0});
    PutNullRemoteVclock(values);
  }
}

InsertOperation* ReadFsTask::NewRowInsert(const FileStat& entry, const std::string& sha1) {
  InsertOperation* op = batch_.NewInsert(uri_, OP_ON_CONFLICT_IGNORE);
  ContentValues* values = op->GetContentValues();
  // The sha1 and the path are the row's only copies: one block of just their size.
  values->Reserve(kInsertColumns, sha1.size() + 1 + entry.path.size() + 1);
  PutEntryColumns(entry, sha1, values);
  values->Put(TableFile::COLUMN_WIN_ATTR, entry.win_attr);
  values->Put(TableFile::COLUMN_ANDROID_ATTR, entry.android_attr);
  values->Put(TableFile::COLUMN_PATH, entry.path);
  op->SetCondition(this, false);
  return op;
}

void ReadFsTask::AddUpdateFileOp(const FileStat& entry, const FileStat& row) {
  int changes = 0;
  if (entry.type != row.type) changes |= kChangeType;
  if (entry.status != row.status) changes |= kChangeStatus;
  std::string sha1;
  if (entry.type == OS_FILE_TYPE_FILE) {
    if (entry.mtime != row.mtime) changes |= kChangeMtime;
    if (entry.length != row.length) changes |= kChangeLength;
    if ((entry.unix_attr & kPermissionBits) != (row.unix_attr & kPermissionBits)) {
      changes |= kChangeUnixAttr;
    }
    const bool row_is_normal_file =
        row.type == OS_FILE_TYPE_FILE && row.status == TableFile::STATUS_NORMAL;
    // Same kind, status, mtime and length: the content is taken as unchanged, unread.
    if (!row_is_normal_file || (changes & (kChangeMtime | kChangeLength)) != 0) {
      if (err_t rc = FileSha1(root_ + entry.path, &sha1); rc != ERR_OK) {
        QV_LOG_E("Caculate file sha1 fail : %s", quorvel_strerror(rc));
        NoteHashRefused(root_ + entry.path);
        error_ = ERR_GENERAL;
        return;
      }
      if (!row_is_normal_file || row.sha1 != sha1) changes |= kChangeSha1;
    }
  }
  if (changes == 0) return;

  QV_LOG_I("Update File(%s)", row.path.c_str());
  UpdateOperation* op = NewRowUpdate(row);
  ContentValues* values = op->GetContentValues();
  if (type_ != TYPE_RDONLY) {
    if (changes & kChangeType) values->Put(TableFile::COLUMN_TYPE, entry.type);
    if (changes & kChangeStatus) values->Put(TableFile::COLUMN_STATUS, entry.status);
    if (changes & kChangeMtime) values->Put(TableFile::COLUMN_MTIME, entry.mtime);
    if (changes & kChangeLength) values->Put(TableFile::COLUMN_LENGTH, entry.length);
    if (changes & kChangeSha1) values->Put(TableFile::COLUMN_SHA1, sha1);
    if (changes & kChangeUnixAttr) values->Put(TableFile::COLUMN_UNIX_ATTR, entry.unix_attr);
  }
  PutUpdateVersion(row, values);
  op->SetCondition(this, false);
}

void ReadFsTask::NoteHashRefused(const std::string& path) {
  // Only after a failure: a file read without trouble costs no second look.
  if (AccessRefused(path, R_OK, false)) hash_refused_ = true;
}

UpdateOperation* ReadFsTask::NewRowUpdate(const FileStat& row) {
  return batch_.NewUpdate(uri_, "%s = %d AND %s = %lld", TableFile::COLUMN_ID, row.id,
                          TableFile::COLUMN_USN, static_cast<long long>(row.usn));
}

void ReadFsTask::AddRemoveFileOp(const FileStat& row) {
  if (row.status == TableFile::STATUS_REMOVE) return;
  QV_LOG_I("Remove File(%s)", row.path.c_str());
  UpdateOperation* op = NewRowUpdate(row);
  ContentValues* values = op->GetContentValues();
  values->Put(TableFile::COLUMN_STATUS, TableFile::STATUS_REMOVE);
  PutUpdateVersion(row, values);
  op->SetCondition(this, false);
}

void ReadFsTask::PutJoinVersion(const VectorClock* known, ContentValues* values) const {
  if (known == nullptr) {
    values->Put(TableFile::COLUMN_LOCAL_VCLOCK, int32_t{1});
    PutNullRemoteVclock(values);
    return;
  }
  values->Put(TableFile::COLUMN_LOCAL_VCLOCK, known->at(0));
  const std::string blob = known->RemoteBlob();
  if (blob.empty()) {
    PutNullRemoteVclock(values);
  } else {
    values->Put(TableFile::COLUMN_REMOTE_VCLOCK, blob.data(), static_cast<int32_t>(blob.size()));
  }
}

void ReadFsTask::AddJoinFileOp(const FileStat& entry, const FileStat& row) {
  if (type_ != TYPE_NORMAL) {
    AddUpdateFileOp(entry, row);
    return;
  }
  const bool row_is_normal = row.status == TableFile::STATUS_NORMAL;
  const bool same_kind = row_is_normal && row.type == entry.type;
  if (same_kind && entry.type == OS_FILE_TYPE_DIR) return;
  std::string sha1;
  if (entry.type == OS_FILE_TYPE_FILE) {
    const bool attr_differs =
        (entry.unix_attr & kPermissionBits) != (row.unix_attr & kPermissionBits);
    if (same_kind && entry.mtime == row.mtime && entry.length == row.length && !attr_differs) {
      return;
    }
    if (same_kind && entry.mtime == row.mtime && entry.length == row.length) {
      sha1 = row.sha1;
    } else if (err_t rc = FileSha1(root_ + entry.path, &sha1); rc != ERR_OK) {
      QV_LOG_E("Caculate file sha1 fail : %s", quorvel_strerror(rc));
      NoteHashRefused(root_ + entry.path);
      error_ = ERR_GENERAL;
      return;
    }
    if (same_kind && sha1 == row.sha1) {
      // The row's own file, copied or restored with another time or mode: nothing changed.
      UpdateOperation* op = NewRowUpdate(row);
      ContentValues* values = op->GetContentValues();
      values->Put(TableFile::COLUMN_MTIME, entry.mtime);
      values->Put(TableFile::COLUMN_UNIX_ATTR, entry.unix_attr);
      op->SetCondition(this, false);
      return;
    }
  }
  VectorClock version;
  const VectorClock* known = entry.type == OS_FILE_TYPE_FILE && !known_versions_.empty() &&
                                     FindKnownVersion(entry, sha1, &version)
                                 ? &version
                                 : nullptr;
  QV_LOG_I("Join File(%s)%s", entry.path.c_str(), known != nullptr ? ": a version known" : "");
  UpdateOperation* op = NewRowUpdate(row);
  ContentValues* values = op->GetContentValues();
  PutEntryColumns(entry, sha1, values);
  PutJoinVersion(known, values);
  op->SetCondition(this, false);
}

void ReadFsTask::AddForgetFileOp(const FileStat& row) {
  if (row.status == TableFile::STATUS_REMOVE) return;
  QV_LOG_I("Forget File(%s)", row.path.c_str());
  // A delete carries no values for the usn stamp: the id and the usn read are its guard.
  (void)batch_.NewDelete(uri_, "%s = %d AND %s = %lld", TableFile::COLUMN_ID, row.id,
                         TableFile::COLUMN_USN, static_cast<long long>(row.usn));
}

void ReadFsTask::AddMountJoinFileOp(const FileStat& entry, const FileStat* row) {
  if (type_ != TYPE_NORMAL) {
    if (row != nullptr) {
      AddUpdateFileOp(entry, *row);
    } else {
      AddInsertFileOp(entry);
    }
    return;
  }
  const bool row_live = row != nullptr && row->status == TableFile::STATUS_NORMAL;
  const bool same_kind = row_live && row->type == entry.type;
  if (same_kind && entry.type == OS_FILE_TYPE_DIR) return;
  std::string sha1;
  if (entry.type == OS_FILE_TYPE_FILE) {
    const bool attr_differs =
        same_kind && (entry.unix_attr & kPermissionBits) != (row->unix_attr & kPermissionBits);
    const bool looks_same = same_kind && entry.mtime == row->mtime && entry.length == row->length;
    if (looks_same && !attr_differs) return;
    if (looks_same) {
      sha1 = row->sha1;
    } else if (err_t rc = FileSha1(root_ + entry.path, &sha1); rc != ERR_OK) {
      QV_LOG_E("FileSha1(%s) fail : %s", (root_ + entry.path).c_str(), quorvel_strerror(rc));
      NoteHashRefused(root_ + entry.path);
      // Over a row the join is not whole without it, and is made again by the next scan.
      if (row != nullptr) error_ = ERR_GENERAL;
      return;
    }
    if (same_kind && sha1 == row->sha1) {
      // The row's own file, copied onto the disk with another time or mode: nothing changed.
      UpdateOperation* op = NewRowUpdate(*row);
      ContentValues* values = op->GetContentValues();
      values->Put(TableFile::COLUMN_MTIME, entry.mtime);
      values->Put(TableFile::COLUMN_UNIX_ATTR, entry.unix_attr);
      op->SetCondition(this, false);
      return;
    }
  }
  // What the other trees hold at the path, as this device last saw them.
  static const std::vector<OtherRow> kNone;
  auto found = mount_join_rows_.find(entry.path);
  const std::vector<OtherRow>& others = found != mount_join_rows_.end() ? found->second : kNone;
  int32_t own_known = 0;  // the highest counter of this tree any of them knows
  VectorClock held;       // the versions of this content they hold live
  bool held_live = false;
  for (const OtherRow& other : others) {
    own_known = std::max(own_known, other.vclock.at(0));
    if (other.live_file && !sha1.empty() && other.sha1 == sha1 && other.length == entry.length) {
      held.Merge(other.vclock);
      held_live = true;
    }
  }
  // A deletion made after that version (another device's rows are ahead of this one's) would
  // take the disk's file if the file took the version.
  bool deleted_since = false;
  for (const OtherRow& other : others) {
    deleted_since = deleted_since || (held_live && other.removed &&
                                      other.vclock.Compare(held) == VectorClock::GREATER);
  }
  const bool equal = held_live && !deleted_since && (row == nullptr || row_live);
  VectorClock version;
  const char* how;
  if (equal) {
    version = held;
    // This tree's own counter never goes back: what it sent before stays below this version.
    if (row != nullptr) version.Merge(VectorClock(std::vector<int32_t>{row->local_vclock}));
    how = "the version another device holds";
  } else if (row != nullptr) {
    how = "this device's edit";
  } else {
    // On top of the deletions of it, and of the versions of its content, that the others hold:
    // the file is sent again rather than deleted. Content they hold live that differs is
    // concurrent with it, and kept beside it.
    bool on_top = false;
    for (const OtherRow& other : others) {
      if (!other.removed && !(other.live_file && other.sha1 == sha1)) continue;
      version.Merge(other.vclock);
      on_top = true;
    }
    version.Merge(VectorClock(std::vector<int32_t>{own_known}));
    version.Increment(0);
    how = on_top ? "this device's, on top of a deletion" : "new";
  }
  QV_LOG_I("Join File(%s): %s", entry.path.c_str(), how);
  ContentValues* values;
  if (row == nullptr) {
    values = NewRowInsert(entry, sha1)->GetContentValues();
  } else {
    UpdateOperation* op = NewRowUpdate(*row);
    op->SetCondition(this, false);
    values = op->GetContentValues();
    PutEntryColumns(entry, sha1, values);
  }
  if (row != nullptr && !equal) {
    // On top of the row's version, its remote part kept; above what the others know of this tree
    // too, should the row have lost a counter it once had.
    values->Put(TableFile::COLUMN_LOCAL_VCLOCK,
                SaturatingInc(std::max(row->local_vclock, own_known)));
  } else {
    PutJoinVersion(&version, values);
  }
}

void ReadFsTask::ApplyBatchTail() {
  const int count = batch_.GetCount();
  steps_not_recorded_ = 0;
  if (count == 0) {
    store_fault_ = GetContentResolver()->GetStoreFault(authority_, &store_path_);
    return;
  }
  const int32_t total = GetContentResolver()->ApplyBatch(authority_, batch_);
  // The total counts an ignored insert as applied; each step knows better.
  int took_effect = 0;
  for (int i = 0; i < count; ++i) {
    if (batch_.GetAt(i)->GetAppliedRows() > 0) ++took_effect;
  }
  store_fault_ = GetContentResolver()->GetStoreFault(authority_, &store_path_);
  if (total < 0 || took_effect != count) {
    error_ = ERR_GENERAL;
    if (store_fault_ == STORE_FAULT_NONE) {
      QV_LOG_W("Tree(%s) wrote %d of %d file rows", tree_uuid_.c_str(), took_effect, count);
    } else {
      // The database said once what is wrong with it; this says what it cost.
      steps_not_recorded_ = count - took_effect;
      QV_LOG_W("Tree(%s) wrote %d of %d file rows : database %s", tree_uuid_.c_str(), took_effect,
               count, StoreFaultText(store_fault_));
    }
  }
  batch_.Clear();
}

void ReadFsTask::LoadKnownVersions(bool own_rows) {
  known_versions_.clear();
  if (type_ != TYPE_NORMAL) return;
  ReadOtherTreesRows(true, nullptr, [this](ICursor2* cursor, VectorClock version) {
    const char* path = cursor->GetString(0);
    const char* sha1 = cursor->GetString(1);
    if (path == nullptr || sha1 == nullptr || *sha1 == '\0') return;
    known_versions_[path].push_back(
        {sha1, cursor->GetInt64(2), cursor->GetInt64(5), std::move(version)});
  });
  if (own_rows) {
    // Stored in this tree's own layout already.
    static const char* const kColumns[] = {
        TableFile::COLUMN_PATH,         TableFile::COLUMN_SHA1,          TableFile::COLUMN_LENGTH,
        TableFile::COLUMN_LOCAL_VCLOCK, TableFile::COLUMN_REMOTE_VCLOCK, TableFile::COLUMN_MTIME};
    Selection selection("%s = %d AND %s = %d", TableFile::COLUMN_TYPE, OS_FILE_TYPE_FILE,
                        TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(uri_, kColumns, 6, &selection, nullptr);
    while (cursor->MoveToNext()) {
      const char* path = cursor->GetString(0);
      const char* sha1 = cursor->GetString(1);
      if (path == nullptr || sha1 == nullptr || *sha1 == '\0') continue;
      known_versions_[path].push_back(
          {sha1, cursor->GetInt64(2), cursor->GetInt64(5),
           VectorClock(cursor->GetInt32(3), cursor->GetBlobBase(4), cursor->GetBlobSize(4))});
    }
    return;
  }
  if (!known_versions_.empty()) {
    QV_LOG_I("Tree(%s) is scanned for the first time: %zu paths of its sync known",
             tree_uuid_.c_str(), known_versions_.size());
  }
}

void ReadFsTask::LoadMountJoinVersions(const std::vector<std::string>& folders) {
  mount_join_rows_.clear();
  if (type_ != TYPE_NORMAL || folders.empty()) return;
  ReadOtherTreesRows(false, &folders, [this](ICursor2* cursor, VectorClock version) {
    const char* path = cursor->GetString(0);
    if (path == nullptr) return;
    const char* sha1 = cursor->GetString(1);
    const bool removed = cursor->GetInt32(7) == TableFile::STATUS_REMOVE;
    const bool live_file =
        !removed && cursor->GetInt32(6) == OS_FILE_TYPE_FILE && sha1 != nullptr && *sha1 != '\0';
    mount_join_rows_[path].push_back(
        {live_file, removed, live_file ? sha1 : "", cursor->GetInt64(2), std::move(version)});
  });
}

void ReadFsTask::ReadOtherTreesRows(
    bool live_files, const std::vector<std::string>* below,
    const std::function<void(ICursor2* cursor, VectorClock version)>& take) const {
  std::unique_ptr<Tree> tree = Tree::GetByUuid(tree_uuid_);
  if (!tree) return;
  struct Row {
    std::string uuid;
    int32_t status;
  };
  std::vector<Row> trees;
  {
    static const char* const kColumns[] = {TableTree::COLUMN_UUID, TableTree::COLUMN_STATUS};
    Selection selection("%s = %d", TableTree::COLUMN_SYNC_ID, tree->sync_id());
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->sQuery(TableTree::URI, kColumns, 2, &selection, TableTree::COLUMN_ID);
    while (cursor->MoveToNext()) {
      const char* uuid = cursor->GetString(0);
      trees.push_back({uuid != nullptr ? uuid : "", cursor->GetInt32(1)});
    }
  }
  // This tree's layout: itself, then the sync's other trees in row order; a stored row of tree t
  // has t in slot 0, then the others without t in the same order.
  // A sync may name thousands of trees (an offer taken up): each slot is looked up, not searched
  // for, or every other tree's map would cost the square of their number.
  std::unordered_map<std::string, int32_t> slots;
  slots.emplace(tree_uuid_, 0);
  for (const Row& row : trees) {
    slots.emplace(row.uuid, static_cast<int32_t>(slots.size()));
  }
  auto slot_of = [&slots](const std::string& uuid) {
    auto it = slots.find(uuid);
    return it != slots.end() ? it->second : int32_t{-1};
  };
  const int n = static_cast<int>(slots.size());
  // Paths below the folders, as byte prefixes: neither a folder's name nor its case is SQL.
  std::string where;
  if (live_files) {
    StringFormat(&where, "%s = %d AND %s = %d", TableFile::COLUMN_TYPE, OS_FILE_TYPE_FILE,
                 TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
  }
  if (below != nullptr && !below->empty()) {
    if (!where.empty()) where += " AND ";
    where += "(";
    for (size_t i = 0; i < below->size(); ++i) {
      if (i > 0) where += " OR ";
      where += Selection::PrefixCondition(TableFile::COLUMN_PATH);
    }
    where += ")";
  }
  for (const Row& other : trees) {
    if (other.uuid == tree_uuid_ || other.status != TableTree::STATUS_NORMAL) continue;
    // Another device's folder without a database holds no row, and a read would make its file:
    // each folder of an offer just taken up, thousands of them in turn while no other tree of
    // this device is scanned.
    if (!GetContentResolver()->HasDatabase(TableFile::GenAuthority(other.uuid))) continue;
    std::vector<int32_t> map = {slot_of(other.uuid)};
    for (const Row& row : trees) {
      if (row.uuid != other.uuid) map.push_back(slot_of(row.uuid));
    }
    static const char* const kColumns[] = {
        TableFile::COLUMN_PATH,         TableFile::COLUMN_SHA1,          TableFile::COLUMN_LENGTH,
        TableFile::COLUMN_LOCAL_VCLOCK, TableFile::COLUMN_REMOTE_VCLOCK, TableFile::COLUMN_MTIME,
        TableFile::COLUMN_TYPE,         TableFile::COLUMN_STATUS};
    Selection selection;
    if (!where.empty()) selection = Selection("%s", where.c_str());
    if (below != nullptr) {
      for (const std::string& folder : *below) selection.PutPrefix(folder + "/");
    }
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
        TableFile::GenUri(other.uuid), kColumns, 8, &selection, nullptr);
    while (cursor->MoveToNext()) {
      take(cursor.get(), VectorClock(cursor->GetInt32(3), cursor->GetBlobBase(4),
                                     cursor->GetBlobSize(4), map, n));
    }
  }
}

bool ReadFsTask::FindKnownVersion(const FileStat& entry, const std::string& sha1,
                                  VectorClock* version) const {
  auto it = known_versions_.find(entry.path);
  if (it == known_versions_.end() || sha1.empty()) return false;
  bool equal = false;
  for (const KnownVersion& known : it->second) {
    if (known.sha1 != sha1 || known.length != entry.length) continue;
    version->Merge(known.vclock);
    equal = true;
  }
  if (equal) return true;
  // Other content: an edit made here after the versions this device saw, or content older than
  // them (a folder put back from an old copy), which must not outrank them.
  for (const KnownVersion& known : it->second) {
    if (entry.mtime <= known.mtime) return false;
  }
  for (const KnownVersion& known : it->second) version->Merge(known.vclock);
  version->Increment(0);
  return true;
}

bool ReadFsTask::StoreDamaged(int32_t tree_id) const {
  std::string path;
  if (GetContentResolver()->GetStoreFault(authority_, &path) != STORE_FAULT_DAMAGED) return false;
  ITreeManager* manager = GetTreeManager();
  TreeStatus known;
  // Said once per tree; every later scan is refused as quietly.
  if (manager->QueryTreeStatus(tree_id, &known) != ERR_DATABASE_DAMAGED) {
    QV_LOG_E("Tree(%s) is not scanned: its database %s is damaged", tree_uuid_.c_str(),
             path.c_str());
    manager->SetTreeStoreFault(tree_id, STORE_FAULT_DAMAGED, path);
  }
  return true;
}

void ReadFsTask::ReportStoreState(int32_t tree_id, bool full_scan) const {
  ITreeManager* manager = GetTreeManager();
  manager->SetTreeStoreFault(tree_id, store_fault_, store_path_);
  if (full_scan) {
    manager->SetFilesNotRecorded(tree_id, steps_not_recorded_);
  } else if (steps_not_recorded_ > 0) {
    manager->SetFilesNotRecorded(tree_id,
                                 manager->GetFilesNotRecorded(tree_id) + steps_not_recorded_);
  }
}

// FsVisitor

FsVisitor::FsVisitor(const std::string& root, int tree_id)
    : visit_root_(RootForm(root)), visit_tree_id_(tree_id) {}

FsVisitor::~FsVisitor() = default;

int FsVisitor::Visit(const OsFileStat& stat) {
  if (IsAborted() || AbortHasFsTreeDelete(visit_tree_id_)) {
    stopped_ = true;
    return -1;
  }
  QV_LOG_I("Visit file (%s)", stat.path.c_str());
  // What the sync will write into or read from, looked at while the walk is here. A folder on a
  // file system mounted read-only (another disk, or a bind mount, inside the tree) takes nothing
  // whatever its mode: each folder is looked at until one such is found. For the rights, a folder
  // whose mode lets everyone write, or a file whose mode lets everyone read, needs no look.
  if (stat.type == OS_FILE_TYPE_DIR) {
    if (!read_only_folder_ && OnReadOnlyMount(stat.path)) {
      QV_LOG_I("Cannot write (%s), a read-only file system: nothing is fetched into it",
               stat.path.c_str());
      read_only_folder_ = true;
    } else if (!unwritable_folder_ && (stat.unix_attr & 0222) != 0222 &&
               AccessRefused(stat.path, W_OK, false)) {
      QV_LOG_I("Cannot write (%s): nothing is fetched into it", stat.path.c_str());
      unwritable_folder_ = true;
    }
  } else if ((stat.unix_attr & 0444) != 0444 && AccessRefused(stat.path, R_OK, false)) {
    QV_LOG_I("Cannot read (%s): it is not sent", stat.path.c_str());
    unreadable_file_ = true;
  }
  if (stat.type == OS_FILE_TYPE_DIR && stat.dev != 0 && !folders_above_.empty()) NoteFolder(stat);
  entries_.push_back(std::make_unique<FileStat>(stat, visit_root_));
  if (stat.type == OS_FILE_TYPE_DIR && FolderHook()) FolderHook()(stat.path);
  return 0;
}

void FsVisitor::SeedMounts(const std::string& root, uint64_t dev) {
  const std::string form = root == "/" ? std::string() : root;
  folders_above_.assign(1, {form, dev, MountIdOf(form)});
  mounts_found_.clear();
  mounts_entered_.clear();
  mounts_held_ = 0;
  mounts_went_.clear();
}

void FsVisitor::NoteFolder(const OsFileStat& stat) {
  // The walk goes down before it goes on: the folders above an entry are those of the stack
  // whose path leads to it. The root (kept as "" for the system root) leads to every entry.
  while (folders_above_.size() > 1) {
    const std::string& above = folders_above_.back().path;
    if (stat.path.compare(0, above.size(), above) == 0 && stat.path.size() > above.size() &&
        stat.path[above.size()] == '/') {
      break;
    }
    folders_above_.pop_back();
  }
  const FolderAbove& parent = folders_above_.back();
  const uint64_t mount_id = MountIdOf(stat.path);
  if (MountBegins(mount_id, stat.dev, parent.mount_id, parent.dev)) NoteMount(stat.path, mount_id);
  folders_above_.push_back({stat.path, stat.dev, mount_id});
}

void FsVisitor::NoteMount(const std::string& path, uint64_t mount_id) {
  QV_LOG_I("Another file system at (%s)", path.c_str());
  TreeMount found;
  MountEntered entered{UniqueFd(), mount_id, false};
  if (mounts_held_ < kHeldMounts) {
    entered.held.reset(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (entered.held) ++mounts_held_;
  }
  uint64_t held_id = 0;
  const bool read = entered.held ? ReadDiskIdOf(entered.held.get(), &found, &held_id)
                                 : ReadDiskId(path, &found, &held_id);
  // Gone between the two looks: what the walk reads there is not that disk.
  if (!read || held_id != mount_id) entered.went = true;
  found.path = path.substr(visit_root_.size());
  mounts_found_.push_back(std::move(found));
  mounts_entered_.push_back(std::move(entered));
}

void FsVisitor::LookAgainAtMounts() {
  for (size_t i = 0; i < mounts_found_.size(); ++i) {
    const TreeMount& found = mounts_found_[i];
    MountEntered& entered = mounts_entered_[i];
    bool went = entered.went;
    if (!went) {
      // A mount held cannot give its id to another: the same id is the same mount. One not held,
      // or without ids, is looked at for its disk too.
      const std::string path = visit_root_ + found.path;
      went = MountIdOf(path) != entered.mount_id;
      DiskId now;
      if (!went && (!entered.held || entered.mount_id == 0)) {
        went = !ReadDiskId(path, &now) || !found.SameDisk(now);
      }
    }
    entered.held.reset();
    if (!went) continue;
    QV_LOG_W("The disk at (%s%s) went while the scan read it: nothing it lacked is taken as gone",
             visit_root_.c_str(), found.path.c_str());
    mounts_went_.insert(found.path);
  }
  mounts_held_ = 0;
}

bool FsVisitor::BeginsAMountNow(const std::string& path) const {
  const std::string abs = visit_root_ + path;
  const size_t slash = abs.rfind('/');
  const std::string parent = slash == 0 || slash == std::string::npos ? "/" : abs.substr(0, slash);
  uint64_t dev = 0, parent_dev = 0;
  const uint64_t id = MountIdOf(abs, &dev);
  const uint64_t parent_id = MountIdOf(parent, &parent_dev);
  return dev != 0 && parent_dev != 0 && MountBegins(id, dev, parent_id, parent_dev);
}

void FsVisitor::SetFolderHookForTest(std::function<void(const std::string&)> hook) {
  FolderHook() = std::move(hook);
}

bool FsVisitor::IsIgnored(const std::string& path) {
  // What a move across mounts left when its process died goes as the walk passes it.
  (void)RemoveLeftMoveCopy(path);
  return IsIgnoreDir(path) || IsIgnoreFile(path);
}

void FsVisitor::Unreadable(const std::string& path) {
  QV_LOG_W("Cannot read (%s): its rows stay as they are", path.c_str());
  if (path.compare(0, visit_root_.size(), visit_root_) != 0) return;
  unread_.insert(path.substr(visit_root_.size()));
  // A folder that went while the walk ran (a transfer's temporary one, say) was not refused.
  struct stat st;
  if (!IsIgnored(path) && lstat(path.c_str(), &st) == 0) refused_ = true;
}

bool FsVisitor::IsUnread(const std::string& path) const {
  if (unread_.empty()) return false;
  // The path itself, then each folder above it.
  for (size_t end = path.size(); end > 0 && end != std::string::npos;
       end = path.rfind('/', end - 1)) {
    if (unread_.count(path.substr(0, end)) != 0) return true;
  }
  return false;
}

}  // namespace qv
