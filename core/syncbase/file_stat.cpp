/*
 * Builds a file row from a disk entry or a peer's message, and turns a row back into a message.
 * Both message paths share CopyFields for the plain fields and remap the clock through index_map,
 * but only FromPeer checks path and clock and can refuse. In both, local_vclock mirrors slot 0 of
 * the clock.
 */
#include "core/syncbase/file_stat.h"

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/syncbase/path_rules.h"
#include "kernel.pb.h"

namespace qv {
namespace {

// Values of the File table's status column.
constexpr int32_t kStatusNormal = 1;
constexpr int32_t kStatusRemove = 2;

constexpr int32_t kDirAndroidAttr = 0775;
constexpr int32_t kDirWinAttr = 0x10;
constexpr int32_t kFileAndroidAttr = 0644;

}  // namespace

FileStat::FileStat(const OsFileStat& stat, const std::string& root)
    : type(stat.type),
      status(kStatusNormal),
      mtime(stat.mtime),
      length(stat.length),
      attr(stat.unix_attr),
      unix_attr(stat.unix_attr),
      local_vclock(1) {
  const bool dir = stat.type == OS_FILE_TYPE_DIR;
  // Only the unix bits come from the disk; the other two get defaults by type.
  android_attr = dir ? kDirAndroidAttr : kFileAndroidAttr;
  win_attr = dir ? kDirWinAttr : 0;
  // Cuts by length without comparing: root "/r" turns "/r/a" into "/a".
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
  // Filled aside and moved to out last, so a refused message leaves out untouched.
  FileStat result;
  result.CopyFields(stat);
  // Only the permission bits reach the disk (set-id and sticky bits from a peer never do), so
  // the row keeps just those and stays comparable with what the disk then holds.
  result.unix_attr &= 0777;
  // CopyFields set attr from the unmasked bits, so it is set again: 04755 becomes 0755 in both.
  result.attr = result.unix_attr;
  result.vclock = std::move(clock);
  result.local_vclock = result.vclock.at(0);
  *out = std::move(result);
  return ERR_OK;
}

void FileStat::ToMsgStat(MsgStat* out) const {
  out->set_path(path);
  out->set_type(type == OS_FILE_TYPE_DIR ? FT_DIR : FT_REG);
  // Any status but normal is sent as removed.
  out->set_status(status != kStatusNormal ? FS_REMOVE : FS_NORMAL);
  out->set_mtime(mtime);
  out->set_length(length);
  out->set_usn(usn);
  out->set_sha1(sha1);
  out->set_win_attr(win_attr);
  out->set_unix_attr(unix_attr);
  out->set_android_attr(android_attr);
  // add_vclock appends, so slots left in a reused message would otherwise stay in front.
  out->clear_vclock();
  for (int32_t slot : vclock.slots()) out->add_vclock(slot);
}

void FileStat::CopyFields(const MsgStat& stat) {
  id = -1;
  type = stat.type() == FT_DIR ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_FILE;
  status = stat.status() == FS_REMOVE ? kStatusRemove : kStatusNormal;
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
