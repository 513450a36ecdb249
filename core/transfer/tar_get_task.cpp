/*
 * Requests a list of files from a peer and writes the tar entries that come back to local targets.
 * Paths are added first; the common run then sends head and list over one socket, closes its
 * sending side, reads the status and handles the entries one by one. Virtual hooks decide where an
 * entry goes, whether it may be written and what happens once it is complete. One task type writes
 * beneath a temporary folder and can involve an observer, the other writes a single file to a path
 * its caller chose. A failed entry sets a shared error flag and does not by itself fail the common
 * run.
 */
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
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/foundation/os/sha1.h"
#include "core/syncbase/path_rules.h"
#include "core/transfer/fdbuf.h"
#include "core/transfer/null_task_monitor.h"
#include "core/transfer/start_speed_helper.h"
#include "core/transfer/tar.h"
#include "core/transfer/tar_entry_receiver.h"
#include "core/transfer/tar_stream_callbacks.h"
#include "core/transfer/task_monitor.h"
#include "core/transfer/tasks_manager.h"
#include "core/transfer/transfer_client_socket.h"
#include "core/transfer/transfer_head.h"
#include "core/transfer/transfer_server.h"

namespace qv {

// The task id is taken here and not when the run starts, so a caller can already hold it before
// Execute.
TarGetTaskCommon::TarGetTaskCommon(ITaskMonitor* monitor, int32_t local_tree_id,
                                   const std::string& remote_tree_uuid,
                                   const std::string& peer_address, SSL_CTX* ssl_ctx)
    : local_tree_id_(local_tree_id),
      remote_tree_uuid_(remote_tree_uuid),
      peer_address_(peer_address),
      monitor_(monitor),
      ssl_ctx_(ssl_ctx),
      task_id_(GetTasksManager()->AddTask()) {}

// Marks the id as aborted in every case, also after a run that ended normally.
TarGetTaskCommon::~TarGetTaskCommon() { GetTasksManager()->SetTaskAbort(task_id_); }

// Keeps the request's three records in step: the list that is sent, the set that incoming entries
// are checked against, and the totals for the head. Duplicates are not merged in the list or
// totals: the same path added twice with length 10 gives 2 files and 20 bytes, but one member of
// the set.
void TarGetTaskCommon::AddPath(const std::string& relative_path, int64_t length) {
  file_list_.add_relative_paths(relative_path);
  requested_.insert(relative_path);
  total_size_ += length;
  ++total_files_;
}

// Returns ERR_OK even when single entries failed; has_error_ carries that, and the derived task
// decides what to make of it. The flag is reset first so that an earlier run does not show
// through.
err_t TarGetTaskCommon::ExecuteCommon() {
  has_error_ = false;
  NullTaskMonitor null_monitor;
  ITaskMonitor* monitor = monitor_ != nullptr ? monitor_ : &null_monitor;
  std::unique_ptr<OsTcpSocket> socket = CreateTransferSocket(peer_address_, ssl_ctx_);
  if (!socket) {
    QV_LOG_E("Create socket(%s) fail : %s", peer_address_.c_str(), OsGetLastErr());
    return ERR_OS_SOCKET;
  }
  // Made before Connect, so the descriptor is tied to the task id while the connection is still
  // being set up. Being declared after the socket, it is destroyed first, while the socket object
  // still exists.
  TaskSocketAttachment attachment(task_id_, socket->fd());
  if (socket->Connect() != 0) {
    QV_LOG_E("Socket(%s) connect fail: %s", peer_address_.c_str(), OsGetLastErr());
    return ERR_OS_SOCKET;
  }

  // One buffer serves both directions, so the status and the tar data are read through the same
  // stream one after the other.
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
  // The file list carries no end mark; the server reads until its input ends. Closing the sending
  // side supplies that end, while the answer can still be received.
  if (!out || socket->Shutdown("w") != 0) {
    QV_LOG_E("Get task send request fail: %s", OsGetLastErr());
    return ERR_OS_SOCKET;
  }

  std::string status;
  err_t rc = ReadTransferStatus(in, &status);
  if (rc != ERR_OK) {
    QV_LOG_E("Get task recv http response fail: %s",
             rc == ERR_OS_IO ? OsGetLastErr() : status.c_str());
    // An I/O error while reading the status becomes a socket error; whatever else went wrong
    // counts as a refusal by the server.
    return rc == ERR_OS_IO ? ERR_OS_SOCKET : ERR_REFUSED;
  }

  TarCallbacks callbacks = TarClientReadCallbacks();
  TAR* t = nullptr;
  if (tar_open_raw(&t, &callbacks, TAR_GNU, O_RDONLY, &in) != 0) return ERR_TAR;
  TarCloseHelper close_tar(t);
  StartSpeedHelper speed;

  TarEntryReceiver receiver(t, &in);
  Sha1Stream sha1;
  // Asked once for the whole run; without it no entry is hashed.
  const bool digest = WantsDigest();
  while (receiver.Next()) {
    const std::string& path = receiver.path();
    QV_LOG_I("Get file: %s", path.c_str());
    const bool directory = receiver.directory();
    const std::string& rel = receiver.rel();
    monitor->OnFileTransfer(path);
    // Only what was asked for, under an acceptable name, reaches the disk.
    if (!IsAcceptablePeerPath(rel) || requested_.count(rel) == 0) {
      QV_LOG_W("Get task refuses entry path(%s)", path.c_str());
      has_error_ = true;
      monitor->OnFileSkiped(1);
      // The refused file's data still lies in the stream and has to be read past before the next
      // header can be found. If that fails, the run stops here with has_error_ set.
      if (!directory && receiver.regular() && !receiver.Discard()) break;
      continue;
    }
    std::string target_rel;
    if (directory) {
      RootedDir* dir = TargetFolder(rel, &target_rel);
      // A folder that cannot be made is logged and does not set has_error_.
      if (dir == nullptr || receiver.MakeDirectory(dir, target_rel) < 0) {
        QV_LOG_E("Get task mkdir(%s) fail: %s", GetTargetPath(rel).c_str(), OsGetLastErr());
      }
      monitor->OnFileTransfered(1);
      continue;
    }
    if (!receiver.regular()) {
      has_error_ = true;
      QV_LOG_E("encounted unsupported file types in tar stream.");
      continue;
    }
    err_t status_rc = ERR_OK;
    // Asked before the open because a new target is created with these permission bits.
    const int mode = OnTargetOpening(rel);
    RootedDir* dir = TargetFolder(rel, &target_rel);
    // With no folder, OpenTarget is not called, and the message shows the error that TargetFolder
    // left behind.
    if (dir == nullptr || !receiver.OpenTarget(dir, target_rel, nullptr, mode)) {
      QV_LOG_E("Get task open file(%s) fail: %s", GetTargetPath(rel).c_str(), OsGetLastErr());
      status_rc = ERR_OS_IO;
    }
    // One hash object serves all entries, so it must start afresh or the digest would include the
    // previous file. The result is ignored here; HexDigest is checked at the end.
    if (digest) (void)sha1.Reset();
    auto refused = [&]() { return !AllowPut(rel) || GetTasksManager()->TaskAbort(task_id_); };
    // Runs even when the target could not be opened, because the entry's bytes must leave the
    // stream before Next can read another header.
    switch (receiver.ReceiveData(monitor, refused, digest ? &sha1 : nullptr)) {
      case TarEntryReceiver::Data::kDone:
        if (receiver.write_failed()) status_rc = ERR_TAR;
        break;
      // Ends the whole run, not just this entry: a cancelled task and a path that may no longer be
      // written are treated alike.
      case TarEntryReceiver::Data::kRefused:
        QV_LOG_I("Get task aborted.");
        return ERR_CANCEL;
      case TarEntryReceiver::Data::kReadFailed:
        QV_LOG_E("Get task read file content fail: %s", OsGetLastErr());
        status_rc = ERR_TAR;
        break;
    }
    // Only an entry that arrived and was written whole is handed on, and it must happen before
    // CloseTarget because the hook receives the open descriptor. The mode is passed on only if the
    // file really got it: with 0644 asked for and not met exactly, the hook sees -1. If the digest
    // fails, the hook is not called.
    if (status_rc == ERR_OK) {
      std::string hex;
      if ((digest && !sha1.HexDigest(&hex)) ||
          !OnTargetWritten(rel, receiver.target_fd(), hex, receiver.mode_exact() ? mode : -1)) {
        status_rc = ERR_OS_IO;
      }
    }
    receiver.CloseTarget();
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

// The second path is ignored: targets of this task lie beneath the folder given to Execute.
err_t TarGetTask::AppendFile(const std::string& relative_path, const std::string& /*unused*/,
                             int64_t length) {
  AddPath(relative_path, length);
  return ERR_OK;
}

err_t TarGetTask::Execute(const std::string& tmp_dir) {
  ITreeAgent* agent = GetTransferServer()->GetTreeAgent();
  // The id is needed by AllowPut. A missing agent also ends here with -1, which is why AllowPut
  // can use the agent without a null check.
  remote_tree_id_ = agent != nullptr ? agent->GetTreeId(remote_tree_uuid_) : -1;
  if (remote_tree_id_ == -1) {
    QV_LOG_E("Remote Tree(%s) does not exist", remote_tree_uuid_.c_str());
    return ERR_TREE_NOENT;
  }
  tmp_dir_ = tmp_dir;
  // With a shared folder set, tmp_dir is not opened; it then serves only to build the paths shown
  // in log messages.
  if (shared_folder_ == nullptr) own_folder_ = std::make_unique<RootedDir>(tmp_dir);
  rooted_ = shared_folder_ != nullptr ? shared_folder_ : own_folder_.get();
  if (!rooted_->ok()) {
    QV_LOG_E("tmp_dir(%s) should exits but not", tmp_dir.c_str());
    own_folder_.reset();
    rooted_ = nullptr;
    return ERR_OS_IO;
  }
  err_t rc = ExecuteCommon();
  // Closes the folder this run opened and clears the pointer to it, so rooted_ never outlasts its
  // target. A shared folder stays set for a later run.
  own_folder_.reset();
  rooted_ = nullptr;
  return rc;
}

std::string TarGetTask::GetTargetPath(const std::string& relative_path) {
  std::string path = tmp_dir_;
  OsPathAppend(&path, relative_path);
  return path;
}

// Valid only during Execute, which sets the remote tree id.
bool TarGetTask::AllowPut(const std::string& relative_path) {
  return GetTransferServer()->GetTreeAgent()->AllowPut(local_tree_id_, remote_tree_id_,
                                                       relative_path);
}

RootedDir* TarGetTask::TargetFolder(const std::string& relative_path, std::string* target_rel) {
  *target_rel = relative_path;
  return rooted_;
}

// Without an observer, new targets get the default bits and OnTargetWritten accepts each entry.
int TarGetTask::OnTargetOpening(const std::string& relative_path) {
  return observer_ != nullptr ? observer_->OnFileReceiving(relative_path) : -1;
}

bool TarGetTask::OnTargetWritten(const std::string& relative_path, int fd, const std::string& sha1,
                                 int made_mode) {
  return observer_ == nullptr || observer_->OnFileReceived(relative_path, fd, sha1, made_mode);
}

TarDownloadTask::TarDownloadTask(ITaskMonitor* monitor, int32_t local_tree_id,
                                 const std::string& remote_tree_uuid,
                                 const std::string& peer_address, SSL_CTX* ssl_ctx)
    : TarGetTaskCommon(monitor, local_tree_id, remote_tree_uuid, peer_address, ssl_ctx) {}

TarDownloadTask::~TarDownloadTask() = default;

// Meant for one file per task. After a second call with another path, both are requested but only
// the later pair is kept; the first entry then finds no target folder and Execute returns
// ERR_GENERAL.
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

// No tree rule applies to a path the local caller chose, so during the transfer only a cancelled
// task makes the common run refuse.
bool TarDownloadTask::AllowPut(const std::string& /*relative_path*/) { return true; }

RootedDir* TarDownloadTask::TargetFolder(const std::string& relative_path,
                                         std::string* target_rel) {
  // The target is the local caller's own choice; only the entry's name came from the peer.
  if (relative_path != relative_path_) {
    // Set by hand because the caller logs the last system error when it gets null.
    errno = EINVAL;
    return nullptr;
  }
  const std::string parent = OsDirName(target_path_);
  if (OsCreateDirectory(parent, false) != 0) {
    QV_LOG_E("PepareFileParentDir for (%s) fail", target_path_.c_str());
    return nullptr;
  }
  // Written beneath its folder like every received entry: a link in the target's place is not
  // followed.
  target_dir_ = std::make_unique<RootedDir>(parent);
  if (!target_dir_->ok()) return nullptr;
  // For the target /home/a/b.txt the folder is /home/a and the path beneath it /b.txt. Without a
  // slash in the target, find_last_of gives npos, npos + 1 wraps to 0 and the whole string is
  // taken as the name.
  target_rel->assign(1, '/');
  target_rel->append(target_path_, target_path_.find_last_of('/') + 1);
  // Stays owned by the task; the next call that gets as far as opening a folder replaces it and
  // makes this pointer invalid.
  return target_dir_.get();
}

}  // namespace qv
