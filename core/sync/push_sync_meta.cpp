/*
 * Writes a push metadata file and turns a received one into checked messages and local rows.
 * Reading loads the bytes under the size limit, then parses them either whole or with the rows
 * left encoded. The parsed uuid list next becomes a slot map, which must exist before a row is
 * converted, since the row's vector is rearranged through it. A failed read, parse or mapping
 * returns an error code, while a bad row met in the conversion is only skipped and counted.
 */
#include "core/sync/push_sync_meta.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/syncbase/vector_clock.h"

namespace qv {

err_t CreateFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return ERR_OS_IO;
  const bool written = OsWriteAll(fd, data.data(), data.size());
  // Closed in its own statement so the descriptor is released even after a failed write; the
  // result counts because some file systems report a write error only at close.
  const bool closed = close(fd) == 0;
  return written && closed ? ERR_OK : ERR_OS_IO;
}

namespace {

// The whole file at path (a link is not followed), with the checks of ReadPushSyncMetaFile.
err_t ReadMetaBytes(const std::string& path, std::string* data) {
  // One descriptor for the examination and the read, so what is examined is what is read.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    QV_LOG_E("Open MetaFile(%s) fail : %s", path.c_str(), OsGetLastErr());
    return ERR_OS_IO;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    QV_LOG_E("OsStat(%s) fail : %s", path.c_str(), OsGetLastErr());
    close(fd);
    return ERR_OS_IO;
  }
  const long long length = static_cast<long long>(st.st_size);
  if (length < 1) {
    QV_LOG_E("Invalid MetaFile length(%lld)", length);
    close(fd);
    return ERR_OS_IO;
  }
  // Checked before the buffer is sized, so the allocation below never exceeds 64 MiB; a file of
  // exactly that size passes.
  if (length > kMaxPushSyncMetaSize) {
    QV_LOG_E("MetaFile(%s) too large(%lld)", path.c_str(), length);
    close(fd);
    return ERR_OS_IO;
  }
  data->assign(static_cast<size_t>(length), '\0');
  size_t got = 0;
  // read may return fewer bytes than asked, so it continues at got. A file that shrank since fstat
  // gives 0, which ends the loop and fails the size comparison below.
  while (got < data->size()) {
    ssize_t n = read(fd, &(*data)[got], data->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != data->size()) {
    QV_LOG_E("Read from (%s) fail : %s", path.c_str(), OsGetLastErr());
    return ERR_OS_IO;
  }
  return ERR_OK;
}

// The size checks of a parse.
err_t CheckMetaSize(std::string_view bytes, const std::string& path) {
  // Callers may pass bytes that never came from ReadMetaBytes, so the limits are tested here too;
  // the upper one also keeps the later casts of the size to int in range.
  if (bytes.empty()) {
    QV_LOG_E("Invalid MetaFile length(%lld)", 0LL);
    return ERR_OS_IO;
  }
  if (static_cast<int64_t>(bytes.size()) > kMaxPushSyncMetaSize) {
    QV_LOG_E("MetaFile(%s) too large(%lld)", path.c_str(), static_cast<long long>(bytes.size()));
    return ERR_OS_IO;
  }
  return ERR_OK;
}

}  // namespace

err_t ReadPushSyncMetaFile(const std::string& path, MsgPushSyncMeta* meta) {
  std::string data;
  if (err_t rc = ReadMetaBytes(path, &data); rc != ERR_OK) return rc;
  return ParsePushSyncMeta(data, path, meta);
}

err_t ReadPushSyncMetaRows(const std::string& path, MsgPushSyncMetaRows* meta) {
  std::string data;
  if (err_t rc = ReadMetaBytes(path, &data); rc != ERR_OK) return rc;
  return ParsePushSyncMetaRows(data, path, meta);
}

err_t ParsePushSyncMeta(std::string_view bytes, const std::string& path, MsgPushSyncMeta* meta) {
  if (err_t rc = CheckMetaSize(bytes, path); rc != ERR_OK) return rc;
  if (!meta->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    QV_LOG_E("Parse Protobuf from MetaFile(%s) fail.", path.c_str());
    return ERR_INVALID_MSG;
  }
  return ERR_OK;
}

// The two messages differ only in the rows' type, and the encoding of a message field is its
// bytes: the outer parse accepts what the whole parse accepts, apart from the rows, and every row
// then passes the parse (required fields included) that it would have passed in place.
err_t ParsePushSyncMetaRows(std::string_view bytes, const std::string& path,
                            MsgPushSyncMetaRows* meta) {
  if (err_t rc = CheckMetaSize(bytes, path); rc != ERR_OK) return rc;
  bool parsed = meta->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  MsgStat row;
  // Stops at the first row that fails. One row object serves all turns because ParseFromArray
  // clears it before parsing.
  for (int i = 0; parsed && i < meta->remote_meta().stats_size(); ++i) {
    parsed = PushedRow(*meta, i, &row);
  }
  if (!parsed) {
    // The outer parse may have succeeded before a row failed, so the message is emptied to keep
    // callers from using half-checked rows.
    meta->Clear();
    QV_LOG_E("Parse Protobuf from MetaFile(%s) fail.", path.c_str());
    return ERR_INVALID_MSG;
  }
  return ERR_OK;
}

bool PushedRow(const MsgPushSyncMetaRows& meta, int i, MsgStat* out) {
  const std::string& bytes = meta.remote_meta().stats(i);
  return out->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// With known [L, R], a peer list [R, L, X] gives index_map [1, 0, 2], added [X] and 3 slots, so a
// pushed vector [1, 0, 4] becomes [0, 1, 4].
err_t MapPushSlots(const MsgRemoteMeta& meta, const std::vector<std::string>& known,
                   PushSlotMap* out) {
  const std::vector<std::string> peer(meta.uuids().begin(), meta.uuids().end());
  out->index_map.clear();
  out->added.clear();
  out->slots = 0;
  if (BuildIndexMap(peer, known, &out->index_map, &out->added) != ERR_OK) {
    QV_LOG_E("Invalid uuid list in push metadata (%d uuids)", meta.uuids_size());
    return ERR_INVALID_MSG;
  }
  // A uuid both sides know takes one slot, so the total can be checked only after the mapping has
  // found the unknown ones.
  const size_t slots = known.size() + out->added.size();
  if (slots > static_cast<size_t>(kMaxVclockSlots)) {
    QV_LOG_E("Vclock layout of %zu trees refused", slots);
    out->index_map.clear();
    out->added.clear();
    return ERR_INVALID_MSG;
  }
  out->slots = static_cast<int>(slots);
  return ERR_OK;
}

// The mapping needs only the uuids, so just these are copied and the encoded rows stay untouched.
err_t MapPushSlots(const MsgRemoteMetaRows& meta, const std::vector<std::string>& known,
                   PushSlotMap* out) {
  MsgRemoteMeta layout;
  *layout.mutable_uuids() = meta.uuids();
  return MapPushSlots(layout, known, out);
}

// Appends to rows, keeping what they already hold. Refused rows leave no gap: 4 stats with one
// refused add 3 rows and return 1, so positions in rows need not match those in meta. The map must
// come from a successful MapPushSlots on the same uuid list.
int ConvertPushedRows(const MsgRemoteMeta& meta, const PushSlotMap& map,
                      std::vector<std::unique_ptr<FileStat>>* rows) {
  int refused = 0;
  rows->reserve(rows->size() + static_cast<size_t>(meta.stats_size()));
  for (const MsgStat& stat : meta.stats()) {
    auto row = std::make_unique<FileStat>();
    if (FileStat::FromPeer(stat, map.index_map, map.slots, row.get()) != ERR_OK) {
      ++refused;
      continue;
    }
    rows->push_back(std::move(row));
  }
  return refused;
}

}  // namespace qv
