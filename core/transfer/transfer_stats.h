// Where transfers report to the tree statistics: the speed timer that runs while any transfer
// runs, and the monitor the server makes for each served request. The statistics live in the
// store and are installed by whoever starts the core; with none installed transfers report
// nothing.
#ifndef QV_CORE_TRANSFER_TRANSFER_STATS_H_
#define QV_CORE_TRANSFER_TRANSFER_STATS_H_

#include <stdint.h>

#include <memory>

#include "core/foundation/errors.h"
#include "core/transfer/task_monitor.h"

namespace qv {

// Called from any transfer thread at once: implementations lock their own state.
class ITransferStats {
 public:
  virtual ~ITransferStats() = default;
  [[nodiscard]] virtual err_t StartupTimer() = 0;
  [[nodiscard]] virtual err_t ShutdownTimer() = 0;
  // The monitor of one served request; the server destroys it when the request ends.
  virtual std::unique_ptr<ITaskMonitor> CreateTaskMonitor(int32_t tree_id, int32_t peer_tree_id,
                                                          StatusType kind, int32_t files,
                                                          int64_t bytes) = 0;
};

// Installs the statistics (borrowed; null removes them). Install before the server starts and
// remove after it stopped.
void SetTransferStats(ITransferStats* stats);
ITransferStats* GetTransferStats();

// A monitor that drops every report: what a request gets when no statistics are installed.
class NullTaskMonitor : public ITaskMonitor {
 public:
  void OnFileTransfered(int32_t) override {}
  void OnFileSkiped(int32_t) override {}
  void OnByteTransfered(int64_t) override {}
  void OnByteSkiped(int64_t) override {}
  void OnFileTransfer(const std::string&) override {}
};

// Starts the speed timer for the rest of a transfer and stops it when it goes out of scope.
class StartSpeedHelper {
 public:
  StartSpeedHelper();
  ~StartSpeedHelper();
  StartSpeedHelper(const StartSpeedHelper&) = delete;
  StartSpeedHelper& operator=(const StartSpeedHelper&) = delete;

 private:
  ITransferStats* stats_;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TRANSFER_STATS_H_
