// The progress of one single-file download: bytes left and a speed computed once a second.
#ifndef QV_CORE_TRANSFER_DOWNLOAD_MONITOR_H_
#define QV_CORE_TRANSFER_DOWNLOAD_MONITOR_H_

#include <stdint.h>

#include "core/foundation/base/mutex.h"
#include "core/foundation/os/os_timer.h"
#include "core/transfer/task_monitor.h"

namespace qv {

// Reports come from the download's transfer thread, ticks from the timer thread and reads from
// the API's thread; every number is guarded by mutex_. The destructor stops the timer and
// returns only when no tick runs any more, so no tick ever reaches a freed monitor. It must not
// be destroyed while mutex_ is held.
class DownloadMonitor : public ITaskMonitor, public IOnTimer {
 public:
  explicit DownloadMonitor(int64_t length);
  ~DownloadMonitor() override;
  DownloadMonitor(const DownloadMonitor&) = delete;
  DownloadMonitor& operator=(const DownloadMonitor&) = delete;

  void OnByteTransfered(int64_t count) override;
  void OnFileTransfered(int32_t) override {}
  void OnFileSkiped(int32_t) override {}
  void OnByteSkiped(int64_t) override {}
  void OnFileTransfer(const std::string&) override {}
  void OnTimer() override;

  int64_t total() const { return total_; }
  int64_t bytes_left();
  int64_t speed();

 private:
  void CalcSpeed() REQUIRES(mutex_);

  const int64_t total_;
  int64_t bytes_left_ GUARDED_BY(mutex_);
  int64_t speed_ GUARDED_BY(mutex_) = 0;
  int64_t last_left_ GUARDED_BY(mutex_);
  int64_t last_time_ms_ GUARDED_BY(mutex_);
  bool first_chunk_ GUARDED_BY(mutex_) = true;
  Mutex mutex_;
  OsTimer timer_;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_DOWNLOAD_MONITOR_H_
