// The row logic shared by full refreshes and rescans of reported paths: a disk entry becomes the
// insert, update or remove step of a local tree's File table, and the collected steps are written
// in one transaction, each stamped with a fresh usn as it is written.
#ifndef QV_CORE_SYNC_READ_FS_TASK_H_
#define QV_CORE_SYNC_READ_FS_TASK_H_

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/unique_fd.h"
#include "core/foundation/os/os_fs_traverser.h"
#include "core/store/models/tree_folder_record.h"
#include "core/store/sqlite/content_operation.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/store_fault.h"
#include "core/store/sqlite/uri.h"
#include "core/syncbase/file_stat.h"
#include "core/syncbase/vector_clock.h"

namespace qv {

class ICursor2;
class Tree;

// Thread contract: made, run and destroyed by one thread (a refresh worker or an inner worker).
// Every step of the batch names the task itself as its guard, so the task outlives its batch.
class ReadFsTask : public OperationCondition {
 public:
  enum {
    TYPE_RDONLY = 1,      // a tree of a sync this device only receives
    TYPE_BACKUP_DST = 2,  // a backup destination tree
    TYPE_NORMAL = 3,
  };

  // root "/" is kept as "", so root plus a row path is always the absolute path.
  ReadFsTask(const std::string& tree_uuid, const std::string& root, int type);
  ~ReadFsTask() override;
  ReadFsTask(const ReadFsTask&) = delete;
  ReadFsTask& operator=(const ReadFsTask&) = delete;

  // Stamps the step with the next usn as it is written, so usns rise in batch order.
  bool Evaluate(ContentOperation* operation) override;
  [[nodiscard]] virtual err_t Run() = 0;

  // One of the TYPE_ values, or -1 when the tree's sync is missing or removed.
  static int GetType(const Tree& tree);

  // Each appends at most one step. A new file is hashed; a file whose kind, status, mtime and
  // length equal its row's is never hashed, so a mode change alone writes unix_attr and the
  // counter. A hash that fails on an update makes the task's result ERR_GENERAL.
  void AddInsertFileOp(const FileStat& entry);
  void AddUpdateFileOp(const FileStat& entry, const FileStat& row);
  void AddRemoveFileOp(const FileStat& row);
  // An update of row that applies only while it still holds the usn this walk read.
  UpdateOperation* NewRowUpdate(const FileStat& row);
  // A folder taken in place of the recorded one joins by content. An entry where the tree has a
  // row: a file of the row's content keeps the row's version (its time and mode follow the disk,
  // the version does not move); other content, or a file or folder where the row holds something
  // else or a deletion, takes the version known for it (LoadKnownVersions with the tree's own
  // rows) or a fresh one, which loses to every version that knew the row. A tree that only
  // receives, or a backup destination, scans as ever.
  void AddJoinFileOp(const FileStat& entry, const FileStat& row);
  // A live row whose file or folder the joining folder lacks: the row goes, so that the sync
  // fetches the file rather than taking it as deleted.
  void AddForgetFileOp(const FileStat& row);
  // A disk mounted over a folder of the tree joins by content, and never deletes a file it holds
  // (LoadMountJoinVersions first). entry with the row at its path, row null when there is none:
  // - a file of the live row's content, or a folder over a live folder row, keeps the row's
  //   version (a file's time and mode follow the disk);
  // - a file whose content another tree holds live at the path takes that version, merged, so
  //   the pair reads in step; not over a row that holds a deletion (that tree's rows as this
  //   device saw them may not know it), nor where a third tree deleted that version since;
  // - anything else over a row (over a deletion, another kind, content no tree holds) is this
  //   device's edit on top of the row's version: a deletion the row knew loses to it, and a
  //   newer edit or a deletion made elsewhere meanwhile is concurrent with it, so both are kept;
  // - anything else without a row takes a version of this device's own, on top of the other
  //   trees' deletions at the path and their versions of its content, and concurrent with other
  //   content they hold live (both are kept); never below any of them.
  // A tree that only receives, or a backup destination, scans as ever.
  void AddMountJoinFileOp(const FileStat& entry, const FileStat* row);
  // Applies the batch in one transaction on the tree's database and empties it. A step that
  // did not take effect (its row was changed by another writer since it was read, or its insert
  // met a row that had appeared meanwhile) makes the task's result ERR_GENERAL.
  void ApplyBatchTail();

  err_t error() const { return error_; }
  // True when a file could not be hashed because this device may not read it.
  bool hash_refused() const { return hash_refused_; }
  // What the tree's database said of itself after the last apply, and how many steps of that
  // apply it could not keep because of it (0 when it had no fault).
  StoreFault store_fault() const { return store_fault_; }
  int32_t steps_not_recorded() const { return steps_not_recorded_; }
  int type() const { return type_; }
  const std::string& root() const { return root_; }
  const std::string& tree_uuid() const { return tree_uuid_; }
  const Uri& uri() const { return uri_; }

 protected:
  // Before the first scan of a tree that has no row yet (its folder added again to a sync that
  // already holds its files, or added under a new identity of this device): reads the versions of
  // the sync's files as this device last saw them in the other trees' tables, so that a file found
  // with the size and SHA-1 of one of them takes that version rather than a fresh one. What the
  // other devices did since (a deletion, a later edit) then still applies to it.
  // With own_rows, the tree's own live files are known versions too (a folder joining by
  // content in place of the recorded one).
  void LoadKnownVersions(bool own_rows = false);
  // Before a scan in which the folders (relative paths) join by content as mounts of their own:
  // the rows the sync's other trees hold below them, live or deleted, for AddMountJoinFileOp.
  void LoadMountJoinVersions(const std::vector<std::string>& folders);
  // Drops the collected steps unwritten (an abort, a tree gone).
  void DiscardBatch() { batch_.Clear(); }
  // True (logged once per tree) when the tree's database is damaged: nothing is read from or
  // written to it.
  bool StoreDamaged(int32_t tree_id) const;
  // Tells the tree statistics what the last apply found of the tree's database. A full scan
  // knows every file the database lacks; a partial one only adds what it could not record.
  void ReportStoreState(int32_t tree_id, bool full_scan) const;

 private:
  // The version columns of an update or a removal.
  void PutUpdateVersion(const FileStat& row, ContentValues* values) const;
  // The version columns of a joined entry: the known version, or a fresh one.
  void PutJoinVersion(const VectorClock* known, ContentValues* values) const;
  // After a failed hash of path: notes whether the failure was a refused read.
  void NoteHashRefused(const std::string& path);

  struct KnownVersion {
    std::string sha1;
    int64_t length;
    int64_t mtime;
    VectorClock vclock;  // in this tree's slot layout
  };
  // The version a file found with no row of its own takes (see LoadKnownVersions), into *version:
  // the slot-wise maximum of the versions known of path with its content; failing that, when it
  // was written after every known version of path, those versions with an edit of this tree on
  // top. False when neither: the file is new.
  bool FindKnownVersion(const FileStat& entry, const std::string& sha1, VectorClock* version) const;
  // Calls take(cursor, version) for each row of the sync's other trees that hold a database, its
  // version in this tree's slot layout. With live_files only their live files, with below only
  // the rows below those folders (relative paths). The cursor's columns: path, sha1, length,
  // local_vclock, remote_vclock, mtime, type, status.
  void ReadOtherTreesRows(
      bool live_files, const std::vector<std::string>* below,
      const std::function<void(ICursor2* cursor, VectorClock version)>& take) const;
  // An insert of entry with its columns but the version's.
  InsertOperation* NewRowInsert(const FileStat& entry, const std::string& sha1);

  // A row of another tree below a folder that joins as a mount of its own.
  struct OtherRow {
    bool live_file;  // a live file: sha1 and length say its content
    bool removed;
    std::string sha1;
    int64_t length;
    VectorClock vclock;  // in this tree's slot layout
  };

  std::unordered_map<std::string, std::vector<KnownVersion>> known_versions_;
  std::unordered_map<std::string, std::vector<OtherRow>> mount_join_rows_;
  OperationList batch_;
  std::string tree_uuid_;
  std::string authority_;
  std::string root_;
  Uri uri_;
  err_t error_ = ERR_OK;
  bool hash_refused_ = false;
  int type_;
  StoreFault store_fault_ = STORE_FAULT_NONE;
  std::string store_path_;
  int32_t steps_not_recorded_ = 0;
};

// Collects the entries of a walk below a tree root as scanned rows, leaving out what the ignore
// rules keep out of every File table, and remembers what the walk could not read. The walk stops
// when the core aborts or the tree is no longer live.
//
// Thread contract: used by the one thread that walks.
class FsVisitor : public IFsVisitor {
 public:
  // root "/" is kept as "".
  FsVisitor(const std::string& root, int tree_id);
  ~FsVisitor() override;

  int Visit(const OsFileStat& stat) override;
  bool IsIgnored(const std::string& path) override;
  void Unreadable(const std::string& path) override;

  // The scanned entries in walk order; paths relative to the root, beginning with "/".
  std::vector<std::unique_ptr<FileStat>>& entries() { return entries_; }
  // True when Visit stopped the walk (abort, or the tree is gone).
  bool stopped() const { return stopped_; }
  // True when path (relative) lies at or below something the walk could not read, so its row
  // must not be taken as gone.
  bool IsUnread(const std::string& path) const;
  // True when the walk met something below the root that it was refused, still there.
  bool HasUnread() const { return refused_; }
  // True when the walk met a folder below the root this device may not write (nothing can be
  // fetched into it), or a file it may not read (it cannot be sent). A link is not looked
  // through: its own rights are judged, never those of what it points to.
  bool HasUnwritableFolder() const { return unwritable_folder_; }
  bool HasUnreadableFile() const { return unreadable_file_; }
  // True when the walk met a folder below the root that lies on a file system mounted read-only.
  bool HasReadOnlyFolder() const { return read_only_folder_; }

  // Before a walk of the whole tree: the root (absolute) and its st_dev, from which the walk
  // tells where another mount begins below it.
  void SeedMounts(const std::string& root, uint64_t dev);
  // The folders where the walk found a mount of their own (another disk, a bind mount of a folder
  // of any disk), each with what tells its disk as the walk entered it, in walk order; paths
  // relative to the root. Only after SeedMounts.
  //
  // While the walk runs, the root folder of each mount it found is held (an O_PATH descriptor, at
  // most kHeldMounts of them): a plain unmount finds the disk busy, and a lazy one cannot give
  // the mount's id to another mount meanwhile. Held until LookAgainAtMounts.
  const std::vector<TreeMount>& mounts_found() const { return mounts_found_; }
  static constexpr size_t kHeldMounts = 64;
  // After the walk: whether each mount it found is still the mount it entered (its id, or where
  // the kernel gives none, its disk). One that went while the walk read it was not read whole.
  // Releases what was held.
  void LookAgainAtMounts();
  // True when the mount at path (relative) went while the walk read it (LookAgainAtMounts).
  bool MountWentDuringWalk(const std::string& path) const { return mounts_went_.count(path) != 0; }
  // Whether a mount of its own begins at path (relative) now, by the rule the walk tells them by:
  // for a folder the walk read as none, one mounted there after the walk passed it.
  bool BeginsAMountNow(const std::string& path) const;

  // Tests only, set while no walk runs: called with each folder the walk enters (absolute), once
  // it is noted. An empty function takes the hook away.
  static void SetFolderHookForTest(std::function<void(const std::string&)> hook);

 protected:
  std::vector<std::unique_ptr<FileStat>> entries_;
  std::string visit_root_;
  int visit_tree_id_;

 private:
  // Notes a folder the walk enters, and whether a mount of its own begins there.
  void NoteFolder(const OsFileStat& stat);
  void NoteMount(const std::string& path, uint64_t mount_id);

  struct FolderAbove {
    std::string path;  // absolute
    uint64_t dev;
    uint64_t mount_id;  // 0 where the kernel gives none
  };
  // What the walk keeps of a mount it entered, beside mounts_found_.
  struct MountEntered {
    UniqueFd held;
    uint64_t mount_id;
    bool went;  // already gone as it was entered
  };

  std::set<std::string> unread_;  // relative paths
  // The folders above the entry being visited, the root first.
  std::vector<FolderAbove> folders_above_;
  std::vector<TreeMount> mounts_found_;
  std::vector<MountEntered> mounts_entered_;
  size_t mounts_held_ = 0;
  std::set<std::string> mounts_went_;  // relative paths
  bool refused_ = false;
  bool unwritable_folder_ = false;
  bool unreadable_file_ = false;
  bool read_only_folder_ = false;
  bool stopped_ = false;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_READ_FS_TASK_H_
