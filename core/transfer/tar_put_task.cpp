#include "core/transfer/tar_put_task.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <istream>
#include <ostream>

#include "core/foundation/base/log.h"
#include "core/foundation/base/unique_fd.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/syncbase/path_rules.h"
#include "core/transfer/fdbuf.h"
#include "core/transfer/null_task_monitor.h"
#include "core/transfer/start_speed_helper.h"
#include "core/transfer/tar.h"
#include "core/transfer/tar_stream_callbacks.h"
#include "core/transfer/task_monitor.h"
#include "core/transfer/tasks_manager.h"
#include "core/transfer/transfer_client_socket.h"
#include "core/transfer/transfer_head.h"
#include "core/transfer/transfer_server.h"

namespace qv {

namespace {

// Reads exactly size bytes; false at a failure or an early end.
bool ReadFull(int fd, char* buf, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The path of real_path beneath root, in the form "/a/b"; empty when it lies elsewhere.
std::string BeneathRoot(std::string root, const std::string& real_path) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return real_path;
  if (real_path.size() <= root.size() + 1 || real_path.compare(0, root.size(), root) != 0 ||
      real_path[root.size()] != '/') {
    return std::string();
  }
  return real_path.substr(root.size());
}

}  // namespace

TarPutTask::TarPutTask(ITaskMonitor* monitor, int32_t local_tree_id,
                       const std::string& remote_tree_uuid, const std::string& peer_address,
                       SSL_CTX* ssl_ctx)
    : peer_address_(peer_address),
      remote_tree_uuid_(remote_tree_uuid),
      local_tree_id_(local_tree_id),
      ssl_ctx_(ssl_ctx),
      monitor_(monitor),
      task_id_(GetTasksManager()->AddTask()) {}

TarPutTask::~TarPutTask() { GetTasksManager()->SetTaskAbort(task_id_); }

err_t TarPutTask::AppendFile(const std::string& real_path, const std::string& tar_path,
                             int64_t length) {
  real_paths_.push_back(real_path);
  tar_paths_.push_back(tar_path);
  if (tar_path == kPushMetaTarPath) {
    lengths_.push_back(0);
    return ERR_OK;
  }
  lengths_.push_back(length);
  total_size_ += length;
  ++total_files_;
  return ERR_OK;
}

err_t TarPutTask::AppendFile(const std::string& real_path, const std::string& tar_path,
                             const std::string& extra, int64_t length) {
  real_paths_.push_back(real_path);
  tar_paths_.push_back(tar_path);
  extras_.push_back(extra);
  lengths_.push_back(length);
  total_size_ += length;
  ++total_files_;
  return ERR_OK;
}

err_t TarPutTask::Execute() {
  NullTaskMonitor null_monitor;
  ITaskMonitor* monitor = monitor_ != nullptr ? monitor_ : &null_monitor;
  ITreeAgent* agent = GetTransferServer()->GetTreeAgent();
  if (agent == nullptr) {
    QV_LOG_E("Remote tree(%s) does not exist", remote_tree_uuid_.c_str());
    return ERR_TREE_NOENT;
  }
  int32_t peer_tree_id = agent->GetTreeId(remote_tree_uuid_);
  if (peer_tree_id == -1) {
    QV_LOG_E("Remote tree(%s) does not exist", remote_tree_uuid_.c_str());
    return ERR_TREE_NOENT;
  }
  std::unique_ptr<OsTcpSocket> socket = CreateTransferSocket(
      peer_address_, ssl_ctx_, SO_SNDBUF, "Set socket os send buf length(256K) fail: %s");
  if (!socket) return ERR_OS_SOCKET;
  TaskSocketAttachment attachment(task_id_, socket->fd());
  if (socket->Connect() != 0) {
    QV_LOG_E("Put task connect fail: %s", OsGetLastErr());
    return ERR_OS_SOCKET;
  }

  fdbuf buf(socket.get());
  std::ostream out(&buf);
  std::istream in(&buf);
  TarCallbacks callbacks = TarClientWriteCallbacks();
  TAR* t = nullptr;
  if (tar_open_raw(&t, &callbacks, TAR_GNU, O_RDONLY, &out) != 0) return ERR_TAR;
  TarCloseHelper close_tar(t);

  std::string head = FormatTransferHead(
      "PUT", remote_tree_uuid_, agent->GetTreeUuid(local_tree_id_), total_size_, total_files_);
  QV_LOG_I("Send http header: %s", head.c_str());
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.flush();
  if (!out) {
    QV_LOG_E("Put task send http_header fail: %s", OsGetLastErr());
    return ERR_TAR;
  }

  // Every entry is read beneath the local tree root, links followed only as far as they stay
  // inside it: an entry swapped for a link after the scan cannot send what lies elsewhere.
  const std::string local_root = agent->GetTreeRoot(agent->GetTreeUuid(local_tree_id_));
  RootedDir rooted(local_root);
  if (local_root.empty() || !rooted.ok()) {
    QV_LOG_E("Put task open local tree root(%s) fail: %s", local_root.c_str(), OsGetLastErr());
  }

  StartSpeedHelper speed;
  std::unique_ptr<char[]> chunk(new char[kTransferChunk]);
  for (size_t i = 0; i < real_paths_.size(); ++i) {
    const std::string& real_path = real_paths_[i];
    const std::string& tar_path = tar_paths_[i];
    const bool meta = tar_path == kPushMetaTarPath;
    QV_LOG_I("Put file: %s", real_path.c_str());
    auto skip = [&](int64_t length) {
      if (meta) return;
      QV_LOG_I("Put task skip file(%s), length(%lld)", real_path.c_str(),
               static_cast<long long>(length));
      monitor->OnFileSkiped(1);
      monitor->OnByteSkiped(lengths_[i]);
    };
    if (!IsAcceptablePeerPath(tar_path, meta ? kPeerPathAllowPushMeta : kPeerPathEntry)) {
      skip(lengths_[i]);
      continue;
    }
    const std::string rel = rooted.ok() ? BeneathRoot(local_root, real_path) : std::string();
    if (rel.empty()) {
      if (rooted.ok()) QV_LOG_W("Put task skip file(%s): not in the local tree", real_path.c_str());
      skip(lengths_[i]);
      continue;
    }
    // One look per file: the file is opened and its descriptor examined. Only a failed open
    // looks again, to tell an entry that is gone or leads out of the tree (skipped quietly) or a
    // folder that may not be listed (sent as a folder) from a file that cannot be read.
    struct stat st;
    UniqueFd file(rooted.OpenForRead(rel, &st));
    bool directory = false;
    if (!file) {
      const int open_errno = errno;
      if (open_errno == EINVAL) {
        if (!S_ISDIR(st.st_mode)) {
          skip(lengths_[i]);
          continue;
        }
      } else if (rooted.Stat(rel, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        skip(lengths_[i]);
        continue;
      } else if (S_ISREG(st.st_mode)) {
        errno = open_errno;
        QV_LOG_E("Put task open file(%s) fail: %s", real_path.c_str(), OsGetLastErr());
        skip(static_cast<int64_t>(st.st_size));
        continue;
      }
      directory = true;
    }
    const int64_t size = directory ? 0 : static_cast<int64_t>(st.st_size);
    const int permissions = static_cast<int>(st.st_mode & 0xfff);
    if (!directory && size > kTarMaxFileSize) {
      QV_LOG_W("Put task skip file(%s): %lld bytes cannot be described in the stream",
               real_path.c_str(), static_cast<long long>(size));
      skip(size);
      continue;
    }
    mode_t mode = static_cast<mode_t>(permissions) | (directory ? S_IFDIR : S_IFREG);
    if (TarWriteEntryHeader(t, tar_path, mode, directory, size) != 0) {
      QV_LOG_E("Put task write file(%s)tar header fail: %s", tar_path.c_str(), OsGetLastErr());
      skip(size);
      continue;
    }
    if (!meta) monitor->OnFileTransfer(tar_path);
    if (directory) {
      if (!meta) monitor->OnFileTransfered(1);
      continue;
    }
    int64_t remaining = size;
    while (remaining > 0) {
      if (!agent->AllowPut(local_tree_id_, peer_tree_id, tar_path) ||
          GetTasksManager()->TaskAbort(task_id_)) {
        QV_LOG_I("Put task aborted.");
        return ERR_CANCEL;
      }
      size_t n = remaining < static_cast<int64_t>(kTransferChunk) ? static_cast<size_t>(remaining)
                                                                  : kTransferChunk;
      if (!ReadFull(file.get(), chunk.get(), n)) {
        QV_LOG_E("tar_put_task: fread() fail:%s:%s", OsGetLastErr(), real_path.c_str());
        return ERR_OS_IO;
      }
      out.write(chunk.get(), static_cast<std::streamsize>(n));
      if (!out) {
        QV_LOG_E("tar_put_task: socket write fail:%s:%s", OsGetLastErr(), real_path.c_str());
        return ERR_OS_IO;
      }
      remaining -= static_cast<int64_t>(n);
      if (!meta) monitor->OnByteTransfered(static_cast<int64_t>(n));
    }
    if (!meta) monitor->OnFileTransfered(1);
  }

  out.flush();
  if (!out) {
    QV_LOG_E("Ostream flush fail: %s", OsGetLastErr());
    return ERR_OS_IO;
  }
  if (socket->Shutdown("w") != 0) {
    QV_LOG_E("Put task shutdown socket(\"w\") fail: %s", OsGetLastErr());
    return ERR_OS_SOCKET;
  }
  std::string status;
  err_t rc = ReadTransferStatus(in, &status);
  if (rc == ERR_OS_IO) {
    QV_LOG_E("Put task recv http response fail: %s", OsGetLastErr());
    return ERR_OS_IO;
  }
  if (rc == ERR_REFUSED) {
    QV_LOG_I("Put task refused by server.");
    return ERR_REFUSED;
  }
  return ERR_OK;
}

}  // namespace qv
