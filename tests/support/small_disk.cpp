/*
 * Mounts a size-limited tmpfs over a folder and fills it by appending to one file until not even a
 * byte fits. The destructor unmounts only what the constructor managed to mount.
 */
#include "tests/support/small_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace qv::test {

SmallDisk::SmallDisk(const std::string& path, int mib, int inodes) : path_(path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  std::string options = "size=" + std::to_string(mib) + "m,mode=0755";
  if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
  mounted_ = mount("qvtest", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

bool SmallDisk::Fill(const std::string& filler) {
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Creating the filler can itself meet the full disk, for example when no inode is left.
  if (fd < 0) return errno == ENOSPC;
  std::vector<char> block(64 << 10, 'f');
  bool full = false;
  // Smaller and smaller writes, so the last pages of the disk are taken too.
  for (size_t size = block.size(); size > 0 && !full;) {
    const ssize_t n = write(fd, block.data(), size);
    if (n >= 0) continue;
    if (errno != ENOSPC) break;
    if (size == 1) full = true;
    // The size halves only on ENOSPC, from 65536 down to 1, and a refused single byte ends the
    // loop as full.
    size /= 2;
  }
  close(fd);
  return full;
}

}  // namespace qv::test
