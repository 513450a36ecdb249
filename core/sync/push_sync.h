// Applying a received push. A peer that has newer files pushes them as a tar PUT: the files land
// in a fresh temporary folder under the receiving tree's root, followed by the push metadata file
// that describes the pushed rows. PushSync reads that file, finds both trees, maps the pusher's
// version-vector slots onto its own, decides for every pushed row whether to take it (it only
// pulls, never pushes back), and applies the decisions to the local File table and disk, taking
// contents from the received folder. The folder itself belongs to the receiving transfer side,
// which removes it afterwards.
//
//   PushSync push(tmp_root);
//   err_t rc = push.Run();
#ifndef QV_CORE_SYNC_PUSH_SYNC_H_
#define QV_CORE_SYNC_PUSH_SYNC_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/errors.h"
#include "core/store/uri.h"
#include "core/sync/local_file_consistent_handler.h"
#include "core/sync/rename_manager.h"
#include "core/syncbase/file_stat.h"
#include "kernel.pb.h"

namespace qv {

class OperationList;
class PushSyncRenameHandler;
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
  // receiving connection has released the pair.
  [[nodiscard]] err_t Run();
  [[nodiscard]] err_t RunIntern();
  // Slot mapping, placeholders and conversion of the pushed rows.
  [[nodiscard]] err_t TransferRemoteFileStats();
  // Decisions and their application; failures go into the error.
  void HandleRemoteChanges();
  // The decision for one path (local row or null, received row); true when a decision was kept.
  bool AddSyncFile(FileStat* local, FileStat* remote);

  // For tests: what the run decided and how it went.
  const std::vector<std::unique_ptr<FileStat>>& received_rows() const { return remote_stats_; }
  int32_t content_rows_changed() const { return content_rows_changed_; }
  err_t error() const { return error_; }
  // Conflicts decided, and decisions left unapplied (the disk no longer matched, no content, a
  // wrong received file); either makes the run ask for a sync back.
  int32_t conflicts() const { return conflicts_; }
  int32_t refused() const { return refused_; }
  bool sync_back() const { return sync_back_; }

 private:
  friend class PushSyncRenameHandler;
  using Queue = std::vector<std::unique_ptr<SyncFile>>;

  // True while the run may go on: no abort, the pair still live.
  bool MayContinue() const;
  // Applies and clears the list; logs line and records ERR_GENERAL when fewer operations applied
  // than it held. Returns the number applied.
  int32_t CloseBatch(const char* line);
  // The metadata decisions of tasks (meta_tasks_, then removal_tasks_ after the renames).
  void ApplyMetaTasks(Queue* tasks);
  // Logs why the decision for path is not applied and counts it.
  void Refuse(const char* path, const char* why);
  void ApplyRenameTasks();
  void ApplyDataTasks();
  // The local row at path (13 columns with the vector), or null.
  std::unique_ptr<FileStat> ReadLocalRow(const std::string& path);
  // A half of a pair that is applied on its own; a deletion half becomes a plain deletion so the
  // file does not outlive its row.
  void HandleHalfAlone(std::unique_ptr<SyncFile>* half, OperationList* list);

  std::string tmp_root_;
  std::vector<std::unique_ptr<FileStat>> remote_stats_;
  std::vector<std::unique_ptr<FileStat>> local_stats_;
  Queue removal_tasks_;
  Queue meta_tasks_;
  Queue data_tasks_;
  std::vector<std::unique_ptr<SyncFileRename>> rename_tasks_;
  MsgPushSyncMeta meta_;
  std::unique_ptr<Tree> local_tree_;
  std::unique_ptr<Tree> remote_tree_;
  std::unique_ptr<Sync> sync_;
  std::string local_root_;
  std::unique_ptr<LocalFileConsistentHandler> consistent_handler_;
  Uri uri_;
  std::string authority_;
  err_t error_ = ERR_OK;
  RenameManager rename_manager_;
  std::unique_ptr<OperationList> list_;
  int32_t content_rows_changed_ = 0;
  int32_t conflicts_ = 0;
  int32_t refused_ = 0;
  bool sync_back_ = false;
};

// Hands the rename manager's results to the push: unpaired deletions to the removals, unpaired
// insertions to the content decisions, pairs to the renames.
class PushSyncRenameHandler : public RenameHandler {
 public:
  explicit PushSyncRenameHandler(PushSync* push) : push_(push) {}
  void HandleRename(std::unique_ptr<SyncFile> from, std::unique_ptr<SyncFile> to) override;
  void HandleRenameFrom(std::unique_ptr<SyncFile> from) override;
  void HandleRenameTo(std::unique_ptr<SyncFile> to) override;

 private:
  PushSync* push_;  // borrowed: the push that drains its manager into this handler
};

}  // namespace qv

#endif  // QV_CORE_SYNC_PUSH_SYNC_H_
