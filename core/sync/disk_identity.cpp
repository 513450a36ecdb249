#include "core/sync/disk_identity.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/foundation/os/sha1.h"
#include "core/sync/tree_folder.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace qv {
namespace {

bool IsUuidText(const std::string& text) {
  return !text.empty() && text.size() <= 64 &&
         text.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
}

std::atomic<MountIds> g_mount_ids{MountIds::kAsTheKernelGives};

// What statx is asked of mount ids: a kernel before 6.8 ignores the unique id's bit.
unsigned MountIdMask() {
  switch (g_mount_ids.load(std::memory_order_relaxed)) {
    case MountIds::kReusable:
      return STATX_MNT_ID;
    case MountIds::kNone:
      return 0;
    case MountIds::kAsTheKernelGives:
      break;
  }
  return STATX_MNT_ID | STATX_MNT_ID_UNIQUE;
}

uint64_t MountIdFrom(const struct statx& stx, bool* unique = nullptr) {
  const unsigned given = stx.stx_mask & MountIdMask();
  if (unique != nullptr) *unique = (given & STATX_MNT_ID_UNIQUE) != 0;
  return given != 0 ? stx.stx_mnt_id : 0;
}

// udev's links, readable by any user: the one whose device is dev names its file system's UUID.
std::string UuidFromLinks(dev_t dev) {
  static const char kLinks[] = "/dev/disk/by-uuid";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kLinks), closedir);
  if (!dir) return "";
  while (const struct dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!IsUuidText(name)) continue;
    struct stat st;
    if (stat((std::string(kLinks) + "/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        st.st_rdev == dev) {
      return name;
    }
  }
  return "";
}

// Without udev: the device's node, as the kernel names it, probed for the file system's UUID
// (root may read it; another user is refused and learns nothing).
std::string UuidFromProbe(dev_t dev) {
  char uevent[64];
  snprintf(uevent, sizeof(uevent), "/sys/dev/block/%u:%u/uevent", major(dev), minor(dev));
  std::ifstream in(uevent);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("DEVNAME=", 0) == 0) name = line.substr(8);
  }
  if (name.empty() || name.find("..") != std::string::npos) return "";
  const std::string node = "/dev/" + name;
  struct stat st;
  if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != dev) return "";
  blkid_probe probe = blkid_new_probe_from_filename(node.c_str());
  if (probe == nullptr) return "";
  std::string uuid;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  const char* value = nullptr;
  size_t length = 0;
  if (blkid_do_safeprobe(probe) == 0 &&
      blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 && value != nullptr) {
    uuid = std::string(value, strnlen(value, length));
  }
  blkid_free_probe(probe);
  return IsUuidText(uuid) ? uuid : "";
}

bool Read(int fd, const std::string& path, DiskId* id, uint64_t* mount_id) {
  struct statx stx;
  const unsigned mask = STATX_INO | STATX_BTIME | MountIdMask();
  const int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, mask, &stx)
                         : statx(AT_FDCWD, path.c_str(), 0, mask, &stx);
  if (rc != 0) return false;
  struct statfs fs;
  if ((fd >= 0 ? fstatfs(fd, &fs) : statfs(path.c_str(), &fs)) != 0) return false;
  DiskId read;
  read.dev = static_cast<uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
  read.fsid = FileSystemIdOf(fs);
  read.type = static_cast<uint64_t>(fs.f_type);
  read.blocks = static_cast<uint64_t>(fs.f_blocks);
  read.ino = stx.stx_ino;
  read.birth =
      (stx.stx_mask & STATX_BTIME) != 0
          ? static_cast<uint64_t>(stx.stx_btime.tv_sec) * 1000000000u + stx.stx_btime.tv_nsec
          : 0;
  // Only where the fsid does not tell: a look that costs more than the rest together.
  if (!read.FsidTells()) read.uuid = FileSystemUuidOf(read.dev);
  *id = std::move(read);
  if (mount_id != nullptr) *mount_id = MountIdFrom(stx);
  return true;
}

// A file system on an anonymous device (a network share, a FUSE disk) has no UUID to ask, but what
// it was mounted from tells it: "server:/export", "//server/share", a FUSE disk's source folder.
// Unlike its size (a share's total moves with what the server's other shares use) and its device
// number (the lowest free one, given to whatever is mounted next), that stays. The SHA-1 of its
// type and source, where the source names a place (holds a '/'); "" otherwise.
std::string MountSourceIdOf(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  for (std::string line; std::getline(in, line);) {
    // "id parent major:minor root point options [tags] - type source super-options"
    std::istringstream fields(line);
    std::string id, parent, number;
    if (!(fields >> id >> parent >> number) || number != wanted) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source;
    if (!(tail >> type >> source) || source.find('/') == std::string::npos) return "";
    std::string hex;
    (void)Sha1Hex(type + "\n" + source, &hex);
    return hex;
  }
  return "";
}

}  // namespace

bool ReadDiskId(const std::string& path, DiskId* id, uint64_t* mount_id) {
  return Read(-1, path.empty() ? std::string("/") : path, id, mount_id);
}

bool ReadDiskIdOf(int fd, DiskId* id, uint64_t* mount_id) { return Read(fd, "", id, mount_id); }

uint64_t MountIdOf(const std::string& path, uint64_t* dev) {
  struct statx stx;
  if (statx(AT_FDCWD, path.empty() ? "/" : path.c_str(), AT_NO_AUTOMOUNT, MountIdMask(), &stx) !=
      0) {
    return 0;
  }
  if (dev != nullptr) *dev = static_cast<uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
  return MountIdFrom(stx);
}

uint64_t MountIdAt(int dirfd, const char* name) {
  struct statx stx;
  if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, MountIdMask(), &stx) != 0) {
    return 0;
  }
  return MountIdFrom(stx);
}

uint64_t UniqueMountIdOf(const std::string& path) {
  struct statx stx;
  bool unique = false;
  if (statx(AT_FDCWD, path.empty() ? "/" : path.c_str(), AT_NO_AUTOMOUNT, MountIdMask(), &stx) !=
      0) {
    return 0;
  }
  const uint64_t id = MountIdFrom(stx, &unique);
  return unique ? id : 0;
}

void SetMountIdsForTesting(MountIds ids) { g_mount_ids.store(ids, std::memory_order_relaxed); }

std::string FileSystemUuidOf(uint64_t dev) {
  const dev_t device = static_cast<dev_t>(dev);
  // An anonymous device (tmpfs, a network or FUSE file system) has no node to ask.
  if (major(device) == 0) return MountSourceIdOf(device);
  std::string uuid = UuidFromLinks(device);
  return uuid.empty() ? UuidFromProbe(device) : uuid;
}

}  // namespace qv
