/*
 * Sends the queued entries of a local tree to a peer over one socket. AppendFile fills parallel
 * vectors and the running totals; Execute resolves the tree ids, connects, writes a head with
 * those totals, passes the entries one by one to TarEntrySender, closes the write side and reads
 * the status line. The head goes out before the first entry, so appends must come before Execute.
 * An entry that cannot be sent is skipped and reported to the monitor, while a broken stream or a
 * refusal ends the push.
 */
#include "core/transfer/tar_put_task.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <istream>
#include <ostream>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/syncbase/path_rules.h"
#include "core/transfer/fdbuf.h"
#include "core/transfer/null_task_monitor.h"
#include "core/transfer/start_speed_helper.h"
#include "core/transfer/tar.h"
#include "core/transfer/tar_entry_sender.h"
#include "core/transfer/tar_stream_callbacks.h"
#include "core/transfer/task_monitor.h"
#include "core/transfer/tasks_manager.h"
#include "core/transfer/transfer_client_socket.h"
#include "core/transfer/transfer_head.h"
#include "core/transfer/transfer_server.h"

namespace qv {

namespace {

// The path of real_path beneath root, in the form "/a/b"; empty when it lies elsewhere.
std::string BeneathRoot(std::string root, const std::string& real_path) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The loop above leaves a root of "/" whole, and an absolute path already has the wanted form
  // beneath it.
  if (root == "/") return real_path;
  // With root "/data/t", "/data/t/a" gives "/a"; "/data/tx/a" fails because the byte after the
  // prefix is no slash, and "/data/t/" fails on length. The comparison is textual and resolves
  // neither links nor "..".
  if (real_path.size() <= root.size() + 1 || real_path.compare(0, root.size(), root) != 0 ||
      real_path[root.size()] != '/') {
    return std::string();
  }
  return real_path.substr(root.size());
}

}  // namespace

// The id is taken at construction, so GetTaskId already works before Execute runs.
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
  // The metadata entry leaves the totals alone but still takes a slot in lengths_, because Execute
  // walks the vectors with one shared index.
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
  // Only this overload fills extras_, so its indexes match the other vectors only when every entry
  // was appended this way.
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
  std::unique_ptr<OsTcpSocket> socket = CreateTransferSocket(peer_address_, ssl_ctx_);
  if (!socket) return ERR_OS_SOCKET;
  // Attached before Connect, so that a cancel can reach the socket while the connection is still
  // being made. Declared after socket, it is also destroyed while the descriptor is still open.
  TaskSocketAttachment attachment(task_id_, socket->fd());
  if (socket->Connect() != 0) {
    QV_LOG_E("Put task connect fail: %s", OsGetLastErr());
    return ERR_OS_SOCKET;
  }

  // One buffer serves both directions: out carries the head and the entries, in reads the status
  // line at the end.
  fdbuf buf(socket.get());
  std::ostream out(&buf);
  std::istream in(&buf);
  TarCallbacks callbacks = TarClientWriteCallbacks();
  TAR* t = nullptr;
  if (tar_open_raw(&t, &callbacks, TAR_GNU, O_RDONLY, &out) != 0) return ERR_TAR;
  // Closes the handle on every return below, while out and callbacks, which the handle refers to,
  // still exist.
  TarCloseHelper close_tar(t);

  // The totals are fixed here, before any entry is checked, so entries skipped later are still
  // counted in the head.
  std::string head = FormatTransferHead(
      "PUT", remote_tree_uuid_, agent->GetTreeUuid(local_tree_id_), total_size_, total_files_);
  QV_LOG_I("Send http header: %s", head.c_str());
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  // Flushed so that a failure to send the head can be seen before any entry is opened.
  out.flush();
  if (!out) {
    QV_LOG_E("Put task send http_header fail: %s", OsGetLastErr());
    return ERR_TAR;
  }

  // Every entry is read beneath the local tree root, links followed only as far as they stay
  // inside it: an entry swapped for a link after the scan cannot send what lies elsewhere.
  const std::string local_root = agent->GetTreeRoot(agent->GetTreeUuid(local_tree_id_));
  RootedDir rooted(local_root);
  // A root that is not ok does not end the push: rel then stays empty for each entry, so each is
  // skipped, and the status line is still read.
  if (local_root.empty() || !rooted.ok()) {
    QV_LOG_E("Put task open local tree root(%s) fail: %s", local_root.c_str(), OsGetLastErr());
  }

  StartSpeedHelper speed;
  TarEntrySender sender(t, &out, &rooted);
  NullTaskMonitor meta_monitor;  // the metadata file is not reported
  for (size_t i = 0; i < real_paths_.size(); ++i) {
    const std::string& real_path = real_paths_[i];
    const std::string& tar_path = tar_paths_[i];
    const bool meta = tar_path == kPushMetaTarPath;
    QV_LOG_I("Put file: %s", real_path.c_str());
    // The argument is only logged. The monitor gets the length given to AppendFile, the one that
    // went into total_size_: an entry queued with 100 bytes that has since grown to 250 is
    // reported as 100 skipped.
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
    // Handed to Send as a callback so that permission and cancellation are asked about again
    // between the pieces of a file. One answer covers both causes, so a denied put and a cancelled
    // task both end in ERR_CANCEL.
    auto refused = [&]() {
      return !agent->AllowPut(local_tree_id_, peer_tree_id, tar_path) ||
             GetTasksManager()->TaskAbort(task_id_);
    };
    // Results that leave the stream at an entry boundary skip the entry and go on. The others
    // return, because part of the entry may already be out: the receiver counts data bytes from
    // the header's size and would take the next header for file data.
    switch (sender.Send(rel, tar_path, meta ? &meta_monitor : monitor, refused)) {
      case TarEntrySender::Result::kSent:
        break;
      case TarEntrySender::Result::kGone:
        skip(lengths_[i]);
        break;
      case TarEntrySender::Result::kUnreadable:
        QV_LOG_E("Put task open file(%s) fail: %s", real_path.c_str(), OsGetLastErr());
        skip(sender.size());
        break;
      case TarEntrySender::Result::kTooLarge:
        QV_LOG_W("Put task skip file(%s): %lld bytes cannot be described in the stream",
                 real_path.c_str(), static_cast<long long>(sender.size()));
        skip(sender.size());
        break;
      case TarEntrySender::Result::kHeaderFailed:
        // The stream's state tells two causes apart: a failed out means the connection, a good one
        // means a header that could not be made, which costs this entry only.
        if (!out) {
          // The stream is broken (the server refused the push and closed, or the connection
          // dropped): no later entry can go either, so the push ends here, said once.
          QV_LOG_E(
              "Put task write file(%s)tar header fail: %s; the connection is lost, %zu files "
              "not sent",
              tar_path.c_str(), OsGetLastErr(), real_paths_.size() - i);
          return ERR_OS_IO;
        }
        QV_LOG_E("Put task write file(%s)tar header fail: %s", tar_path.c_str(), OsGetLastErr());
        skip(sender.size());
        break;
      case TarEntrySender::Result::kRefused:
        QV_LOG_I("Put task aborted.");
        return ERR_CANCEL;
      case TarEntrySender::Result::kReadFailed:
        QV_LOG_E("tar_put_task: fread() fail:%s:%s", OsGetLastErr(), real_path.c_str());
        return ERR_OS_IO;
      case TarEntrySender::Result::kWriteFailed:
        QV_LOG_E("tar_put_task: socket write fail:%s:%s", OsGetLastErr(), real_path.c_str());
        return ERR_OS_IO;
    }
  }

  out.flush();
  if (!out) {
    QV_LOG_E("Ostream flush fail: %s", OsGetLastErr());
    return ERR_OS_IO;
  }
  // No end blocks are written here, so closing the write side is what marks the end of the
  // entries. The read side stays open for the status line.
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
