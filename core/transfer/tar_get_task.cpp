#include "core/transfer/tar_get_task.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <istream>
#include <memory>
#include <ostream>

#include "core/foundation/base/log.h"
#include "core/foundation/base/unique_fd.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/foundation/os/sha1.h"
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

// Reads and drops the data of an entry that is not written.
bool DiscardEntry(std::istream* in, int64_t size, char* chunk) {
  while (size > 0) {
    size_t n =
        size < static_cast<int64_t>(kTransferChunk) ? static_cast<size_t>(size) : kTransferChunk;
    in->read(chunk, static_cast<std::streamsize>(n));
    if (!*in || static_cast<size_t>(in->gcount()) != n) return false;
    size -= static_cast<int64_t>(n);
  }
  return true;
}

}  // namespace

TarGetTaskCommon::TarGetTaskCommon(ITaskMonitor* monitor, int32_t local_tree_id,
                                   const std::string& remote_tree_uuid,
                                   const std::string& peer_address, SSL_CTX* ssl_ctx)
    : local_tree_id_(local_tree_id),
      remote_tree_uuid_(remote_tree_uuid),
      peer_address_(peer_address),
      monitor_(monitor),
      ssl_ctx_(ssl_ctx),
      task_id_(GetTasksManager()->AddTask()) {}

TarGetTaskCommon::~TarGetTaskCommon() { GetTasksManager()->SetTaskAbort(task_id_); }

void TarGetTaskCommon::AddPath(const std::string& relative_path, int64_t length) {
  file_list_.add_relative_paths(relative_path);
  requested_.insert(relative_path);
  total_size_ += length;
  ++total_files_;
}

err_t TarGetTaskCommon::ExecuteCommon() {
  has_error_ = false;
  NullTaskMonitor null_monitor;
  ITaskMonitor* monitor = monitor_ != nullptr ? monitor_ : &null_monitor;
  std::unique_ptr<OsTcpSocket> socket = CreateTransferSocket(
      peer_address_, ssl_ctx_, SO_RCVBUF, "Set socket os recv buf length(256K) fail: %s");
  if (!socket) {
    QV_LOG_E("Create socket(%s) fail : %s", peer_address_.c_str(), OsGetLastErr());
    return ERR_OS_SOCKET;
  }
  TaskSocketAttachment attachment(task_id_, socket->fd());
  if (socket->Connect() != 0) {
    QV_LOG_E("Socket(%s) connect fail: %s", peer_address_.c_str(), OsGetLastErr());
    return ERR_OS_SOCKET;
  }

  fdbuf buf(socket.get());
  std::ostream out(&buf);
  std::istream in(&buf);
  ITreeAgent* agent = GetTransferServer()->GetTreeAgent();
  std::string local_uuid = agent != nullptr ? agent->GetTreeUuid(local_tree_id_) : "";
  std::string head =
      FormatTransferHead("GET", remote_tree_uuid_, local_uuid, total_size_, total_files_);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::string list = file_list_.SerializeAsString();
  out.write(list.data(), static_cast<std::streamsize>(list.size()));
  out.flush();
  if (!out || socket->Shutdown("w") != 0) {
    QV_LOG_E("Get task send request fail: %s", OsGetLastErr());
    return ERR_OS_SOCKET;
  }

  std::string status;
  err_t rc = ReadTransferStatus(in, &status);
  if (rc != ERR_OK) {
    QV_LOG_E("Get task recv http response fail: %s",
             rc == ERR_OS_IO ? OsGetLastErr() : status.c_str());
    return rc == ERR_OS_IO ? ERR_OS_SOCKET : ERR_REFUSED;
  }

  TarCallbacks callbacks = TarClientReadCallbacks();
  TAR* t = nullptr;
  if (tar_open_raw(&t, &callbacks, TAR_GNU, O_RDONLY, &in) != 0) return ERR_TAR;
  TarCloseHelper close_tar(t);
  StartSpeedHelper speed;

  std::unique_ptr<char[]> chunk(new char[kTransferChunk]);
  Sha1Stream sha1;
  const bool digest = WantsDigest();
  while (th_read(t) == 0) {
    std::string path = th_get_pathname(t);
    QV_LOG_I("Get file: %s", path.c_str());
    const bool directory = th_is_directory(t);
    std::string rel = TarEntryRelPath(path, directory);
    monitor->OnFileTransfer(path);
    // Only what was asked for, under an acceptable name, reaches the disk.
    if (!IsAcceptablePeerPath(rel) || requested_.count(rel) == 0) {
      QV_LOG_W("Get task refuses entry path(%s)", path.c_str());
      has_error_ = true;
      monitor->OnFileSkiped(1);
      if (!directory && th_is_regular(t) && !DiscardEntry(&in, th_get_size(t), chunk.get())) break;
      continue;
    }
    if (directory) {
      if (MakeTargetDirectory(rel, th_get_mode(t) & 0777) < 0) {
        QV_LOG_E("Get task mkdir(%s) fail: %s", GetTargetPath(rel).c_str(), OsGetLastErr());
      }
      monitor->OnFileTransfered(1);
      continue;
    }
    if (!th_is_regular(t)) {
      has_error_ = true;
      QV_LOG_E("encounted unsupported file types in tar stream.");
      continue;
    }
    err_t status_rc = ERR_OK;
    OnTargetOpening(rel);
    UniqueFd fd(OpenTarget(rel));
    if (!fd) {
      QV_LOG_E("Get task open file(%s) fail: %s", GetTargetPath(rel).c_str(), OsGetLastErr());
      status_rc = ERR_OS_IO;
    }
    bool write_failed = false;
    (void)sha1.Reset();
    int64_t remaining = th_get_size(t);
    while (remaining > 0) {
      if (!AllowPut(rel) || GetTasksManager()->TaskAbort(task_id_)) {
        QV_LOG_I("Get task aborted.");
        return ERR_CANCEL;
      }
      size_t n = remaining < static_cast<int64_t>(kTransferChunk) ? static_cast<size_t>(remaining)
                                                                  : kTransferChunk;
      in.read(chunk.get(), static_cast<std::streamsize>(n));
      if (!in || static_cast<size_t>(in.gcount()) != n) {
        QV_LOG_E("Get task read file content fail: %s", OsGetLastErr());
        in.clear();
        status_rc = ERR_TAR;
        break;
      }
      remaining -= static_cast<int64_t>(n);
      monitor->OnByteTransfered(static_cast<int64_t>(n));
      if (fd && !TarWriteEntryChunk(fd.get(), chunk.get(), n, &write_failed)) return ERR_TAR;
      if (write_failed) status_rc = ERR_TAR;
      // Hashed on the way to the disk, so that no one reads the file back for its check.
      if (status_rc == ERR_OK && digest) sha1.Update(chunk.get(), n);
    }
    if (status_rc == ERR_OK) {
      std::string hex;
      if ((digest && !sha1.HexDigest(&hex)) || !OnTargetWritten(rel, fd.get(), hex)) {
        status_rc = ERR_OS_IO;
      }
    }
    fd.reset();
    if (status_rc == ERR_OK) {
      monitor->OnFileTransfered(1);
    } else {
      has_error_ = true;
      monitor->OnFileSkiped(1);
    }
  }
  return ERR_OK;
}

TarGetTask::TarGetTask(ITaskMonitor* monitor, int32_t local_tree_id,
                       const std::string& remote_tree_uuid, const std::string& peer_address,
                       SSL_CTX* ssl_ctx)
    : TarGetTaskCommon(monitor, local_tree_id, remote_tree_uuid, peer_address, ssl_ctx) {}

TarGetTask::~TarGetTask() = default;

err_t TarGetTask::AppendFile(const std::string& relative_path, int64_t length) {
  AddPath(relative_path, length);
  return ERR_OK;
}

err_t TarGetTask::AppendFile(const std::string& relative_path, const std::string& /*unused*/,
                             int64_t length) {
  AddPath(relative_path, length);
  return ERR_OK;
}

err_t TarGetTask::Execute(const std::string& tmp_dir) {
  ITreeAgent* agent = GetTransferServer()->GetTreeAgent();
  remote_tree_id_ = agent != nullptr ? agent->GetTreeId(remote_tree_uuid_) : -1;
  if (remote_tree_id_ == -1) {
    QV_LOG_E("Remote Tree(%s) does not exist", remote_tree_uuid_.c_str());
    return ERR_TREE_NOENT;
  }
  tmp_dir_ = tmp_dir;
  rooted_ = std::make_unique<RootedDir>(tmp_dir);
  if (!rooted_->ok()) {
    QV_LOG_E("tmp_dir(%s) should exits but not", tmp_dir.c_str());
    rooted_.reset();
    return ERR_OS_IO;
  }
  err_t rc = ExecuteCommon();
  rooted_.reset();
  return rc;
}

std::string TarGetTask::GetTargetPath(const std::string& relative_path) {
  std::string path = tmp_dir_;
  OsPathAppend(&path, relative_path);
  return path;
}

bool TarGetTask::AllowPut(const std::string& relative_path) {
  return GetTransferServer()->GetTreeAgent()->AllowPut(local_tree_id_, remote_tree_id_,
                                                       relative_path);
}

int TarGetTask::OpenTarget(const std::string& relative_path) {
  return rooted_->CreateFile(relative_path);
}

int TarGetTask::MakeTargetDirectory(const std::string& relative_path, mode_t mode) {
  return rooted_->MakeDirectory(relative_path, mode);
}

void TarGetTask::OnTargetOpening(const std::string& relative_path) {
  if (observer_ != nullptr) observer_->OnFileReceiving(relative_path);
}

bool TarGetTask::OnTargetWritten(const std::string& relative_path, int fd,
                                 const std::string& sha1) {
  return observer_ == nullptr || observer_->OnFileReceived(relative_path, fd, sha1);
}

TarDownloadTask::TarDownloadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                 const std::string& remote_tree_uuid,
                                 const std::string& peer_address, SSL_CTX* ssl_ctx)
    : TarGetTaskCommon(monitor, local_tree_id, remote_tree_uuid, peer_address, ssl_ctx) {}

TarDownloadTask::~TarDownloadTask() = default;

err_t TarDownloadTask::AppendFile(const std::string& relative_path, const std::string& target_path,
                                  int64_t length) {
  relative_path_ = relative_path;
  target_path_ = target_path;
  AddPath(relative_path, length);
  return ERR_OK;
}

err_t TarDownloadTask::Execute() {
  err_t rc = ExecuteCommon();
  if (rc != ERR_OK) return rc;
  return has_error_ ? ERR_GENERAL : ERR_OK;
}

bool TarDownloadTask::PrepareFileParentDir(const std::string& /*path*/) { return true; }

std::string TarDownloadTask::GetTargetPath(const std::string& /*relative_path*/) {
  return target_path_;
}

bool TarDownloadTask::AllowPut(const std::string& /*relative_path*/) { return true; }

int TarDownloadTask::OpenTarget(const std::string& relative_path) {
  // The target is the local caller's own choice; only the entry's name came from the peer.
  if (relative_path != relative_path_) {
    errno = EINVAL;
    return -1;
  }
  if (OsCreateDirectory(OsDirName(target_path_), false) != 0) {
    QV_LOG_E("PepareFileParentDir for (%s) fail", target_path_.c_str());
    return -1;
  }
  return open(target_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int TarDownloadTask::MakeTargetDirectory(const std::string& /*relative_path*/, mode_t mode) {
  if (OsCreateDirectory(OsDirName(target_path_), false) != 0) return -1;
  if (mkdir(target_path_.c_str(), mode & 0777) == 0) return 0;
  return errno == EEXIST ? 1 : -1;
}

}  // namespace qv
