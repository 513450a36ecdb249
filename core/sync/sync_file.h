// Per-path sync decisions that apply themselves: each SyncFile turns one decision (a sync mask)
// into row operations on the destination tree's File table and, as the condition of those
// operations, performs the matching disk step when the batch is applied. A failed disk step
// skips the row operation, so the row keeps its usn and vector and the next sync decides the path
// again.
//
// Terms: the destination is the tree that changes (its row is the "local" file stat), the source
// is the tree whose state is taken (the "remote" file stat, already in the destination's
// version-vector slot layout).
//
// Use:
//   std::unique_ptr<SyncFile> file = SyncFile::Create(local_uuid, remote_uuid, mask);
//   file->set_local_file_stat(destination_or_null);  // null for an insert
//   file->set_remote_file_stat(source);
//   file->set_local_tree_root(root);
//   file->set_uri(&file_uri);                         // TableFile::GenUri of the local tree
//   file->Handle(&list, mask & SYNC_FILE_DATA ? tmp_root : nullptr);
//   GetContentResolver()->ApplyBatch(TableFile::GenAuthority(local_uuid), list);
// An applied count below list.GetCount() means some step was skipped (logged where it failed);
// its row is decided again by the next sync. Downloads must lie beneath the tree root (the
// ".qvtm" folders do): every disk step resolves beneath the root and acts on the last component
// without following a link, and a row's path must pass IsAcceptablePeerPath.
//
// The concrete classes of the mask table live in sync_file_classes.h, the rename pair in
// sync_file_rename.h and the classes that write conflict copies in sync_file_conflict.h.
#ifndef QV_CORE_SYNC_SYNC_FILE_H_
#define QV_CORE_SYNC_SYNC_FILE_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "core/store/sqlite/content_operation.h"
#include "core/syncbase/vector_clock.h"

namespace qv {

class OperationList;
class RootedDir;
class Uri;
struct FileStat;

// Bits of a sync mask.
enum SyncFileMask : int {
  SYNC_FILE_SRC_NORMAL = 0x01,  // the source row exists and is not removed
  SYNC_FILE_SRC_DIR = 0x02,     // the source row exists and is a directory
  SYNC_FILE_DST_NORMAL = 0x04,  // the destination row exists and is not removed
  SYNC_FILE_DST_DIR = 0x08,     // the destination row exists and is a directory
  SYNC_FILE_UPDATE = 0x10,      // both rows exist, the source is newer
  SYNC_FILE_CONFLICT = 0x20,    // both rows exist, the vectors are concurrent
  SYNC_FILE_DATA = 0x40,        // content must travel
  // The whole value marks a rename pair (SyncFileRename); never the outcome of a decision.
  SYNC_FILE_RENAME = 0x30,
};

// The log name of a mask ("SYNC_FILE_FN_FR_UPDATE_META", ...), or null for a mask without a
// class (0x30 included).
const char* SyncMaskName(int mask);
// The same for decision log lines: a mask without a class logs "Invalid mask : %x" and gives "".
const char* SyncMaskLogName(int mask);

// Base of every decision.
//
// Ownership: the task that created the object owns it and keeps the two rows and the Uri alive
// until the batch holding its row operations has been applied and the object deleted. The row
// operations refer to the object as their condition without owning it.
//
// Thread contract: confined to the thread that runs its task; every disk step happens inside
// the batch's transaction on that thread.
class SyncFile : public OperationCondition {
 public:
  // A new object of the class the mask names, with only the mask set; null for a mask without a
  // class ("Invalid SyncMask(%x)" is logged). Callers pass their own tree's uuid first and the
  // peer tree's second: for 0x65 the content of the tree with the greater uuid keeps the path
  // (byte-wise order over the shorter length, then the shorter is the lesser; equal uuids make
  // the local one not the lesser), unless keeper says which side's content keeps it. A rename
  // pair is not made here (see SyncFileRename).
  enum Keeper { KEEPER_BY_UUID = 0, KEEPER_LOCAL = 1, KEEPER_REMOTE = 2 };
  static std::unique_ptr<SyncFile> Create(const std::string& local_tree_uuid,
                                          const std::string& remote_tree_uuid, int mask,
                                          Keeper keeper = KEEPER_BY_UUID);

  // True when the disk entry at absolute_path matches the row: a missing path for no row or a
  // removed row; otherwise the same type, and for a regular file the same mtime, length and mode
  // (attr). Logs why not.
  static bool IsFileStatConsistent(const std::string& absolute_path, const FileStat* row);
  // The same check on root-relative path, resolved beneath the root (a path that would lead out
  // of it fails as a failed stat). root_path is the absolute path used in log lines.
  static bool IsFileStatConsistent(RootedDir* root, const std::string& rel_path,
                                   const std::string& root_path, const FileStat* row);

  // Completes a mask from the rows: for a present source sets or clears SYNC_FILE_SRC_NORMAL
  // (not removed) and SYNC_FILE_SRC_DIR (not a file); for a present destination the same with
  // the DST bits. An absent side leaves its bits as they were.
  static void SetSyncFileMask(const FileStat* destination, const FileStat* source, int* mask);
  // The backup filters; tree_type is the destination tree's backup type (TableTree::BACKUP_*).
  // A backup destination keeps what its source removed (no SYNC_FILE_SRC_NORMAL), and a backup
  // source does not restore, from its destinations, a path removed in it (a destination row
  // without SYNC_FILE_DST_NORMAL).
  static bool IsBackupSrcRemove(const FileStat* destination, const FileStat* source, int mask,
                                int tree_type);
  // A backup destination never adds paths to its source: no destination row in a backup source.
  static bool IsBackupDstInsert(const FileStat* destination, const FileStat* source, int mask,
                                int tree_type);
  // Either filter.
  static bool IsBackupNotSync(const FileStat* destination, const FileStat* source, int mask,
                              int tree_type);

  explicit SyncFile(int mask) : mask_(mask) {}
  ~SyncFile() override;
  SyncFile(const SyncFile&) = delete;
  SyncFile& operator=(const SyncFile&) = delete;

  // Runs the disk step, and on success puts a fresh "usn" (GetUsn) into the operation's values
  // and answers true. Called by the batch right before the operation's statement.
  bool Evaluate(ContentOperation* operation) override;
  // Appends the row operation(s) to the list with this object as their (unowned) condition.
  // With tmp_root, the temp file path becomes tmp_root followed by the source row's path; null
  // when only metadata is applied.
  virtual void Handle(OperationList* list, const char* tmp_root) = 0;

  virtual void set_local_file_stat(const FileStat* stat) { local_file_stat_ = stat; }
  virtual void set_remote_file_stat(const FileStat* stat) { remote_file_stat_ = stat; }
  // The destination tree's absolute root, without a trailing "/" ("/" for the system root).
  virtual void set_local_tree_root(const std::string& root) { local_tree_root_ = root; }
  virtual void set_uri(const Uri* uri) { uri_ = uri; }
  // Absolute path of the content to move into place; it must lie beneath the local tree root.
  virtual void set_tmp_file_path(const std::string& path) { tmp_file_path_ = path; }
  // The run's open folders, borrowed: the tree root for the disk steps (instead of opening it
  // for each), and the download folder beneath it. tmp_ready: its files already carry the
  // source's mode and mtime, so moving one into place is the move alone.
  void set_open_folders(RootedDir* root, RootedDir* tmp, bool tmp_ready) {
    open_root_ = root;
    open_tmp_ = tmp;
    tmp_ready_ = tmp_ready;
  }

  const FileStat* local_file_stat() const { return local_file_stat_; }
  const FileStat* remote_file_stat() const { return remote_file_stat_; }
  const std::string& local_tree_root() const { return local_tree_root_; }
  const Uri* uri() const { return uri_; }
  int mask() const { return mask_; }
  const std::string& tmp_file_path() const { return tmp_file_path_; }
  // Whether the disk step failed because the file system refuses the name (IsNameRefusal) when
  // the content was moved into place or the folder made.
  bool name_refused() const { return name_refused_; }
  // Makes the disk step ahead of this object's own Evaluate, which then takes its outcome rather
  // than stepping again: another decision's operation whose row may change only once this step
  // was made (the deletion half of a move) runs it from its own Evaluate. True when it was made.
  bool DiskStepAhead(RootedDir* root);

  // Gives tmp_path the source's mode (masked to 0777) and mtime, then moves it onto dest_path
  // (both absolute, beneath the local tree root; a missing parent of the target is created).
  // The move never replaces an existing entry unless replace is set; then it replaces it in one
  // atomic step. True on success; failures are logged.
  bool RenameTempFile(const std::string& tmp_path, const std::string& dest_path,
                      const FileStat& source, bool replace = false);

 protected:
  // What Evaluate does before the usn stamp; true when the row operation may run. The base
  // class has no disk step.
  virtual bool DiskStep(RootedDir* root);

  // The tree-relative path this object works on: the destination row's, or the source row's
  // for an insert.
  const std::string& path() const;
  // The absolute form of a tree-relative path: the root followed by it.
  std::string AbsPath(const std::string& rel) const;
  // The root-relative form of an absolute path beneath the root; false when it is not beneath.
  bool RelPath(const std::string& abs, std::string* rel) const;
  // The tmp file path from tmp_root and the source path, when tmp_root is given.
  void SetTmpFromRoot(const char* tmp_root);

  // Disk steps shared by the classes, each logging its failure as the system does.
  // Source mtime, then mode; only on what the decision saw (MetaTargetUnchanged).
  bool SetRemoteMeta(RootedDir* root);
  bool CreateRemoteDirectory(RootedDir* root);  // an existing folder is success
  // Only an empty one; a missing one is success. With may_stay, a folder that cannot go because
  // it is a mount point (another disk, a bind mount), or holds one, stays: what was in it has
  // been removed already, and the row becomes this tree's own standing folder, as a scan that
  // found it would record it, so that the other trees get it back rather than ask again.
  bool DeleteLocalDirectory(RootedDir* root, bool may_stay = false);
  // Deletes the local file, but only when what is there still matches the destination row (a
  // file already gone counts as deleted): an edit since the decision keeps the file.
  // abs_in_log: the last log line names the absolute path rather than the tree-relative one.
  bool DeleteLocalFile(RootedDir* root, bool abs_in_log);
  // Moves the temp file onto the path (never replacing).
  bool MoveTempIntoPlace(RootedDir* root, bool replace = false);
  // True when the local file still matches the destination row or is gone.
  bool LocalFileUnchanged(RootedDir* root);
  // Before times and modes are set: with a normal file row, LocalFileUnchanged; without one, no
  // regular file may have appeared at the path.
  bool MetaTargetUnchanged(RootedDir* root);

 private:
  // Replaces the operation's values with the standing folder's, this tree's own (folder_stays_).
  void RecordFolderStays(ContentOperation* operation) const;

  const FileStat* local_file_stat_ = nullptr;
  const FileStat* remote_file_stat_ = nullptr;
  std::string local_tree_root_;
  const Uri* uri_ = nullptr;
  int mask_;
  std::string tmp_file_path_;
  RootedDir* open_root_ = nullptr;
  RootedDir* open_tmp_ = nullptr;
  bool tmp_ready_ = false;
  // Set by DeleteLocalDirectory when the folder stays: Evaluate records it as this tree's own.
  bool folder_stays_ = false;
  bool name_refused_ = false;
  // Set by DiskStepAhead: the outcome the next Evaluate takes.
  enum class Ahead { kNone, kMade, kFailed };
  Ahead ahead_ = Ahead::kNone;
};

// Row operation insert: INSERT OR IGNORE of the source row at its path.
class SyncFileInsert : public SyncFile {
 public:
  using SyncFile::SyncFile;
  void Handle(OperationList* list, const char* tmp_root) override;
};

// Row operation update: the source row's columns and the merged vector, guarded by the
// destination row's id and the usn it was read with.
class SyncFileUpdate : public SyncFile {
 public:
  using SyncFile::SyncFile;
  void Handle(OperationList* list, const char* tmp_root) override;
};

// Row operation clock merge: only the merged vector, guarded as above; the destination keeps its
// content, and its vector, now newer than the source's, carries it to the source's tree later.
class SyncFileUpdateVclock : public SyncFile {
 public:
  using SyncFile::SyncFile;
  void Handle(OperationList* list, const char* tmp_root) override;
};

// Helpers for row values the classes share.
namespace sync_file_values {
// "local_vclock" = slot 0 and, for more than one slot, "remote_vclock" = slots 1..n-1.
void PutVclock(ContentValues* values, const VectorClock& vclock);
// "type", "status", "mtime", "length", "sha1", "unix_attr", "win_attr", "android_attr".
void PutContentColumns(ContentValues* values, const FileStat& row);
// A copy of the source's vector merged with the destination's.
VectorClock MergedVclock(const FileStat& source, const FileStat& destination);
}  // namespace sync_file_values

}  // namespace qv

#endif  // QV_CORE_SYNC_SYNC_FILE_H_
