#include "core/syncbase/file_stat.h"

#include "core/foundation/log.h"
#include "core/foundation/os_file.h"
#include "core/store/cursor.h"
#include "core/store/table_file.h"
#include "core/syncbase/path_rules.h"
#include "kernel.pb.h"

namespace qv {
namespace {

enum Column {
  kId,
  kPath,
  kType,
  kStatus,
  kMtime,
  kLength,
  kUsn,
  kSha1,
  kUnixAttr,
  kAndroidAttr,
  kWinAttr,
  kLocalVclock,
  kRemoteVclock,
};

constexpr int32_t kDirAndroidAttr = 0775;
constexpr int32_t kDirWinAttr = 0x10;
constexpr int32_t kFileAndroidAttr = 0644;

}  // namespace

const char* const FileStat::file_projs_without_remote_vclock[] = {
    TableFile::COLUMN_ID,           TableFile::COLUMN_PATH,     TableFile::COLUMN_TYPE,
    TableFile::COLUMN_STATUS,       TableFile::COLUMN_MTIME,    TableFile::COLUMN_LENGTH,
    TableFile::COLUMN_USN,          TableFile::COLUMN_SHA1,     TableFile::COLUMN_UNIX_ATTR,
    TableFile::COLUMN_ANDROID_ATTR, TableFile::COLUMN_WIN_ATTR, TableFile::COLUMN_LOCAL_VCLOCK,
};

const char* const FileStat::file_projs_with_remote_vclock[] = {
    TableFile::COLUMN_ID,
    TableFile::COLUMN_PATH,
    TableFile::COLUMN_TYPE,
    TableFile::COLUMN_STATUS,
    TableFile::COLUMN_MTIME,
    TableFile::COLUMN_LENGTH,
    TableFile::COLUMN_USN,
    TableFile::COLUMN_SHA1,
    TableFile::COLUMN_UNIX_ATTR,
    TableFile::COLUMN_ANDROID_ATTR,
    TableFile::COLUMN_WIN_ATTR,
    TableFile::COLUMN_LOCAL_VCLOCK,
    TableFile::COLUMN_REMOTE_VCLOCK,
};

static_assert(sizeof(FileStat::file_projs_without_remote_vclock) / sizeof(const char*) ==
              FileStat::file_projs_without_remote_vclock_len);
static_assert(sizeof(FileStat::file_projs_with_remote_vclock) / sizeof(const char*) ==
              FileStat::file_projs_with_remote_vclock_len);

FileStat::FileStat(ICursor2* cursor) { ReadColumns(cursor); }

FileStat::FileStat(ICursor2* cursor, bool with_vclock) {
  ReadColumns(cursor);
  if (with_vclock) {
    vclock = VectorClock(local_vclock, cursor->GetBlobBase(kRemoteVclock),
                         cursor->GetBlobSize(kRemoteVclock));
  }
}

FileStat::FileStat(ICursor2* cursor, bool with_vclock, const std::vector<int32_t>& index_map,
                   int n) {
  ReadColumns(cursor);
  if (with_vclock) {
    vclock = VectorClock(local_vclock, cursor->GetBlobBase(kRemoteVclock),
                         cursor->GetBlobSize(kRemoteVclock), index_map, n);
  }
}

FileStat::FileStat(const OsFileStat& stat, const std::string& root)
    : type(stat.type),
      status(TableFile::STATUS_NORMAL),
      mtime(stat.mtime),
      length(stat.length),
      attr(stat.unix_attr),
      unix_attr(stat.unix_attr),
      local_vclock(1) {
  const bool dir = stat.type == OS_FILE_TYPE_DIR;
  android_attr = dir ? kDirAndroidAttr : kFileAndroidAttr;
  win_attr = dir ? kDirWinAttr : 0;
  path = stat.path.size() >= root.size() ? stat.path.substr(root.size()) : stat.path;
}

FileStat::FileStat(const MsgStat& stat, const std::vector<int32_t>& index_map, int n) {
  CopyFields(stat);
  vclock = VectorClock(stat, index_map, n);
  local_vclock = vclock.at(0);
}

err_t FileStat::FromPeer(const MsgStat& stat, const std::vector<int32_t>& index_map, int n,
                         FileStat* out) {
  if (!IsAcceptablePeerPath(stat.path())) {
    QV_LOG_E("Refused path from peer (%s)", stat.path().c_str());
    return ERR_INVALID_PATH;
  }
  VectorClock clock;
  if (err_t rc = VectorClock::FromPeer(stat, index_map, n, &clock); rc != ERR_OK) return rc;
  FileStat result;
  result.CopyFields(stat);
  result.vclock = std::move(clock);
  result.local_vclock = result.vclock.at(0);
  *out = std::move(result);
  return ERR_OK;
}

void FileStat::ToMsgStat(MsgStat* out) const {
  out->set_path(path);
  out->set_type(type == OS_FILE_TYPE_DIR ? FT_DIR : FT_REG);
  out->set_status(status != TableFile::STATUS_NORMAL ? FS_REMOVE : FS_NORMAL);
  out->set_mtime(mtime);
  out->set_length(length);
  out->set_usn(usn);
  out->set_sha1(sha1);
  out->set_win_attr(win_attr);
  out->set_unix_attr(unix_attr);
  out->set_android_attr(android_attr);
  out->clear_vclock();
  for (int32_t slot : vclock.slots()) out->add_vclock(slot);
}

void FileStat::ReadColumns(ICursor2* cursor) {
  id = cursor->GetInt32(kId);
  const char* text = cursor->GetString(kPath);
  path = text != nullptr ? text : "";
  type = cursor->GetInt32(kType);
  status = cursor->GetInt32(kStatus);
  mtime = cursor->GetInt64(kMtime);
  length = cursor->GetInt64(kLength);
  usn = cursor->GetInt64(kUsn);
  text = cursor->GetString(kSha1);
  sha1 = text != nullptr ? text : "";
  unix_attr = cursor->GetInt32(kUnixAttr);
  attr = unix_attr;
  android_attr = cursor->GetInt32(kAndroidAttr);
  win_attr = cursor->GetInt32(kWinAttr);
  local_vclock = cursor->GetInt32(kLocalVclock);
}

void FileStat::CopyFields(const MsgStat& stat) {
  id = -1;
  type = stat.type() == FT_DIR ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_FILE;
  status = stat.status() == FS_REMOVE ? TableFile::STATUS_REMOVE : TableFile::STATUS_NORMAL;
  mtime = stat.mtime();
  length = stat.length();
  usn = stat.usn();
  sha1 = stat.sha1();
  unix_attr = stat.unix_attr();
  attr = unix_attr;
  android_attr = stat.android_attr();
  win_attr = stat.win_attr();
  path = stat.path();
}

}  // namespace qv
