// The content phase of a sync run fetches the pulled files in batches, one batch ahead: while the
// sync's thread checks and applies a fetched batch, the next one is fetched on a helper thread,
// so that the network and the disk work at the same time.
#ifndef QV_CORE_SYNC_FETCH_AHEAD_H_
#define QV_CORE_SYNC_FETCH_AHEAD_H_

#include <stddef.h>
#include <stdint.h>

#include <future>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/thread_annotations.h"
#include "core/transfer/transfer_task.h"

namespace qv {

class ITaskMonitor;
class ITransferServer;
class RootedDir;
struct FileStat;

// Gives each fetched file the source's mode and mtime while it is still open, and keeps the
// digest of the bytes written, so that neither the check nor the move opens it again.
//
// Thread contract: Expect and Take come from the sync's thread while the observer calls come from
// the thread that runs a batch's fetch, at the same time: the two maps are shared under mutex_.
// The sources recorded are borrowed rows of the sync's decisions, which outlive the phase.
class FetchedFiles : public IReceivedFileObserver {
 public:
  // tmp_dir is the download folder's path, for log lines.
  explicit FetchedFiles(std::string tmp_dir) : tmp_dir_(std::move(tmp_dir)) {}

  // The file fetched for source is to be checked against it.
  void Expect(const FileStat& source) EXCLUDES(mutex_);
  // The digest of the file fetched for source when it arrived whole, taken out; false when it
  // did not arrive (whole).
  bool Take(const FileStat& source, std::string* sha1) EXCLUDES(mutex_);

  // A file made new is made with the source's mode: most need no change of mode afterwards. One
  // its owner may not write is made as before and given its mode once written whole, so that a
  // copy cut short can still be opened again and overwritten.
  int OnFileReceiving(const std::string& relative_path) EXCLUDES(mutex_) override;
  bool OnFileReceived(const std::string& relative_path, int fd, const std::string& sha1,
                      int made_mode) EXCLUDES(mutex_) override;

 private:
  const std::string tmp_dir_;
  Mutex mutex_;
  std::unordered_map<std::string, const FileStat*> sources_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::string> sha1_ GUARDED_BY(mutex_);
};

// The batches of one content phase: each is a GET task filled on the sync's thread, then fetched
// on a helper thread while the sync's thread goes on. At most one batch is in flight: the caller
// waits for (or cancels) the one in flight before it starts the next, so batches are fetched one
// after another, in the order they were started.
//
// Thread contract: made, driven and destroyed on the sync's thread (the thread that runs the
// SyncFileTask); every method is called there. A batch's task is made and filled there
// (NewBatch, and Expect through fetched_files()), runs its Execute on a helper thread of its own
// from Start until Wait or Cancel joins that thread, and is destroyed on the sync's thread. While
// a batch is in flight the sync's thread shares with its helper:
//   - the fetched files' records: under FetchedFiles::mutex_ (see FetchedFiles);
//   - the task in flight: the sync's thread reaches it only through the transfer server's
//     CancelTask, which may come from any thread, and destroys it only after the join;
//   - the fetch folder and the monitor: used by the fetches alone, one after another (each is
//     started after the one before was joined), never by the sync's thread while one runs;
//   - the download folder's path: fixed for the phase.
// Destroying the object with a batch still in flight waits for that batch to end.
class FetchAhead {
 public:
  // server and monitor are borrowed and outlive the object; folder is the download folder
  // already open (null: each fetch opens tmp_dir itself). Tasks fetch the remote tree's files
  // from data_uri into tmp_dir.
  FetchAhead(ITransferServer* server, ITaskMonitor* monitor, int32_t local_tree_id,
             std::string remote_tree_uuid, std::string data_uri, std::string tmp_dir,
             std::unique_ptr<RootedDir> folder);
  ~FetchAhead();
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // A new batch's task, bound to the fetched files' records and the fetch folder; null when the
  // server has no task for the format.
  std::unique_ptr<IGetTask> NewBatch();
  FetchedFiles* fetched_files() { return &fetched_files_; }

  // Starts fetching batch on a helper thread; none may be in flight. last is the caller's mark of
  // the batch, given back by Wait. A null batch is not fetched: it fails at once (2).
  void Start(std::unique_ptr<IGetTask> batch, size_t last);
  // Whether a batch was started and not yet waited for or cancelled.
  bool in_flight() const { return in_flight_; }
  // Waits for the batch in flight to end: its result, and its mark in *last.
  [[nodiscard]] err_t Wait(size_t* last);
  // Cancels the batch in flight (it ends at its next chunk) and waits for it to end; what it
  // fetched is left unapplied.
  void Cancel();

 private:
  ITransferServer* server_;
  ITaskMonitor* monitor_;
  const int32_t local_tree_id_;
  const std::string remote_tree_uuid_;
  const std::string data_uri_;
  const std::string tmp_dir_;
  std::unique_ptr<RootedDir> folder_;
  FetchedFiles fetched_files_;
  // The batch in flight: its task, its result to come and its mark.
  bool in_flight_ = false;
  std::unique_ptr<IGetTask> task_;
  std::future<err_t> rc_;
  size_t last_ = 0;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_FETCH_AHEAD_H_
