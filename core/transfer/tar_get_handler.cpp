/*
 * Answers a GET by turning the request body into a list of paths and streaming the matching files
 * back as tar entries. The two tree uuids are resolved to ids first and the tree's root folder is
 * opened, and a failure in either is answered with the bad-request status. Once the OK status has
 * been written, a problem can only skip a file or end the stream with an error code. Permission is
 * checked for each path before sending, and again through a callback handed to the sender.
 */
#include "core/transfer/tar_get_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <ostream>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/syncbase/path_rules.h"
#include "core/transfer/abortable.h"
#include "core/transfer/null_task_monitor.h"
#include "core/transfer/start_speed_helper.h"
#include "core/transfer/tar.h"
#include "core/transfer/tar_entry_sender.h"
#include "core/transfer/tar_stream_callbacks.h"
#include "core/transfer/task_monitor.h"
#include "core/transfer/transfer_head.h"
#include "core/transfer/transfer_server.h"
#include "core/transfer/tree_agent.h"

namespace qv {

namespace {

using google::protobuf::internal::WireFormatLite;

// The file list grows by this much per read: most lists are small.
constexpr size_t kListStep = 65536;

}  // namespace

std::vector<std::string> ReadGetFileList(std::istream* in, size_t max) {
  std::string data;
  while (data.size() < max) {
    size_t have = data.size();
    // The last step is trimmed so that the list never exceeds max: with max 100000 the first read
    // asks for 65536 bytes and the second for 34464.
    size_t want = std::min(kListStep, max - have);
    data.resize(have + want);
    in->read(&data[have], static_cast<std::streamsize>(want));
    std::streamsize got = in->gcount();
    // Drops the zero bytes that resize added beyond what arrived; left in place, they would be
    // handed to the parser as if they were part of the list.
    data.resize(have + static_cast<size_t>(got));
    if (got < static_cast<std::streamsize>(want)) break;
  }
  // A short read sets the stream's eof and fail bits; they are cleared so that the caller gets
  // back a stream without error state.
  in->clear();
  // Field by field, so that a cut keeps every path before it.
  std::vector<std::string> paths;
  // The size is passed as an int, so max must stay below 2 GiB; the default bound of 64 MiB does.
  google::protobuf::io::CodedInputStream coded(reinterpret_cast<const uint8_t*>(data.data()),
                                               static_cast<int>(data.size()));
  for (;;) {
    uint32_t tag = coded.ReadTag();
    // ReadTag gives 0 at the end of the data and also for a tag it cannot read, so both end the
    // list without an error.
    if (tag == 0) break;
    // Field 1 with wire type 2 is the tag (1 << 3) | 2 = 10. Fields with other tags are skipped,
    // so a list that carries extra fields still yields its paths.
    if (tag == WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      std::string path;
      // Fails when the announced length runs past the data, for example 20 announced with 12 left;
      // the partial path is dropped.
      if (!WireFormatLite::ReadString(&coded, &path)) break;
      paths.push_back(std::move(path));
    } else if (!WireFormatLite::SkipField(&coded, tag)) {
      break;
    }
  }
  return paths;
}

err_t TarGetHandler::OnHandleTask(IAbortable* abortable, const std::string& remote_tree_uuid,
                                  const std::string& local_tree_uuid, std::istream* in,
                                  std::ostream* out, ITaskMonitor* monitor) {
  NullTaskMonitor null_monitor;
  if (monitor == nullptr) monitor = &null_monitor;
  std::vector<std::string> paths = ReadGetFileList(in);
  ITreeAgent* agent = GetTransferServer()->GetTreeAgent();
  int32_t tree_id = -1;
  int32_t peer_tree_id = -2;
  if (err_t rc =
          GetRequestTreeIds(agent, remote_tree_uuid, local_tree_uuid, &tree_id, &peer_tree_id);
      rc != ERR_OK) {
    *out << kStatusBadRequest << std::flush;
    return rc;
  }
  std::string root = agent->GetTreeRoot(remote_tree_uuid);
  RootedDir rooted(root);
  if (root.empty() || !rooted.ok()) {
    QV_LOG_E("Transfer Worker get tree root fail by tree_uuid: %s", remote_tree_uuid.c_str());
    *out << kStatusBadRequest << std::flush;
    return ERR_GET_TREE_ROOT;
  }
  // Declared before close_tar and therefore destroyed after it, so the callbacks still exist while
  // the tar is being closed.
  TarCallbacks callbacks = TarServerWriteCallbacks(abortable);
  TAR* t = nullptr;
  if (tar_open_raw(&t, &callbacks, TAR_GNU, O_WRONLY, out) != 0) {
    QV_LOG_E("Transfer Worker tar open raw fail");
    return ERR_TAR;
  }
  TarCloseHelper close_tar(t);
  *out << kStatusOk;
  // From here the client has been promised a tar stream, so the errors below are logged and
  // returned but no longer change the status.
  if (!*out) {
    QV_LOG_E("Write http response fail: %s", OsGetLastErr());
    return ERR_TAR;
  }
  StartSpeedHelper speed;
  QV_LOG_I("Get handler start transfer files");

  TarEntrySender sender(t, out, &rooted);
  for (const std::string& rel : paths) {
    // Names the caller may not read never reach the stream, not even as a header.
    if (!IsAcceptablePeerPath(rel) || !agent->AllowPut(tree_id, peer_tree_id, rel)) {
      QV_LOG_W("Get handler refuses path(%s)", rel.c_str());
      monitor->OnFileSkiped(1);
      continue;
    }
    // Used for log messages only: the sender gets the relative path and the opened root folder.
    std::string full_path = root;
    OsPathAppend(&full_path, rel);
    QV_LOG_I("Get handler transfer file: %s", full_path.c_str());
    auto skip = [&](int64_t size) {
      QV_LOG_I("Get handler skip file(%s), length(%lld)", full_path.c_str(),
               static_cast<long long>(size));
      monitor->OnFileSkiped(1);
    };
    // Asks again about permission as well as about an abort, so a right withdrawn after the check
    // above can still stop the transfer.
    auto refused = [&]() {
      return abortable->IsAborted() || !agent->AllowPut(tree_id, peer_tree_id, rel);
    };
    // The outcomes fall into two groups: those that cost one file and let the loop go on, and
    // those that end the response. A tar header announces the length of its data, so after a file
    // that breaks off midway the next entry could not be placed where the reader expects it.
    switch (sender.Send(rel, rel, monitor, refused)) {
      case TarEntrySender::Result::kSent:
        break;
      case TarEntrySender::Result::kGone:
        monitor->OnFileSkiped(1);
        break;
      case TarEntrySender::Result::kUnreadable:
        QV_LOG_E("Get handler open file(%s) fail: %s", full_path.c_str(), OsGetLastErr());
        skip(0);
        break;
      case TarEntrySender::Result::kTooLarge:
        QV_LOG_W("Get handler skip file(%s): %lld bytes cannot be described in the stream",
                 full_path.c_str(), static_cast<long long>(sender.size()));
        skip(sender.size());
        break;
      case TarEntrySender::Result::kHeaderFailed:
        QV_LOG_E("Get handler write file(%s)tar header fail: %s", rel.c_str(), OsGetLastErr());
        skip(sender.size());
        break;
      // Covers an abort and a withdrawn permission alike; the remaining paths are not tried.
      case TarEntrySender::Result::kRefused:
        QV_LOG_I("Get handler aborted.");
        return ERR_CANCEL;
      case TarEntrySender::Result::kReadFailed:
        QV_LOG_E("Get handler: fread() fail:%s:%s", OsGetLastErr(), full_path.c_str());
        return ERR_OS_IO;
      case TarEntrySender::Result::kWriteFailed:
        QV_LOG_E("Get handler: socket write fail:%s:%s", OsGetLastErr(), full_path.c_str());
        return ERR_OS_IO;
    }
  }
  // Pushes out what the stream still buffers, so that a failure to write the last bytes shows in
  // the result.
  out->flush();
  if (!*out) {
    QV_LOG_E("Ostream flush fail: %s", OsGetLastErr());
    return ERR_OS_IO;
  }
  return ERR_OK;
}

}  // namespace qv
