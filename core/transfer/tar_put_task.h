// The client side of a PUT: sends files of a local tree to a tree on another device as a tar
// stream, the push metadata file last.
#ifndef QV_CORE_TRANSFER_TAR_PUT_TASK_H_
#define QV_CORE_TRANSFER_TAR_PUT_TASK_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "core/transfer/transfer_task.h"

namespace qv {

// The tar path of the push metadata file.
inline constexpr char kPushMetaTarPath[] = "/.quorvel.meta";

// Runs on its caller's thread; CancelTask (by the task id) may come from any thread and takes
// effect at the next chunk.
class TarPutTask : public IPutTask {
 public:
  // The monitor is borrowed (null reports nothing); it must outlive the task.
  TarPutTask(ITaskMonitor* monitor, int32_t local_tree_id, const std::string& remote_tree_uuid,
             const std::string& peer_address, SSL_CTX* ssl_ctx);
  ~TarPutTask() override;

  int32_t GetTaskId() override { return task_id_; }
  // real_path lies beneath the local tree root (an entry elsewhere is skipped); it is read there
  // as the GET server reads its tree. The metadata file (tar path "/.quorvel.meta") is not
  // counted; callers append it last.
  err_t AppendFile(const std::string& real_path, const std::string& tar_path,
                   int64_t length) override;
  // The same, counting every entry including the metadata file.
  err_t AppendFile(const std::string& real_path, const std::string& tar_path,
                   const std::string& extra, int64_t length) override;
  // 0; 9 remote tree unknown; 22 file read or stream failure, or no status line; 23 socket
  // failure; 38 cancelled or refused by AllowPut; 40 tar or head failure; 41 refused.
  err_t Execute() override;

 private:
  std::vector<std::string> real_paths_;
  std::vector<std::string> tar_paths_;
  std::vector<std::string> extras_;  // kept, never read
  std::vector<int64_t> lengths_;     // one per entry; 0 for an uncounted metadata file
  std::string peer_address_;
  std::string remote_tree_uuid_;
  int32_t local_tree_id_;
  SSL_CTX* ssl_ctx_;
  int64_t total_size_ = 0;
  int32_t total_files_ = 0;
  ITaskMonitor* monitor_;
  int32_t task_id_;
};

class TarPutTaskFactory : public PutTaskFactory {
 public:
  IPutTask* CreateTask(ITaskMonitor* monitor, int32_t local_tree_id,
                       const std::string& remote_tree_uuid, const std::string& peer_address,
                       SSL_CTX* ssl_ctx) override {
    return new TarPutTask(monitor, local_tree_id, remote_tree_uuid, peer_address, ssl_ctx);
  }
  const char* GetFormat() override { return "tar"; }
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TAR_PUT_TASK_H_
