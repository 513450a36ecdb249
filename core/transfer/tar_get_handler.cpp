#include "core/transfer/tar_get_handler.h"

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "core/foundation/log.h"
#include "core/foundation/os_file.h"
#include "core/foundation/rooted_dir.h"
#include "core/syncbase/path_rules.h"
#include "core/transfer/abortable.h"
#include "core/transfer/null_task_monitor.h"
#include "core/transfer/start_speed_helper.h"
#include "core/transfer/tar.h"
#include "core/transfer/tar_stream_callbacks.h"
#include "core/transfer/task_monitor.h"
#include "core/transfer/transfer_head.h"
#include "core/transfer/transfer_server.h"
#include "core/transfer/tree_agent.h"

namespace qv {

namespace {

constexpr size_t kChunk = 4096;

using google::protobuf::internal::WireFormatLite;

bool ReadFull(int fd, char* buf, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, buf, size);
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> ReadGetFileList(std::istream* in, size_t max) {
  std::string data;
  char chunk[kChunk];
  while (data.size() < max) {
    size_t want = std::min(kChunk, max - data.size());
    in->read(chunk, static_cast<std::streamsize>(want));
    std::streamsize got = in->gcount();
    data.append(chunk, static_cast<size_t>(got));
    if (got < static_cast<std::streamsize>(want)) break;
  }
  in->clear();
  // Field by field, so that a cut keeps every path before it.
  std::vector<std::string> paths;
  google::protobuf::io::CodedInputStream coded(reinterpret_cast<const uint8_t*>(data.data()),
                                               static_cast<int>(data.size()));
  for (;;) {
    uint32_t tag = coded.ReadTag();
    if (tag == 0) break;
    if (tag == WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      std::string path;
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
  TarCallbacks callbacks = TarServerWriteCallbacks(abortable);
  TAR* t = nullptr;
  if (tar_open_raw(&t, &callbacks, TAR_GNU, O_WRONLY, out) != 0) {
    QV_LOG_E("Transfer Worker tar open raw fail");
    return ERR_TAR;
  }
  TarCloseHelper close_tar(t);
  *out << kStatusOk;
  if (!*out) {
    QV_LOG_E("Write http response fail: %s", OsGetLastErr());
    return ERR_TAR;
  }
  StartSpeedHelper speed;
  QV_LOG_I("Get handler start transfer files");

  char chunk[kChunk];
  for (const std::string& rel : paths) {
    // Names the caller may not read never reach the stream, not even as a header.
    if (!IsAcceptablePeerPath(rel) || !agent->AllowPut(tree_id, peer_tree_id, rel)) {
      QV_LOG_W("Get handler refuses path(%s)", rel.c_str());
      monitor->OnFileSkiped(1);
      continue;
    }
    std::string full_path = root;
    OsPathAppend(&full_path, rel);
    QV_LOG_I("Get handler transfer file: %s", full_path.c_str());
    struct stat st;
    if (rooted.Stat(rel, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      monitor->OnFileSkiped(1);
      continue;
    }
    const bool directory = S_ISDIR(st.st_mode);
    int fd = -1;
    int64_t size = 0;
    auto skip = [&]() {
      QV_LOG_I("Get handler skip file(%s), length(%lld)", full_path.c_str(),
               static_cast<long long>(size));
      monitor->OnFileSkiped(1);
    };
    if (!directory) {
      fd = rooted.OpenForRead(rel, &st);
      if (fd < 0) {
        QV_LOG_E("Get handler open file(%s) fail: %s", full_path.c_str(), OsGetLastErr());
        skip();
        continue;
      }
      size = st.st_size;
      if (size > kTarMaxFileSize) {
        QV_LOG_W("Get handler skip file(%s): %lld bytes cannot be described in the stream",
                 full_path.c_str(), static_cast<long long>(size));
        close(fd);
        skip();
        continue;
      }
    }
    if (TarWriteEntryHeader(t, rel, st.st_mode, directory, size) != 0) {
      QV_LOG_E("Get handler write file(%s)tar header fail: %s", rel.c_str(), OsGetLastErr());
      if (fd >= 0) close(fd);
      skip();
      continue;
    }
    monitor->OnFileTransfer(rel);
    if (directory) {
      monitor->OnFileTransfered(1);
      continue;
    }
    int64_t remaining = size;
    while (remaining > 0) {
      if (abortable->IsAborted() || !agent->AllowPut(tree_id, peer_tree_id, rel)) {
        QV_LOG_I("Get handler aborted.");
        close(fd);
        return ERR_CANCEL;
      }
      size_t n = remaining < static_cast<int64_t>(kChunk) ? static_cast<size_t>(remaining) : kChunk;
      if (!ReadFull(fd, chunk, n)) {
        QV_LOG_E("Get handler: fread() fail:%s:%s", OsGetLastErr(), full_path.c_str());
        close(fd);
        return ERR_OS_IO;
      }
      out->write(chunk, static_cast<std::streamsize>(n));
      if (!*out) {
        QV_LOG_E("Get handler: socket write fail:%s:%s", OsGetLastErr(), full_path.c_str());
        close(fd);
        return ERR_OS_IO;
      }
      remaining -= static_cast<int64_t>(n);
      monitor->OnByteTransfered(static_cast<int64_t>(n));
    }
    close(fd);
    monitor->OnFileTransfered(1);
  }
  out->flush();
  if (!*out) {
    QV_LOG_E("Ostream flush fail: %s", OsGetLastErr());
    return ERR_OS_IO;
  }
  return ERR_OK;
}

}  // namespace qv
