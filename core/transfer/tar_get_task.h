// The client side of a GET: names files of a tree on another device in a TarGetFileList and
// receives them as a tar stream. TarGetTask writes them into a temporary folder of a local tree
// (the sync engine); TarDownloadTask writes one file to a chosen path (the single-file
// download).
#ifndef QV_CORE_TRANSFER_TAR_GET_TASK_H_
#define QV_CORE_TRANSFER_TAR_GET_TASK_H_

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "core/transfer/transfer_task.h"
#include "transfer.pb.h"

namespace qv {

class RootedDir;

// The run both tasks share. Runs on its caller's thread; CancelTask (by the task id) may come
// from any thread and takes effect at the next chunk.
class TarGetTaskCommon {
 public:
  TarGetTaskCommon(ITaskMonitor* monitor, int32_t local_tree_id,
                   const std::string& remote_tree_uuid, const std::string& peer_address,
                   SSL_CTX* ssl_ctx);
  virtual ~TarGetTaskCommon();
  TarGetTaskCommon(const TarGetTaskCommon&) = delete;
  TarGetTaskCommon& operator=(const TarGetTaskCommon&) = delete;

 protected:
  // Where the entry with this tree-relative path is written.
  virtual std::string GetTargetPath(const std::string& relative_path) = 0;
  // Whether that entry may be written; asked before every chunk.
  virtual bool AllowPut(const std::string& relative_path) = 0;
  // The folder the entry's target is written beneath, and its path there in *target_rel; null
  // (errno) when there is none.
  virtual RootedDir* TargetFolder(const std::string& relative_path, std::string* target_rel) = 0;
  // Before an entry's target is opened (the permission bits a new target is made with, or -1
  // for the default), and once it was written whole (fd still open, sha1 the digest of its
  // bytes, made_mode the bits it was made with exactly, or -1); false from the second makes the
  // entry count as failed.
  virtual int OnTargetOpening(const std::string& /*relative_path*/) { return -1; }
  // Whether OnTargetWritten needs the digest: hashing costs as much as the copy itself.
  virtual bool WantsDigest() const { return false; }
  virtual bool OnTargetWritten(const std::string& /*relative_path*/, int /*fd*/,
                               const std::string& /*sha1*/, int /*made_mode*/) {
    return true;
  }

  // 0 at the end of the stream; 23 socket failure or no answer; 38 cancelled or refused by
  // AllowPut; 40 tar failure or full disk; 41 refused by the server.
  err_t ExecuteCommon();
  void AddPath(const std::string& relative_path, int64_t length);

  bool has_error_ = false;
  int32_t local_tree_id_;
  std::string remote_tree_uuid_;
  TarGetFileList file_list_;
  std::unordered_set<std::string> requested_;
  std::string peer_address_;
  ITaskMonitor* monitor_;  // borrowed; null reports nothing
  int64_t total_size_ = 0;
  int32_t total_files_ = 0;
  SSL_CTX* ssl_ctx_;
  int32_t task_id_;
};

class TarGetTask : public IGetTask, public TarGetTaskCommon {
 public:
  TarGetTask(ITaskMonitor* monitor, int32_t local_tree_id, const std::string& remote_tree_uuid,
             const std::string& peer_address, SSL_CTX* ssl_ctx);
  ~TarGetTask() override;

  int32_t GetTaskId() override { return task_id_; }
  void SetReceivedObserver(IReceivedFileObserver* observer) override { observer_ = observer; }
  void SetTargetFolder(RootedDir* folder) override { shared_folder_ = folder; }
  err_t AppendFile(const std::string& relative_path, int64_t length) override;
  err_t AppendFile(const std::string& relative_path, const std::string& unused,
                   int64_t length) override;
  // 9 remote tree unknown; 22 tmp_dir is not an existing folder; else the common run's result.
  err_t Execute(const std::string& tmp_dir) override;

 protected:
  std::string GetTargetPath(const std::string& relative_path) override;
  bool AllowPut(const std::string& relative_path) override;
  RootedDir* TargetFolder(const std::string& relative_path, std::string* target_rel) override;
  int OnTargetOpening(const std::string& relative_path) override;
  bool WantsDigest() const override { return observer_ != nullptr; }
  bool OnTargetWritten(const std::string& relative_path, int fd, const std::string& sha1,
                       int made_mode) override;

 private:
  IReceivedFileObserver* observer_ = nullptr;  // borrowed
  RootedDir* shared_folder_ = nullptr;         // borrowed: tmp_dir_ opened by the caller
  std::string tmp_dir_;
  std::unique_ptr<RootedDir> own_folder_;  // tmp_dir_, while Execute runs without a shared one
  RootedDir* rooted_ = nullptr;            // the one of the two in use while Execute runs
  int32_t remote_tree_id_ = -1;
};

class TarDownloadTask : public IDownloadTask, public TarGetTaskCommon {
 public:
  TarDownloadTask(ITaskMonitor* monitor, int32_t local_tree_id, const std::string& remote_tree_uuid,
                  const std::string& peer_address, SSL_CTX* ssl_ctx);
  ~TarDownloadTask() override;

  int32_t GetTaskId() override { return task_id_; }
  // Keeps the pair (replacing an earlier one) and names the path in the request.
  err_t AppendFile(const std::string& relative_path, const std::string& target_path,
                   int64_t length) override;
  // The common run's result when it is not 0; else 2 when the entry was skipped, else 0.
  err_t Execute() override;
  virtual bool PrepareFileParentDir(const std::string& path);

 protected:
  std::string GetTargetPath(const std::string& relative_path) override;
  bool AllowPut(const std::string& relative_path) override;
  RootedDir* TargetFolder(const std::string& relative_path, std::string* target_rel) override;

 private:
  std::string relative_path_;
  std::string target_path_;
  std::unique_ptr<RootedDir> target_dir_;  // the target's folder, once an entry arrived
};

class TarGetTaskFactory : public GetTaskFactory {
 public:
  IGetTask* CreateTask(ITaskMonitor* monitor, int32_t local_tree_id,
                       const std::string& remote_tree_uuid, const std::string& peer_address,
                       SSL_CTX* ssl_ctx) override {
    return new TarGetTask(monitor, local_tree_id, remote_tree_uuid, peer_address, ssl_ctx);
  }
  const char* GetFormat() override { return "tar"; }
};

class TarDownloadTaskFactory : public DownloadTaskFactory {
 public:
  IDownloadTask* CreateTask(ITaskMonitor* monitor, int32_t local_tree_id,
                            const std::string& remote_tree_uuid, const std::string& peer_address,
                            SSL_CTX* ssl_ctx) override {
    return new TarDownloadTask(monitor, local_tree_id, remote_tree_uuid, peer_address, ssl_ctx);
  }
  const char* GetFormat() override { return "tar"; }
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TAR_GET_TASK_H_
