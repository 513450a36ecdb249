// The monitor of a task whose caller gave none: every report is dropped.
#ifndef QV_CORE_TRANSFER_NULL_TASK_MONITOR_H_
#define QV_CORE_TRANSFER_NULL_TASK_MONITOR_H_

#include "core/transfer/task_monitor.h"

namespace qv {

class NullTaskMonitor : public ITaskMonitor {
 public:
  void OnFileTransfered(int32_t) override {}
  void OnFileSkiped(int32_t) override {}
  void OnByteTransfered(int64_t) override {}
  void OnByteSkiped(int64_t) override {}
  void OnFileTransfer(const std::string&) override {}
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_NULL_TASK_MONITOR_H_
