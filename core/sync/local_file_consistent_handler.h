// The disk check of pulled decisions. A pulled decision was made from the local File table, which
// may lag behind the disk; before the decision is applied the disk is compared with the
// destination row it was made from. Where this device may also push, an out-of-date decision
// waits for the next scan and sync, unless all it gives the row is the source's version of the
// very content the row recorded: the row takes that version alone, so that the scan records the
// change on top of it. A read-only sync never sends local changes, so there the
// check repairs at once: it accepts a change of metadata alone, moves a changed local file aside
// under a conflict name, or rebuilds the decision with a mask that fits the disk.
//
// Every look at the disk, every hash and every move happens beneath the local tree root; a path
// that would lead out of it counts as a failed stat.
#ifndef QV_CORE_SYNC_LOCAL_FILE_CONSISTENT_HANDLER_H_
#define QV_CORE_SYNC_LOCAL_FILE_CONSISTENT_HANDLER_H_

#include <memory>
#include <string>

namespace qv {

class RootedDir;
class Sync;
class SyncFile;
class SyncFileRename;
class Tree;

// Thread contract: used on the thread of the task that owns it. The trees and the sync are
// borrowed from that task and outlive the handler. The rows the decisions point to belong to the
// task's owner (the updater), which hands them out writable: the check refreshes a destination
// row in place when only its metadata changed on disk.
class LocalFileConsistentHandler {
 public:
  LocalFileConsistentHandler(const Tree* local_tree, const Tree* remote_tree, const Sync* sync);

  // One decision: true when it may be applied now (the slot may hold a rebuilt decision, a
  // version alone over a file changed since its scan, or be empty when the rebuilt mask has no
  // class); false when it waits for a later sync. An empty slot answers false.
  bool Handle(std::unique_ptr<SyncFile>* slot);
  // A rename pair: true when it may be applied as a rename; false when its remaining halves are
  // to be applied on their own.
  bool Handle(std::unique_ptr<SyncFileRename>* slot);

  // Replaces the decision by a new one of mask with the old destination row, source row, root
  // and Uri (not the temp file path); the slot is empty when the mask has no class.
  void GenNewSyncFile(std::unique_ptr<SyncFile>* slot, int mask);

  // The tree root opened once for a run of many decisions, borrowed; the comparison with the
  // disk then looks there instead of opening the root for each decision. Null: open it each time.
  void set_open_root(RootedDir* root) { open_root_ = root; }

  // A decision whose source is a normal file (Reg) or directory (Dir) meets a file on disk: the
  // file moves aside to its conflict name and the decision is rebuilt without a destination
  // (with content for Reg). False when the move fails.
  bool LocalRegRemoteNormalReg(std::unique_ptr<SyncFile>* slot);
  bool LocalRegRemoteNormalDir(std::unique_ptr<SyncFile>* slot);
  // The halves of a pair in a read-only sync (the slot may be emptied).
  bool HandleRenameFrom(std::unique_ptr<SyncFile>* slot);
  bool HandleRenameTo(std::unique_ptr<SyncFile>* slot);

 private:
  bool IsConsistent(const SyncFile& file) const;
  bool LocalRegRemoteNormal(std::unique_ptr<SyncFile>* slot, bool with_data);
  // The root as the disk steps take it ("/" for the system root).
  std::string Root() const;

  const Tree* local_tree_;
  const Tree* remote_tree_;
  const Sync* sync_;
  RootedDir* open_root_ = nullptr;
};

// Moves root + path aside to its next free conflict name ("%s.conflict.%d"), never onto an
// existing entry: a name taken meanwhile makes it take the next number. On failure logs
// "Rename(%s) to (%s) fail : %s" and answers false. path is tree-relative.
bool RenameLocalFileToConflict(const std::string& root, const std::string& path);

}  // namespace qv

#endif  // QV_CORE_SYNC_LOCAL_FILE_CONSISTENT_HANDLER_H_
