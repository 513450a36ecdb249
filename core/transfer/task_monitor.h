// The progress sink of one transfer.
#ifndef QV_CORE_TRANSFER_TASK_MONITOR_H_
#define QV_CORE_TRANSFER_TASK_MONITOR_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "core/store/models/tree_manager.h"

namespace qv {

// Used by the one thread that runs its transfer; implementations that share state lock it.
class ITaskMonitor {
 public:
  virtual ~ITaskMonitor() = default;
  virtual void OnFileTransfered(int32_t count) = 0;
  virtual void OnFileSkiped(int32_t count) = 0;
  virtual void OnByteTransfered(int64_t count) = 0;
  virtual void OnByteSkiped(int64_t count) = 0;
  // The transfer of the file with that path begins.
  virtual void OnFileTransfer(const std::string& path) = 0;
};

// Feeds one transfer's progress into the tree statistics. The statistics announced at
// construction and not reported done or skipped are taken off again at destruction, however the
// transfer ended.
class TaskMonitor : public ITaskMonitor {
 public:
  TaskMonitor(int32_t tree_id, int32_t peer_tree_id, StatusType kind, int32_t files, int64_t bytes);
  ~TaskMonitor() override;
  TaskMonitor(const TaskMonitor&) = delete;
  TaskMonitor& operator=(const TaskMonitor&) = delete;

  void OnFileTransfered(int32_t count) override;
  void OnFileSkiped(int32_t count) override;
  void OnByteTransfered(int64_t count) override;
  void OnByteSkiped(int64_t count) override;
  void OnFileTransfer(const std::string& path) override;

 private:
  int32_t files_ = 0;
  int32_t files_done_ = 0;
  int64_t bytes_ = 0;
  int64_t bytes_done_ = 0;
  StatusType kind_;
  std::weak_ptr<ITreeStat> tree_stat_;
  std::weak_ptr<ITreePairStat> pair_stat_;
  int32_t tree_id_;
  int32_t peer_tree_id_;
};

// The same for one indexing pass of a scan.
class IndexMonitor {
 public:
  IndexMonitor(int32_t tree_id, int32_t files);
  ~IndexMonitor();
  IndexMonitor(const IndexMonitor&) = delete;
  IndexMonitor& operator=(const IndexMonitor&) = delete;

  void OnFileIndexed(int32_t count);

 private:
  int32_t files_ = 0;
  int32_t files_indexed_ = 0;
  std::weak_ptr<ITreeStat> tree_stat_;
  int32_t tree_id_;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TASK_MONITOR_H_
