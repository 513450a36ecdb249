// The progress sink of one transfer.
#ifndef QV_CORE_TRANSFER_TASK_MONITOR_H_
#define QV_CORE_TRANSFER_TASK_MONITOR_H_

#include <stdint.h>

#include <string>

namespace qv {

// The kind of work, as the tree statistics count it.
enum StatusType {
  STATUS_TYPE_UPLOAD = 0,    // this device sends
  STATUS_TYPE_DOWNLOAD = 1,  // this device receives
  STATUS_TYPE_INDEX = 2,     // indexing by a scan
};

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

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TASK_MONITOR_H_
