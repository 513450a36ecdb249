// Folders inside a local tree that are mounts of their own (another disk, a bind mount of a folder
// of any disk, the same one included). A full scan sees where each begins (a folder on another
// mount than its parent) and records them with what tells their disk (tree_folder_record.h). A
// recorded one whose disk is no longer there (not mounted, so the folder shows what lies under it;
// another disk in its place, even on the same device number; or the folder gone) waits for its
// disk: what it no longer shows is not taken as deleted, nothing is written into it, and the rest
// of the tree syncs. Another file system mounted over a folder joins by content, as a folder taken
// in the root's place does (refresh_task.h).
//
// Whether a recorded mount is away now is judged in one place (MountAway), wherever something is
// recorded or written below it: the scan, a sync's pulls, a received push, the push filter, a
// rescan of reported paths, and the look at what waits for it. Whatever look finds a folder's disk
// away or back says so at once: the tree's status and its log follow, not only its next scan.
#ifndef QV_CORE_SYNC_TREE_MOUNTS_H_
#define QV_CORE_SYNC_TREE_MOUNTS_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/store/models/tree_folder_record.h"
#include "core/sync/landing.h"

namespace qv {

class OperationCondition;
class OperationList;

// True when rel (a tree-relative path) is folder (tree-relative) or lies below it.
bool AtOrBelow(const std::string& rel, const std::string& folder);

// Whether the disk recorded for mount is away now: the folder at base + mount.path (base: the
// tree's root as a prefix, "" for the system root) is gone, is no folder, or is not the recorded
// disk (DiskId::SameDisk: a stat, a statx and a statfs of its folder, and a look for its file
// system's UUID where the fsid does not tell the disk). Every judgement of a recorded mount goes
// through here.
bool MountAway(const std::string& base, const TreeMount& mount);

// For work that asks once, without writing (the push filter, a rescan of reported paths): the
// recorded mounts of the tree that are away now, each judged with MountAway, and said at once. A
// tree without recorded mounts costs one read of the record.
class DiskWaits {
 public:
  // root as the tree keeps it ("/" or "" for the system root).
  DiskWaits(int32_t tree_id, const std::string& tree_uuid, const std::string& root);

  // The folder waiting for its disk at or above rel, or nullptr.
  const std::string* FolderOf(const std::string& rel) const;
  // Whether a mount judged there at construction is not that mount now: its disk away, or gone
  // and back where the kernel gives mount ids never given again. What was read below it since
  // may be the mount point's, not the disk's.
  bool AnyWentSinceJudged() const;

 private:
  struct Present {
    TreeMount record;
    uint64_t mount_id = 0;  // as judged, where the kernel gives ids never given again
  };
  std::string base_;
  std::vector<std::string> waiting_;
  std::vector<Present> present_;
};

// What files wait for while the disk of folder (tree-relative), recorded in the tree, is away.
LandingCause DiskAwayCause(int32_t tree_id, const std::string& root, const std::string& folder);
// Whether the disk of the recorded mount at abs_folder (a DiskAwayCause's where) is still away,
// judged now and said at once; false once the tree or the record of the mount is gone.
bool DiskAwayStands(int32_t tree_id, const std::string& abs_folder);

// Guards what a run writes below the tree's recorded mounts (a sync's pulls, a received push): a
// step at or below a mount whose disk is away is not applied. Each mount a batch touches is judged
// once (MountAway); the moment a step lands costs a statx of the mount's folder, its mount id
// compared with the one seen when the mount was judged, and a changed id judges it again. Steps
// below no recorded mount cost nothing. What the looks find is said at once, those made inside a
// batch's transaction once it is applied.
//
// Thread contract: one thread, the run's; the gates it sets are evaluated on it too, inside the
// batch's transaction.
class MountGuard {
 public:
  MountGuard(int32_t tree_id, const std::string& tree_uuid, const std::string& root);
  ~MountGuard();
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

  // The folder (tree-relative) of the recorded mount at or above rel whose disk is away, as this
  // batch judged it; nullptr when none is.
  // With also (a move's other path), the same for it where rel finds none.
  const std::string* Away(const std::string& rel, const std::string& also = {});
  // The same, judged at this moment.
  const std::string* AwayNow(const std::string& rel, const std::string& also = {});
  // The cause of a step that waits for the disk of folder.
  LandingCause CauseOf(const std::string& folder) const;

  // The steps of one decision that the list holds from first on (at rel, and at also when it is a
  // move) are applied only when AwayNow finds no mount above either away the moment the first of
  // them runs; held back, they are skipped and counted (EndBatch).
  void Gate(OperationList* list, int first, const std::string& rel, const std::string& also = {});

  struct Held {
    int32_t steps = 0;                 // steps the gates skipped
    std::vector<std::string> folders;  // per decision held back, the folder whose disk is away
  };
  // After a batch was applied (or dropped): what its gates held back. The next batch judges the
  // mounts it touches afresh.
  Held EndBatch();

  // For a wrapper of a step's guard: whether the guard is a gate that held its step back (its
  // decision waits for a disk), and the step's own guard behind a gate (the guard itself when it is
  // none).
  static bool HeldBack(const OperationCondition* guard);
  static OperationCondition* OwnStep(OperationCondition* guard);

  // For tests: called with the path at every look made the moment a step lands.
  static void SetLandingLookHookForTesting(std::function<void(const std::string& rel)> hook);

 private:
  struct Mount;
  class DecisionGate;
  class StepGate;

  // The recorded mounts at or above rel, outermost first.
  template <typename Fn>
  const std::string* FirstAway(const std::string& rel, Fn&& away);
  void Judge(Mount* mount);
  // Says what the looks found; inside a gate only once the batch is applied.
  void Say();

  int32_t tree_id_;
  std::string tree_uuid_;
  std::string root_;
  std::string base_;  // root_ as a prefix of tree-relative paths
  std::vector<std::unique_ptr<Mount>> mounts_;
  std::vector<std::unique_ptr<DecisionGate>> gates_;
  std::vector<std::pair<std::string, bool>> looks_;  // folder, away: not said yet
  Held held_;
  bool in_gate_ = false;
};

// Tells the tree statistics which folders of the tree wait for their disk (tree-relative), and
// logs each once when its wait begins and once when it ends. A wait that ends asks every pair of
// the tree to sync: what the other devices changed there meanwhile comes now. A full scan reports
// every folder it judged; NoteMountLooks changes only the folders looked at.
void ReportFoldersWaitingForDisk(int32_t tree_id, const std::string& tree_uuid,
                                 const std::string& root, const std::vector<std::string>& folders);
// What looks outside a full scan found (folder, away): a folder found away waits from now, one
// found back ends its wait now, as ReportFoldersWaitingForDisk says them.
void NoteMountLooks(int32_t tree_id, const std::string& tree_uuid, const std::string& root,
                    const std::vector<std::pair<std::string, bool>>& looks);

// Offers of a pusher's device (pusher_device) to this device's tree that the push filter turned
// away because a folder's disk is away: they are files of the pair with each of that device's trees
// in the sync, waiting for causes (DiskAwayCause), counted until a sync of the pair lands them.
void NoteOffersTurnedAway(int32_t tree_id, int32_t sync_id, int32_t pusher_device,
                          const std::vector<LandingCause>& causes, int32_t files, int64_t bytes);

}  // namespace qv

#endif  // QV_CORE_SYNC_TREE_MOUNTS_H_
