// The per-path decisions of one (local tree, remote tree) pair. For every path that either
// tree's File table holds, Add compares the two rows' version vectors and makes at most one
// decision: a pull (change the local tree to match the remote row) or a push (have the peer
// change its tree to match the local row). Decisions are SyncFile objects sorted into queues;
// deletions and insertions of the same content are paired into renames, and push candidates are
// offered to the peer, which answers with the ones it wants.
//
// Life of a task (the updater drives it):
//   SyncFileTask task(&local_tree, &remote_tree, &sync);
//   task.set_uuids(&uuids);                      // the local slot layout, local tree first
//   task.set_remote_device(&device); task.set_remote_device_ip(ip);  // a sync run only
//   for every path: task.Add(local_row_or_null, remote_row_or_null);
//   task.HandlePullRename(); task.FilterPushTasks(); task.HandlePushRename();
// After that the queues are final; the sync run applies them (pull_meta, pull_removal and
// pull_renames as metadata batches, pull_data through a download, push_meta and push_data through
// uploads) and may move decisions between them; every walk skips empty slots, since a disk check
// may empty a slot.
#ifndef QV_CORE_SYNC_SYNC_FILE_TASK_H_
#define QV_CORE_SYNC_SYNC_FILE_TASK_H_

#include <stdint.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/uri.h"
#include "core/sync/filter_push_messages.h"
#include "core/sync/landing.h"
#include "core/sync/local_file_consistent_handler.h"
#include "core/sync/rename_manager.h"
#include "core/sync/sync_file.h"
#include "core/sync/sync_file_rename.h"
#include "core/sync/tree_mounts.h"

namespace qv {

class Device;
class IPutTask;
class MsgPushSyncMeta;
class RootedDir;
class Sync;
class Tree;
struct FileStat;

// The most stats one push filter request offers: a large first sync is offered in several
// requests, each well below the peers' message cap and answered within the wait.
inline constexpr int kFilterPushMaxStats = 10001;
// How long the peer has to answer one push filter request.
inline constexpr int kFilterPushTimeoutMs = 5000;

// Thread contract: made, used and destroyed on one thread (a sync worker, or the inner worker for
// the dry run), the sync's thread; every method is called there. The one other thread is the
// helper on which Run's content phase fetches the next batch while this thread applies the one
// before (FetchAhead, fetch_ahead.h, says what the two share and under which lock). That helper
// touches no member of the task: only the phase's own download folder, its transfer monitor and
// the fetched files' records, which hold the source rows of that batch's decisions for reading;
// the phase joins it before it returns. The trees, the sync, the device, the uuid list and every
// row handed to Add are borrowed and outlive the task.
class SyncFileTask {
 public:
  using Queue = std::vector<std::unique_ptr<SyncFile>>;
  using RenameQueue = std::vector<std::unique_ptr<SyncFileRename>>;

  SyncFileTask(const Tree* local_tree, const Tree* remote_tree, const Sync* sync);
  ~SyncFileTask();
  SyncFileTask(const SyncFileTask&) = delete;
  SyncFileTask& operator=(const SyncFileTask&) = delete;

  // Decides one path; at least one row is given, both in the local tree's slot layout. True when
  // a decision now points to the rows (the caller keeps them alive as long as the task); false
  // when nothing was queued. The rows stay writable: the disk check may refresh a destination row.
  bool Add(FileStat* local, FileStat* remote);
  // Called once each, in this order, after the last Add.
  void HandlePullRename();
  // Without a peer device every candidate is queued. With one, the candidates are offered in
  // requests of at most kFilterPushMaxStats stats and the wanted ones of each answer are queued;
  // a refusal (27) ends the offers without failing the task, any other error ends them and
  // becomes the task's result. Candidates not taken are dropped.
  void FilterPushTasks();
  void HandlePushRename();
  // Queues one wanted push decision: the push rename manager first, then push-data (content) or
  // push-meta. False for an empty slot.
  bool AddPushTask(std::unique_ptr<SyncFile>* file);
  // One exchange with the peer: offers the source rows of the candidates (empty slots left out)
  // and fills the response with the wanted ones. 18 on time-out, 27 when the peer refuses, or
  // another receive error; each logged as the caller expects.
  [[nodiscard]] err_t FilterPushMeta(std::span<const std::unique_ptr<SyncFile>> candidates,
                                     FilterPushSyncMetaResponse* response);

  // Carries out the queues once, in four phases: the pulled metadata into the local File table,
  // the pushed metadata to the peer, the content of pulled files (fetched, checked by SHA-1 and
  // applied), the content of pushed files with their metadata. A failed batch does not stop the
  // run; an abort or the removal of the pair ends the current phase and every later one. Returns
  // 0 or the last error of any phase (22 when the download folder cannot be made, else 2).
  [[nodiscard]] err_t Run();
  void HandlePullMetaTasks();
  void HandlePushMetaTasks();
  void HandlePullDataTasks();
  void HandlePushDataTasks();

  // The peer of a sync run (absent in a dry run) and the address that answered it; the route and
  // data uris are "tcp://%s:%d" of the address with the device's route and data ports.
  void set_remote_device(const Device* device) { remote_device_ = device; }
  void set_remote_device_ip(const std::string& ip);
  // The sync's tree uuids in the local slot layout, local tree first.
  void set_uuids(const std::vector<std::string>* uuids) { uuids_ = uuids; }

  // The queues, in declared order.
  Queue& pull_meta() { return pull_meta_; }
  Queue& pull_removal() { return pull_removal_; }
  Queue& pull_data() { return pull_data_; }
  Queue& push_candidates() { return push_candidates_; }
  Queue& push_data() { return push_data_; }
  Queue& push_meta() { return push_meta_; }
  RenameQueue& pull_renames() { return pull_renames_; }

  // Whether any queue holds a decision (empty slots do not count), or a pull was held back for a
  // folder that waits for its disk.
  bool HasDecisions() const;

  int32_t num_file_consistent() const { return num_file_consistent_; }
  int64_t num_byte_consistent() const { return num_byte_consistent_; }
  // The summed source lengths of push-data, and of pull-data (empty slots count nothing).
  int64_t num_byte_to_upload() const;
  int64_t num_byte_to_download() const;
  // The decisions that would change the local tree: pulled rows, removals, renames and data, and
  // those held back for a folder that waits for its disk.
  int32_t NumPullDecisions() const;

  const Tree* local_tree() const { return local_tree_; }
  const Tree* remote_tree() const { return remote_tree_; }
  const Sync* sync() const { return sync_; }
  const Device* remote_device() const { return remote_device_; }
  OperationList* operation_list() { return &operation_list_; }
  const std::vector<std::string>* uuids() const { return uuids_; }
  // The remote tree's slot in the local layout; -1 without a layout.
  int RemoteSlot() const;
  const std::string& authority() const { return authority_; }
  const Uri& uri() const { return uri_; }
  const std::string& route_uri() const { return route_uri_; }
  const std::string& data_uri() const { return data_uri_; }
  // The local root as the decisions' disk steps take it ("/" for the system root).
  const std::string& local_tree_root() const { return local_tree_root_; }
  LocalFileConsistentHandler* local_file_consistent_handler() { return &consistent_handler_; }
  err_t result() const { return result_; }
  void set_result(err_t result) { result_ = result; }
  // True when Run ended a phase early (abort or removal of the pair): the run did not finish.
  bool stopped() const { return stopped_; }
  // Decisions Run left unapplied although the run went on (the disk no longer matched the row the
  // decision was made from, no decision fitted the disk, a fetched file was unreadable or wrong,
  // the tree's disk had no room for the file, its disk step failed). Each is logged with its
  // reason, a full disk once while it lasts (DiskFullLog); the pair still differs there.
  int32_t dropped() const { return dropped_; }
  // Of those, the ones judged before their fetch or move to be unable to land now, and what they
  // wait for (landing.h): they were not fetched.
  int32_t blocked() const { return blocked_; }
  const std::vector<LandingCause>& wait_causes() const { return wait_causes_; }
  // Pulls held back when they were decided because their folder waits for its disk (counted in
  // dropped(), their cause in wait_causes()); what the run finds below a disk away as it applies
  // its decisions counts as blocked.
  int32_t held_for_disk() const { return held_for_disk_; }
  // Row operations Run applied to the local File table (each one a change on disk or in a row).
  int32_t applied() const { return applied_; }
  // Of the decisions dropped, those that wait for this device's scan of a local file changed
  // since its row: nothing on the disk keeps them out.
  int32_t unscanned() const { return unscanned_; }

 private:
  class PullRenameHandler;
  class PushRenameHandler;

  // Whether the remote tree's device may have its changes pulled, or receive pushes, as its share
  // row allows (a device without a share row is not limited here).
  bool SharePermitsPull() const;
  bool SharePermitsPush() const;
  // False once the run must stop: the abort flag is raised or the pair is no longer live.
  bool MayContinue();
  // Applies and clears the operation list; a short count logs line and sets the result to 2.
  // Returns the number of operations applied.
  int32_t ApplyOperations(const char* line);
  // Between batches: run_root_ looks its folders up afresh once they have been held for a
  // second, so that a folder another process moved meanwhile is found where its path now leads.
  void RefreshFolders();
  // Walks pull_meta_[begin, end) in metadata batches; false when the run must stop.
  bool WalkPullMeta(size_t begin, size_t end);
  // One pulled metadata decision: the disk check, then pull-data (content) or the operation list.
  void HandlePullMetaTask(std::unique_ptr<SyncFile>* slot);
  // Logs why the decision for path is not applied now and counts it.
  void Drop(const char* path, const char* why);
  // Counts a decision that cannot land now for cause, which the pair then waits for; nothing is
  // logged per file (the pair says each cause once).
  void Block(const LandingCause& cause);
  void KeepCause(const LandingCause& cause);
  // Whether the decision at path (or a move's other end, also) lies below a recorded mount whose
  // disk is away, as the current batch judges it; then it is blocked.
  bool WaitsForDisk(const std::string& path, const std::string& also = {});
  // The guard of the tree's recorded mounts, read at its first use.
  MountGuard& mounts();
  // Whether the move of the pair cannot be made now (judged, not tried); then it waits whole.
  bool MoveBlocked(SyncFileRename& rename);
  // A half of a rename pair applied on its own (not as a move): content goes to pull-data, a
  // deletion half becomes a plain deletion so the file does not outlive its row.
  void HandleRenameHalfAlone(std::unique_ptr<SyncFile>* half);
  // The absolute form of a tree-relative path of the local tree.
  std::string LocalPath(const std::string& rel) const;
  // Sends one metadata file (and the files already appended to task) in one PUT; false when the
  // file could not be made or appended.
  bool SendMetaFile(MsgPushSyncMeta* meta, IPutTask* task, bool log_meta_failures);

  // Offers the candidates in requests of at most kFilterPushMaxStats stats and queues the wanted
  // ones, request by request.
  void FilterWithPeer();

  Queue pull_meta_;
  Queue pull_removal_;
  Queue pull_data_;
  Queue push_candidates_;
  Queue push_data_;
  Queue push_meta_;
  RenameQueue pull_renames_;
  int32_t num_file_consistent_ = 0;
  int64_t num_byte_consistent_ = 0;
  const Tree* local_tree_;
  const Tree* remote_tree_;
  const Sync* sync_;
  const Device* remote_device_ = nullptr;
  OperationList operation_list_;
  const std::vector<std::string>* uuids_ = nullptr;
  std::string authority_;
  Uri uri_;
  std::string route_uri_;
  std::string data_uri_;
  std::string local_tree_root_;
  LocalFileConsistentHandler consistent_handler_;
  // The local tree root, opened once while Run runs (null otherwise, or when it cannot be opened).
  RootedDir* run_root_ = nullptr;
  // When run_root_'s folders were last looked up afresh (see RefreshFolders).
  std::chrono::steady_clock::time_point folders_since_;
  // Judges what Run would fetch or move (null outside Run).
  LandingJudge* judge_ = nullptr;
  err_t result_ = ERR_OK;
  int32_t dropped_ = 0;
  int32_t blocked_ = 0;
  int32_t applied_ = 0;
  int32_t unscanned_ = 0;
  std::vector<LandingCause> wait_causes_;
  bool stopped_ = false;
  RenameManager pull_rename_manager_;
  RenameManager push_rename_manager_;
  // The remote device's share permission on the sync, -1 without a share row.
  int32_t share_perm_ = -1;
  // Nothing is decided, moved or fetched into a folder whose disk is away, and nothing lands
  // there: judged per batch, and again as each step lands.
  std::unique_ptr<MountGuard> mounts_;
  // Pulls into such a folder when they were decided: not queued, counted as dropped and as pull
  // decisions.
  int32_t held_for_disk_ = 0;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_SYNC_FILE_TASK_H_
