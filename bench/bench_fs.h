// The file-system type the benchmarks print beside their work folder: speed figures of file
// copies depend on it as much as on the code measured.
#pragma once

#include <stdio.h>
#include <sys/statfs.h>

#include <string>

namespace qv::bench {

// The file system type of path by name, as far as known, else its magic number.
inline std::string FsType(const std::string& path) {
  struct statfs info;
  if (statfs(path.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x01021994UL:
      return "tmpfs";
    case 0xEF53UL:
      return "ext2/3/4";
    case 0x58465342UL:
      return "xfs";
    case 0x9123683EUL:
      return "btrfs";
    case 0x794C7630UL:
      return "overlayfs";
    default: {
      char buf[32];
      snprintf(buf, sizeof(buf), "0x%lx", static_cast<unsigned long>(info.f_type));
      return buf;
    }
  }
}

}  // namespace qv::bench
