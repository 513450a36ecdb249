#include "core/sync/landing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/foundation/base/log.h"
#include "core/transfer/disk_room.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_mounts.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

class LandingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogInitialize(&log_);
    DiskFullLog::Clear();
    root_ = dir_.Sub("tree");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }
  void TearDown() override {
    DiskFullLog::Clear();
    LogInitialize(nullptr);
  }

  test::TempDir dir_;
  std::string root_;
  test::LogCapture log_;
};

// Makes empty files in folder until the file system refuses one.
void SpendInodes(const std::string& folder) {
  for (int i = 0;; ++i) {
    const int fd = open((folder + "/i" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return;
    close(fd);
  }
}

// A folder of the tree that is a disk of its own and has no room left, in bytes or in inodes:
// what goes there is judged not to fit, the full disk is said once, and the look that finds room
// there again says so, before any file is written there.
TEST_F(LandingTest, NoRoomIsJudgedOnTheFolderDiskAndItsEndSaidByTheLook) {
  QV_IN_PRIVATE_MOUNT_NAMESPACE();
  struct Case {
    const char* name;
    int mib;
    int inodes;
    const char* folder;
    std::function<void(test::SmallDisk*, const std::string&)> fill;  // the disk's folder
    const char* freed;                                               // removed to give room back
  };
  const Case cases[] = {
      {"no byte left", 1, 0, "bytes",
       [](test::SmallDisk* small, const std::string& disk) {
         EXPECT_TRUE(small->Fill(disk + "/filler"));
       },
       "/filler"},
      {"no inode left", 4, 8, "inodes",
       [](test::SmallDisk*, const std::string& disk) { SpendInodes(disk); }, "/i0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskFullLog::Clear();
    const std::string disk = root_ + "/" + c.folder;
    test::SmallDisk small(disk, c.mib, c.inodes);
    ASSERT_TRUE(small.ok());
    c.fill(&small, disk);
    const int said = log_.Count("Disk has no space to write data.");
    const int room_said = log_.Count("Disk has room again (");
    const std::string rel = disk.substr(root_.size());

    LandingJudge judge(root_);
    LandingCause cause;
    EXPECT_EQ(judge.JudgeFile(rel + "/a", 100, &cause), LandingBlock::kNoRoom);
    EXPECT_EQ(cause.where, disk);
    EXPECT_EQ(judge.JudgeFile(rel + "/b", 100, &cause), LandingBlock::kNoRoom);
    EXPECT_TRUE(judge.refused_room());
    EXPECT_EQ(log_.Count("Disk has no space to write data."), said + 1);
    EXPECT_TRUE(cause.Stands());
    EXPECT_EQ(log_.Count("Disk has room again ("), room_said);

    ASSERT_EQ(unlink((disk + c.freed).c_str()), 0);
    EXPECT_FALSE(cause.Stands());
    EXPECT_FALSE(cause.Stands());
    EXPECT_EQ(log_.Count("Disk has room again ("), room_said + 1);
    LandingJudge again(root_);
    EXPECT_EQ(again.JudgeFile(rel + "/a", 100, &cause), LandingBlock::kNone);
  }
}

// What stands at a file's path is judged the same whether the folder receives a few files (each
// path looked at) or many (the folder listed once): only what is neither a regular file nor a
// folder is in the way, and a folder not made yet holds nothing.
TEST_F(LandingTest, WhatStandsAtAPathIsJudgedHoweverManyFilesGoIntoItsFolder) {
  const std::string folder = root_ + "/many";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::set<int> odd = {0, 12, 25};
  for (int i = 0; i < 30; ++i) {
    const std::string path = folder + "/f" + std::to_string(i);
    if (i == 0 || i == 25) {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else if (i == 12) {
      ASSERT_EQ(symlink("/etc/hostname", path.c_str()), 0);
    } else if (i == 3) {
      std::ofstream(path) << "a file of this device";
    } else if (i == 5) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
  }
  LandingJudge judge(root_);
  LandingCause cause;
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const std::string rel = "/many/f" + std::to_string(i);
    EXPECT_EQ(judge.JudgeFile(rel, 10, &cause),
              odd.count(i) != 0 ? LandingBlock::kInTheWay : LandingBlock::kNone);
    if (odd.count(i) != 0) EXPECT_EQ(cause.where, root_ + rel);
  }
  EXPECT_EQ(judge.JudgeFile("/not/yet/f0", 10, &cause), LandingBlock::kNone);
}

}  // namespace
}  // namespace qv
