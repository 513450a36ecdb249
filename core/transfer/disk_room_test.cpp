#include "core/transfer/disk_room.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// Makes empty files in folder until the file system refuses one; how many it took.
int SpendInodes(const std::string& folder) {
  for (int i = 0;; ++i) {
    const int fd = open((folder + "/i" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return i;
    close(fd);
  }
}

// A file takes one inode besides its blocks: a disk with room for the bytes and no inode left
// takes no file, and a file system that counts no inodes is never short of them.
TEST(DiskRoomTest, AFileNeedsAnInodeWhereInodesAreCounted) {
  QV_IN_PRIVATE_MOUNT_NAMESPACE();
  struct Case {
    const char* name;
    const char* options;  // of the tmpfs
    bool spend;           // every inode taken by empty files first
    int fits;             // files of 1 KiB one DiskRoom takes, at most 10
  };
  const Case cases[] = {
      {"inodes left", "size=4m,nr_inodes=6", false, 5},
      {"no inode left", "size=4m,nr_inodes=6", true, 0},
      {"inodes not counted", "size=4m,nr_inodes=0", false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string disk = dir.Sub("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    ASSERT_EQ(mount("qvtest", disk.c_str(), "tmpfs", 0, c.options), 0);
    if (c.spend) ASSERT_GT(SpendInodes(disk), 0);
    DiskRoom room(disk);
    ASSERT_TRUE(room.known());
    EXPECT_GT(room.free_bytes(), 1 << 20);
    int fits = 0;
    while (fits < 10 && room.Take(1024)) ++fits;
    EXPECT_EQ(fits, c.fits);
    EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0);
  }
}

}  // namespace
}  // namespace qv
