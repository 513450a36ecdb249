// The sync workers: each serves MC_SYNC_REQUEST, one sync of a local tree with one remote tree of
// the same sync. A sync fetches the rows the remote tree changed since the last fetch, decides
// every path, runs the decisions, fetches the remote rows once more so the statistics show the
// result, and records the time of the last sync. The router hands each request to an idle worker
// and never gives two syncs of one local tree out at once.
#ifndef QV_CORE_SYNC_SYNC_WORKER_H_
#define QV_CORE_SYNC_SYNC_WORKER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/messaging/message_handler.h"
#include "core/foundation/messaging/worker.h"
#include "core/sync/landing.h"
#include "core/sync/sync_updater.h"
#include "kernel.pb.h"

namespace qv {

class Device;
class SyncFileTask;

using SyncResponse = TypedResponse<MC_SYNC_RESPONSE, MsgSyncResponse>;

// Thread contract: runs on its own thread after Startup (see Worker).
class SyncWorker : public Worker {
 public:
  SyncWorker();
  // Connects the backend to "inproc://sync_backend" and the exit subscription to "inproc://exit".
  [[nodiscard]] err_t Initialize() override;
};

// Runs one sync per request and always answers with SyncResponse, whatever happened: the router
// starts the local tree's next pending sync on it. Failures show only in the log, the statistics
// and an unchanged last_sync.
class SyncHanlder : public TypedMessageHandler<MsgSyncRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

// One sync of a tree pair; lives for one request on the worker's thread.
class SyncTask {
 public:
  SyncTask(int32_t local_tree_id, int32_t remote_tree_id, bool is_manual);
  ~SyncTask();
  SyncTask(const SyncTask&) = delete;
  SyncTask& operator=(const SyncTask&) = delete;

  // The whole sync: checks, the pair lock (released on every path), RunIntern, last_sync when the
  // result is 0. A pair held by a received push gets this sync again once it is free; a run that
  // failed or left decisions unapplied marks its pair for the sync timer (MarkPairForSync).
  void Run();
  void RunIntern();
  // Fetches the remote tree's rows changed since the highest usn stored here, page by page, into
  // this device's copy of its File table. A tree of this device needs no fetch ("127.0.0.1").
  // 18 when no address answers, the peer's error, 28 when the highest usn cannot be read, 2 for a
  // page that holds more rows than asked or does not advance the usn, or StoreRemoteMeta's error.
  [[nodiscard]] err_t UpdateRemoteMeta();

  err_t result() const { return result_; }
  // Decisions of the run that were not applied (see SyncFileTask::dropped).
  int32_t dropped() const { return dropped_; }
  // The address that answered the first page ("127.0.0.1" for a tree of this device); empty
  // until known.
  const std::string& remote_ip() const { return remote_ip_; }
  SyncUpdater* sync_updater() { return &sync_updater_; }
  // Whether the run left out the comparison of the two trees because neither had changed since
  // the last run of the pair found nothing to do (see RunIntern).
  bool skipped_compare() const { return skipped_compare_; }

 private:
  // What decides a comparison's outcome, besides the rows themselves: the pair's trees, their
  // sync and share permissions, the sync's tree layout and the selective-sync lists; and, for
  // each File table, its row count and highest usn. Every row write stamps a usn above all
  // earlier ones of its table under the table's lock, so an unchanged count and highest usn
  // mean unchanged rows. False when a table could not be read.
  struct PairState {
    int64_t local_rows = 0;
    int64_t local_max_usn = 0;
    int64_t remote_rows = 0;
    int64_t remote_max_usn = 0;
    std::string setting;
  };
  bool ReadPairState(PairState* state) const;
  // Whether the pair is now as the last run of it left it with nothing to do.
  bool Settled() const;
  // Records with the pair's statistics the files this run left waiting (ITreeManager::
  // SetFilesWaiting): what the final comparison still pulls after decisions were left unapplied,
  // or none. A wait that begins asks for a scan of the local tree, unless what held decisions
  // back was only this device's own changes its scan has not recorded.
  void NoteFilesWaiting(const SyncFileTask& final_pass);

  SyncUpdater sync_updater_;
  std::unique_ptr<Device> device_;
  err_t result_ = ERR_OK;
  int32_t dropped_ = 0;
  // Of the decisions left unapplied, those judged unable to land, and what they wait for; those
  // held back for a folder that waits for its disk.
  int32_t blocked_ = 0;
  int32_t held_for_disk_ = 0;
  // Of the decisions left unapplied, those that wait for this device's scan of its own change.
  int32_t unscanned_ = 0;
  std::vector<LandingCause> wait_causes_;
  std::string remote_ip_;
  bool is_manual_;
  bool skipped_compare_ = false;
};

// Forgets what every pair's last run left behind, so the next sync of each compares its trees in
// full (the databases were opened or closed).
void ForgetSettledPairs();

}  // namespace qv

#endif  // QV_CORE_SYNC_SYNC_WORKER_H_
