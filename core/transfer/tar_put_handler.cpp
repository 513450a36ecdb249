/*
 * Receives a push by unpacking its tar stream into a fresh temporary folder and then handing that
 * folder to the put handler. Nothing is applied while entries arrive: only after the stream has
 * ended is the metadata file checked against the tree pair named in the request. An entry that is
 * refused or cannot be written is lost alone, while an abort or a withdrawn permission ends the
 * push. The temporary folder belongs to an object on the handler's stack, so it is removed on
 * every way out.
 */
#include "core/transfer/tar_put_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <istream>
#include <memory>

#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/store/models/tree_manager.h"
#include "core/syncbase/path_rules.h"
#include "core/transfer/abortable.h"
#include "core/transfer/null_task_monitor.h"
#include "core/transfer/start_speed_helper.h"
#include "core/transfer/tar.h"
#include "core/transfer/tar_entry_receiver.h"
#include "core/transfer/tar_put_task.h"
#include "core/transfer/tar_stream_callbacks.h"
#include "core/transfer/task_monitor.h"
#include "core/transfer/transfer_server.h"
#include "core/transfer/tree_agent.h"
#include "core/transfer/tree_removal.h"
#include "kernel.pb.h"

namespace qv {

namespace {

// A push metadata file larger than this is refused unread.
constexpr int64_t kMaxPushMetaSize = 64LL * 1024 * 1024;

// True when the received metadata file names the pair that the head named (and the server
// locked): its receiving tree is the head's remote tree, its pushing tree the head's local tree.
bool PushMetaNamesPair(RootedDir* tmp, const std::string& remote_tree_uuid,
                       const std::string& local_tree_uuid) {
  // Filled by the open itself, so the size checked below belongs to the very file that is read.
  struct stat st;
  UniqueFd fd(tmp->OpenForRead(kPushMetaTarPath, &st));
  if (!fd) {
    QV_LOG_E("Received push has no readable metadata file: %s", OsGetLastErr());
    return false;
  }
  bool ok = false;
  // Checked before the buffer is allocated, so the file's size cannot force a huge allocation;
  // exactly 64 MiB is still accepted.
  if (st.st_size > kMaxPushMetaSize) {
    QV_LOG_E("Received push metadata file is too large (%lld bytes)",
             static_cast<long long>(st.st_size));
  } else {
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // One read may return less than asked for, hence the loop. An error or an early end leaves got
    // short, which the size comparison below turns into a failure.
    while (got < data.size()) {
      ssize_t n = read(fd.get(), &data[got], data.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    MsgPushSyncMeta meta;
    // The partial parse accepts a message that lacks required fields; what counts here is whether
    // the two uuids match.
    if (got != data.size() || !meta.ParsePartialFromString(data)) {
      QV_LOG_E("Received push metadata file cannot be read");
    } else if (meta.local_tree_uuid() != remote_tree_uuid ||
               meta.remote_tree_uuid() != local_tree_uuid) {
      QV_LOG_E("Received push metadata names another tree pair (%s, %s)",
               meta.local_tree_uuid().c_str(), meta.remote_tree_uuid().c_str());
    } else {
      ok = true;
    }
  }
  return ok;
}

}  // namespace

// The folder counts as created only when every needed step has succeeded; until then path_ stays
// empty and the destructor removes nothing. An empty path makes no folder and records no error.
TmpDir::TmpDir(const std::string& path) : live_(path) {
  if (path.empty()) return;
  // Fails with EEXIST for a name already in use, so a folder that was there before is never
  // adopted and later deleted.
  if (mkdir(path.c_str(), 0777) != 0) {
    error_ = errno;
    QV_LOG_E("Create TmpDir(%s) fail : %s", path.c_str(), OsGetLastErr());
    return;
  }
  // Removal works beneath the folder that holds it, by names, so that no path it receives is
  // ever too long to remove.
  std::string parent = OsDirName(path);
  parent_.reset(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent_) {
    QV_LOG_E("Create TmpDir(%s) fail : %s", path.c_str(), OsGetLastErr());
    // The folder was made but could not be removed through its parent later, so it is taken away
    // at once while still empty.
    rmdir(path.c_str());
    return;
  }
  // For /r/tmp/x1 the parent is /r/tmp and the name x1. The path must not end in a slash, or the
  // name would be empty.
  name_ = path.substr(path.find_last_of('/') + 1);
  path_ = path;
  created_ = true;
  // Hiding the folder is optional: a failure is logged and the folder is used all the same.
  if (OsAddHiddenAttr(path) != 0) {
    QV_LOG_E("OsAddHiddenAttr(%s) fail : %s", path.c_str(), OsGetLastErr());
  }
}

TmpDir::~TmpDir() {
  if (!created_) return;
  if (RemoveTreeAt(parent_.get(), name_) != 0) {
    QV_LOG_E("Delete tempdir(%s) fail: %s", path_.c_str(), OsGetLastErr());
  }
}

err_t TarPutHandler::OnHandleTask(IAbortable* abortable, const std::string& remote_tree_uuid,
                                  const std::string& local_tree_uuid, std::istream* in,
                                  std::ostream* /*out*/, ITaskMonitor* monitor) {
  NullTaskMonitor null_monitor;
  if (monitor == nullptr) monitor = &null_monitor;
  ITransferServer* server = GetTransferServer();
  ITreeAgent* agent = server->GetTreeAgent();
  int32_t tree_id = -1;
  int32_t peer_tree_id = -2;
  if (err_t rc =
          GetRequestTreeIds(agent, remote_tree_uuid, local_tree_uuid, &tree_id, &peer_tree_id);
      rc != ERR_OK) {
    return rc;
  }
  // Declared ahead of the opened folder, the tar and the receiver, so it is destroyed after them,
  // when they no longer use what it deletes.
  TmpDir tmp_dir(agent->GetNewTmpDir(remote_tree_uuid));
  if (tmp_dir.path().empty() || !tmp_dir.created()) {
    QV_LOG_E("Create tmp_dir fail: %s", OsGetLastErr());
    // A root this device may not write receives nothing: a scan says so in the tree's status, as
    // it would at its own time, unless one has already.
    const int error = tmp_dir.error();
    // Only errors that mean missing write access lead to a scan; others, such as a full disk, just
    // fail this push.
    if ((error == EACCES || error == EPERM || error == EROFS) &&
        GetTreeManager()->GetTreeAccessFault(tree_id) == ERR_OK) {
      IssueRefresh(tree_id);
    }
    return ERR_OS_IO;
  }
  RootedDir rooted(tmp_dir.path());
  if (!rooted.ok()) {
    QV_LOG_E("Create tmp_dir fail: %s", OsGetLastErr());
    return ERR_OS_IO;
  }
  TarCallbacks callbacks = TarServerReadCallbacks(abortable);
  TAR* t = nullptr;
  if (tar_open_raw(&t, &callbacks, TAR_GNU, O_RDONLY, in) != 0) {
    QV_LOG_E("Transfer Worker tar open raw fail");
    return ERR_TAR;
  }
  TarCloseHelper close_tar(t);
  StartSpeedHelper speed;
  QV_LOG_I("Put handler start transfer files");

  TarEntryReceiver receiver(t, in);
  NullTaskMonitor meta_monitor;  // the metadata file is not reported
  while (receiver.Next()) {
    const std::string& path = receiver.path();
    QV_LOG_I("Put handler transfer file: %s", path.c_str());
    const bool meta = path == kPushMetaTarPath;
    const bool directory = receiver.directory();
    const std::string& rel = receiver.rel();
    // The metadata file's name is allowed only for an entry that has exactly that path and is not
    // a directory; other entries go by the ordinary rule.
    const bool acceptable =
        IsAcceptablePeerPath(rel, meta && !directory ? kPeerPathAllowPushMeta : kPeerPathEntry);
    // A refused file is not skipped at this point: it goes through the steps below without a
    // target, so that its data is consumed and it is reported as skipped.
    if (!acceptable) QV_LOG_W("Put handler refuses entry path(%s)", path.c_str());

    if (directory) {
      if (acceptable && receiver.MakeDirectory(&rooted, rel) < 0) {
        QV_LOG_E("Put handler mkdir(%s) fail: %s", rel.c_str(), OsGetLastErr());
      }
      monitor->OnFileTransfered(1);
      continue;
    }
    if (!receiver.regular()) {
      QV_LOG_E("encounted unsupported file types in tar stream.");
      continue;
    }
    if (!meta) monitor->OnFileTransfer(path);
    // Starts as a failure, so a refused name or a failed open needs no further handling; only a
    // successful open changes it.
    err_t status = ERR_OS_IO;
    if (acceptable) {
      // Only selects which message is logged; the entry fails either way.
      bool parent_failed = false;
      if (receiver.OpenTarget(&rooted, rel, &parent_failed)) {
        status = ERR_OK;
      } else if (!meta && parent_failed) {
        std::string target = tmp_dir.path();
        OsPathAppend(&target, rel);
        QV_LOG_E("Put handler mkdirhier(%s) fail: %s", target.c_str(), OsGetLastErr());
      } else if (!meta) {
        QV_LOG_E("Put handler open file(%s) fail: %s", rel.c_str(), OsGetLastErr());
      }
    }
    auto refused = [&]() {
      return abortable->IsAborted() || !agent->AllowPut(tree_id, peer_tree_id, path);
    };
    // Called with or without an open target, because the next header follows this entry's data.
    switch (receiver.ReceiveData(meta ? &meta_monitor : monitor, refused, nullptr)) {
      case TarEntryReceiver::Data::kDone:
        if (receiver.write_failed()) status = ERR_TAR;
        break;
      // Gives up the whole push: the put handler is not called, and the entries already unpacked
      // go with the temporary folder.
      case TarEntryReceiver::Data::kRefused:
        QV_LOG_I("Put handler aborted.");
        return ERR_CANCEL;
      case TarEntryReceiver::Data::kReadFailed:
        QV_LOG_E("Transfer Worker read file(%s) fail.", rel.c_str());
        status = ERR_OS_IO;
        break;
    }
    receiver.CloseTarget();
    if (receiver.disk_full()) {
      // Only this entry is lost: the push is applied with the entries that fit, and the pair's
      // status says why the rest waits.
      QV_LOG_I("Put handler skip file(%s), length(%lld)", rel.c_str(),
               static_cast<long long>(receiver.size()));
      // The pair may have no status object, in which case the full disk appears only in the log.
      if (std::shared_ptr<ITreePairStat> pair =
              GetTreeManager()->GetTreePairStat(tree_id, peer_tree_id)) {
        pair->SetWaitCause(ERR_TAR);
      }
    }
    if (!meta) {
      if (status != ERR_OK) {
        monitor->OnFileSkiped(1);
      } else {
        monitor->OnFileTransfered(1);
      }
    }
  }

  // Done after the loop, so the metadata file may stand anywhere in the stream. If it is missing,
  // unreadable or names another pair, none of the received files is applied.
  if (!PushMetaNamesPair(&rooted, remote_tree_uuid, local_tree_uuid)) return ERR_OS_IO;
  // The folder exists only until this call returns, so the put handler must have moved or copied
  // what it wants to keep by then.
  return server->GetPutHandler()->OnHandlePut(tmp_dir.path());
}

}  // namespace qv
