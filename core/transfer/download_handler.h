// The single-file download: each download runs on a thread of its own, finds a device that holds
// the file, and fetches it with a download task straight to the target path.
#ifndef QV_CORE_TRANSFER_DOWNLOAD_HANDLER_H_
#define QV_CORE_TRANSFER_DOWNLOAD_HANDLER_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/os/os_thread.h"
#include "core/store/models/api_records.h"
#include "core/transfer/abortable.h"

namespace qv {

class DownloadMonitor;

// One download. Run is the thread body; QueryStatus, Abort and the destructor come from the
// handler's callers. mutex_ guards monitor_, error_ and done_; the rest is written before the
// thread starts or by the thread alone.
class DownloadThread : public OsThread, public IAbortable {
 public:
  DownloadThread(int32_t sync_id, const std::string& sync_uuid, const std::string& relative_path,
                 const std::string& target_path);
  // Cancels the transfer, aborts the search for a source and joins the thread.
  ~DownloadThread() override;

  int Run() override;
  void Abort() override { aborted_.store(true); }
  bool IsAborted() override { return aborted_.load(); }
  void QueryStatus(DownloadStatus* status);

 private:
  void RunIntern();
  // Finds a device that holds the file as a normal regular file; sets error_ on failure.
  bool GetDownloadSource();
  void SetError(err_t error);

  Mutex mutex_;
  std::unique_ptr<DownloadMonitor> monitor_ GUARDED_BY(mutex_);
  int32_t sync_id_;
  std::string sync_uuid_;
  std::string relative_path_;
  std::string target_path_;
  std::atomic<bool> aborted_{false};
  err_t error_ GUARDED_BY(mutex_) = ERR_OK;
  int32_t local_tree_id_ = -1;
  std::string local_tree_uuid_;
  std::string remote_tree_uuid_;
  std::string source_address_;
  int64_t length_ = -1;
  int64_t mtime_ = 0;  // the file's, from the answer that named the source
  bool done_ GUARDED_BY(mutex_) = false;
  std::atomic<int32_t> transfer_task_id_{-1};
};

class IDownloadHandler {
 public:
  virtual ~IDownloadHandler() = default;
  // 0 with the new id in *task_id (written even when the start fails); 7 unknown sync; 24 no
  // thread.
  [[nodiscard]] virtual err_t Startup(int32_t sync_id, const std::string& relative_path,
                                      const std::string& target_path, int32_t* task_id) = 0;
  // Stops and forgets one download; 54 for an unknown id.
  [[nodiscard]] virtual err_t Shutdown(int32_t task_id) = 0;
  [[nodiscard]] virtual err_t QueryStatus(int32_t task_id, DownloadStatus* status) = 0;
  // Stops and forgets every download; ids start again at 0.
  virtual void CleanUp() = 0;
  static IDownloadHandler* GetInstance();
};

// Safe from any thread: the mutex is held for the whole of every operation, including the join
// of a deleted download; download threads never take it.
class DownloadHandler : public IDownloadHandler {
 public:
  err_t Startup(int32_t sync_id, const std::string& relative_path, const std::string& target_path,
                int32_t* task_id) override;
  err_t Shutdown(int32_t task_id) override;
  err_t QueryStatus(int32_t task_id, DownloadStatus* status) override;
  void CleanUp() override;

  static DownloadHandler handler;

 private:
  Mutex mutex_;
  int32_t next_task_id_ GUARDED_BY(mutex_) = 0;
  std::map<int32_t, std::unique_ptr<DownloadThread>> threads_ GUARDED_BY(mutex_);
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_DOWNLOAD_HANDLER_H_
