// Applying a received push. A peer that has newer files pushes them as a tar PUT: the files land
// in a fresh temporary folder under the receiving tree's root, followed by the push metadata file
// that describes the pushed rows. PushSync reads that file, finds both trees, maps the pusher's
// version-vector slots onto its own, decides for every pushed row whether to take it (it only
// pulls, never pushes back), and applies the decisions to the local File table and disk, taking
// contents from the received folder. The folder itself belongs to the receiving transfer side,
// which removes it afterwards.
//
// A push may describe hundreds of thousands of rows. The rows stay encoded, a decision is held as
// a few numbers, and the objects that apply decisions are made a batch at a time, so what the
// apply holds is a small multiple of the file's size.
//
//   PushSync push(tmp_root);
//   err_t rc = push.Run();
#ifndef QV_CORE_SYNC_PUSH_SYNC_H_
#define QV_CORE_SYNC_PUSH_SYNC_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/store/sqlite/uri.h"
#include "core/sync/landing.h"
#include "core/sync/local_file_consistent_handler.h"
#include "core/sync/push_sync_meta.h"
#include "core/syncbase/file_stat.h"
#include "kernel.pb.h"

namespace qv {

class MountGuard;
class OperationList;
class Sync;
class SyncFile;
class SyncFileRename;
class Tree;

// Decisions are applied in batches of at most this many tasks plus one (a task more than this
// many places after the batch's first closes it).
inline constexpr int kPushSyncBatchSpan = 500;

// Thread contract: made, run once and destroyed on one thread (the inner worker that serves the
// push). The receiving transfer connection holds the tree pair for the whole apply.
class PushSync {
 public:
  // tmp_root: absolute path of the received folder, beneath the receiving tree's root.
  explicit PushSync(const std::string& tmp_root);
  ~PushSync();
  PushSync(const PushSync&) = delete;
  PushSync& operator=(const PushSync&) = delete;

  // The whole apply. 22 when the metadata file cannot be read (missing, empty, over
  // kMaxPushSyncMetaSize, short), 26 when it does not parse or its slot layout is refused, 9 when
  // a tree is unknown, 16 for trees of different syncs, 7 when the sync is missing or this device
  // may not receive its changes, 27 when the pusher's device holds a share that may not write,
  // 2 when placeholders or a batch failed (the run goes on after a failed batch). The sync's
  // last_sync is set only when the result is 0. A push that made conflicts or left decisions
  // unapplied asks for a sync of the pair back to the pusher (sync_back()), which runs once the
  // receiving connection has released the pair; what it left unapplied waits in the pair's
  // statistics (ITreeManager::SetFilesWaiting) until a sync lands it.
  [[nodiscard]] err_t Run();
  [[nodiscard]] err_t RunIntern();
  // Slot mapping and placeholders.
  [[nodiscard]] err_t TransferRemoteFileStats();
  // Decisions and their application; failures go into the error.
  void HandleRemoteChanges();

  int32_t content_rows_changed() const { return content_rows_changed_; }
  err_t error() const { return error_; }
  // Conflicts decided, and decisions left unapplied (the disk no longer matched, no content, a
  // wrong received file); either makes the run ask for a sync back.
  int32_t conflicts() const { return conflicts_; }
  int32_t refused() const { return refused_; }
  bool sync_back() const { return sync_back_; }

 private:
  // One kept decision: the pushed row (its place in the file), the mask, and its local row in
  // local_stats_ (-1 for none).
  struct Decision {
    int32_t row;
    int32_t mask;
    int32_t local;
  };
  // A decision with a text it is ordered by (a path or a sha1) at [at, at + size) of an arena.
  struct Keyed {
    uint32_t decision;
    uint32_t at;
    uint32_t size;
  };
  struct Pair {
    uint32_t from;  // the deletion decision
    uint32_t to;    // the insertion decision
  };
  // The decision for one received row (local: its local row or null); true when one was kept
  // (the local row then moves into local_stats_).
  bool AddSyncFile(int32_t row, std::unique_ptr<FileStat>* local, const FileStat& remote);
  // Pairs deletions with insertions of the same content as RenameManager does (a deletion keyed
  // by its local row's sha1, an insertion by its received row's; the latest waiting one of the
  // other kind first), and hands the rest on: unpaired deletions to the removals, unpaired
  // insertions to the content decisions, each in ascending sha1 and then decision order; pairs in
  // the order formed.
  void PairRenames();
  // The object that applies decision d, with a fresh copy of its received row (kept for the open
  // batch); null when the row no longer parses.
  std::unique_ptr<SyncFile> MakeTask(uint32_t d);
  // Drops the objects of the closed batch.
  void ReleaseBatch();

  // True while the run may go on: no abort, the pair still live.
  bool MayContinue() const;
  // True (logged) when the local tree's database is known to be damaged: nothing is applied.
  bool LocalStoreDamaged() const;
  // Applies and clears the list, then drops the batch's objects; logs line and records
  // ERR_GENERAL when fewer operations applied than it held. Returns the number applied.
  int32_t CloseBatch(const char* line);
  static uint32_t DecisionOf(uint32_t d) { return d; }
  static uint32_t DecisionOf(const Keyed& k) { return k.decision; }
  // The metadata decisions of a queue (meta_tasks_, then removal_tasks_ after the renames).
  template <typename Task>
  void ApplyMetaTasks(std::vector<Task>* tasks);
  // Whether what the push puts at path (tree-relative) cannot exist here (its path too long, a
  // name refused before): then it is counted as not applied and waits for that cause.
  bool CannotExist(const std::string& path);
  // Logs why the decision for path is not applied and counts it.
  void Refuse(const char* path, const char* why);
  // The same for a decision that waits for the scan of a local file changed since: counted every
  // time, said once per file until its row changes (UnscannedChangeLog).
  void RefuseUnscanned(const SyncFile* file, const std::string& path);
  // Whether the decision at path (or a move's other end, also) lies below a recorded mount whose
  // disk is away; then it waits for it, counted, with its cause said once for the pair.
  bool WaitsForDisk(const std::string& path, const std::string& also = {});
  void WaitForDisk(const std::string& folder);
  void ApplyRenameTasks();
  void ApplyDataTasks();
  // The local row at path (13 columns with the vector), or null.
  std::unique_ptr<FileStat> ReadLocalRow(const std::string& path);
  // A half of a pair that is applied on its own; a deletion half becomes a plain deletion so the
  // file does not outlive its row.
  void HandleHalfAlone(std::unique_ptr<SyncFile>* half, OperationList* list);

  std::string tmp_root_;
  MsgPushSyncMetaRows meta_;
  PushSlotMap map_;
  std::vector<std::unique_ptr<FileStat>> local_stats_;
  std::vector<Decision> decisions_;
  std::vector<uint32_t> meta_tasks_;
  std::vector<Keyed> removal_tasks_;  // keyed by the received row's path
  std::vector<Pair> rename_tasks_;
  std::vector<uint32_t> data_tasks_;
  std::vector<Keyed> candidates_;  // rename candidates in decision order, keyed by sha1
  std::vector<bool> candidate_is_deletion_;
  std::string removal_paths_;
  std::string candidate_keys_;
  // The open batch's rows and objects.
  std::vector<std::unique_ptr<FileStat>> batch_rows_;
  std::vector<std::unique_ptr<SyncFile>> batch_files_;
  std::vector<std::unique_ptr<SyncFileRename>> batch_renames_;
  std::unique_ptr<Tree> local_tree_;
  std::unique_ptr<Tree> remote_tree_;
  std::unique_ptr<Sync> sync_;
  std::string local_root_;
  std::unique_ptr<LocalFileConsistentHandler> consistent_handler_;
  Uri uri_;
  std::string authority_;
  err_t error_ = ERR_OK;
  std::unique_ptr<OperationList> list_;
  int32_t content_rows_changed_ = 0;
  int32_t conflicts_ = 0;
  int32_t refused_ = 0;
  int32_t not_applied_ = 0;  // decisions whose disk step failed
  int32_t unscanned_ = 0;    // refused for a local change not scanned yet (in refused_)
  int32_t applied_ = 0;      // row operations applied
  // Judges the moves before they are made; what the refused ones wait for, and how many decisions
  // were refused for one of those causes.
  std::unique_ptr<LandingJudge> judge_;
  std::vector<LandingCause> wait_causes_;
  int32_t with_cause_ = 0;
  // Applies nothing below a recorded mount whose disk is away, judged again as each step lands.
  std::unique_ptr<MountGuard> mounts_;
  bool sync_back_ = false;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_PUSH_SYNC_H_
