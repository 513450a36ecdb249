#include "core/sync/tree_folder.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "core/foundation/base/log.h"
#include "core/store/models/api_records.h"
#include "core/store/models/tree_folder_record.h"
#include "core/store/models/tree_manager.h"
#include "core/sync/fs_event_task.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_disk.h"
#include "tests/support/sync/scan_test_env.h"

namespace qv {
namespace {

using test::Rows;

// Work that writes into a tree's folder without walking it first (a sync, a received push, a
// rescan of reported paths) asks whether the folder at the root is the one the tree's first scan
// recorded; what stands there otherwise is never written to, and a reported deletion in it is
// not taken as the tree's.
class TreeFolderTest : public test::ScanTest {
 protected:
  void TearDown() override {
    disk_.reset();
    (void)GetTreeManager()->SetTreeFolderState(tree_id_, ERR_OK);
    test::ScanTest::TearDown();
  }

  void NewTree() {
    root_ = dir_.Sub("tree" + std::to_string(next_tree_id_));
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    tree_id_ = AddLocalTree(root_, TableSync::PERM_RDWR, TableTree::BACKUP_NONE);
  }

  err_t Check() { return CheckTreeFolder(tree_id_, test::Uuid(tree_id_), root_); }

  err_t StatusNow() {
    TreeStatus status;
    return GetTreeManager()->QueryTreeStatus(tree_id_, &status);
  }

  std::unique_ptr<test::SmallDisk> disk_;
};

TEST_F(TreeFolderTest, OnlyTheRecordedFolderTakesWork) {
  struct Case {
    const char* name;
    bool scanned;                   // the first scan recorded the folder
    std::function<void()> replace;  // what stands at the path afterwards
    err_t check;
    err_t status;  // of the tree afterwards
  } cases[] = {
      {"the recorded folder", true, [] {}, ERR_OK, ERR_OK},
      {"nothing recorded yet", false, [] {}, ERR_OK, ERR_OK},
      {"another, empty folder at the path", true,
       [&] {
         ASSERT_EQ(rename(root_.c_str(), (root_ + ".real").c_str()), 0);
         ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
       },
       // Left to a scan, which may find the user's files moved there.
       ERR_FOLDER_NOT_MOUNTED, ERR_OK},
      {"another file system at the path", true,
       [&] {
         disk_ = std::make_unique<test::SmallDisk>(root_, 1);
         ASSERT_TRUE(disk_->ok()) << "cannot mount a tmpfs here";
       },
       ERR_FOLDER_NOT_MOUNTED, ERR_FOLDER_NOT_MOUNTED},
      {"the folder missing", true,
       [&] { ASSERT_EQ(rename(root_.c_str(), (root_ + ".real").c_str()), 0); }, ERR_DIR_NOENT,
       ERR_FOLDER_NOT_MOUNTED},
      {"a file at the path", true,
       [&] {
         ASSERT_EQ(rename(root_.c_str(), (root_ + ".real").c_str()), 0);
         std::ofstream(root_) << "a file";
       },
       ERR_NOT_DIR, ERR_FOLDER_NOT_MOUNTED},
      // A folder deleted and made again often gets the inode number the old one had (ext4 does
      // so at once): as if it had, the record names the new folder's inode and the old birth.
      {"a folder made again at the path, with the recorded inode number", true,
       [&] {
         TreeFolderId old_folder, made_again;
         ASSERT_TRUE(LoadTreeFolderId(test::Uuid(tree_id_), &old_folder));
         ASSERT_NE(old_folder.birth, 0u) << "no birth time on this file system";
         std::filesystem::remove_all(root_);
         ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
         ASSERT_EQ(ReadTreeFolderId(root_, &made_again), ERR_OK);
         ASSERT_NE(made_again.birth, old_folder.birth);
         made_again.birth = old_folder.birth;
         ASSERT_TRUE(SaveTreeFolderId(test::Uuid(tree_id_), made_again));
       },
       ERR_FOLDER_NOT_MOUNTED, ERR_OK},
      // A record of an earlier version knows no birth time: the inode alone names the folder,
      // and the next scan completes the record.
      {"the recorded folder, recorded without its birth time", true,
       [&] {
         TreeFolderId folder;
         ASSERT_TRUE(LoadTreeFolderId(test::Uuid(tree_id_), &folder));
         const uint64_t birth = folder.birth;
         folder.birth = 0;
         ASSERT_TRUE(SaveTreeFolderId(test::Uuid(tree_id_), folder));
         ASSERT_EQ(Check(), ERR_OK);
         ASSERT_EQ(Refresh(), ERR_OK);
         ASSERT_TRUE(LoadTreeFolderId(test::Uuid(tree_id_), &folder));
         EXPECT_EQ(folder.birth, birth);
       },
       ERR_OK, ERR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTree();
    Write("/f", "f");
    if (c.scanned) {
      ASSERT_EQ(Refresh(), ERR_OK);
    }
    c.replace();
    EXPECT_EQ(Check(), c.check);
    EXPECT_EQ(StatusNow(), c.status);
    disk_.reset();
    (void)GetTreeManager()->SetTreeFolderState(tree_id_, ERR_OK);
  }
}

// The folder back, the first work that meets it (a sync, a received push) says so in the tree's
// status at once, as a scan would: the status is what a user's view of the tree redraws from.
TEST_F(TreeFolderTest, TheFolderBackIsSaidByTheFirstWorkThatMeetsIt) {
  struct Case {
    const char* name;
    std::function<void()> replace;
    std::function<void()> restore;
  } cases[] = {
      {"the folder missing",
       [&] { ASSERT_EQ(rename(root_.c_str(), (root_ + ".real").c_str()), 0); },
       [&] { ASSERT_EQ(rename((root_ + ".real").c_str(), root_.c_str()), 0); }},
      {"a file at the path",
       [&] {
         ASSERT_EQ(rename(root_.c_str(), (root_ + ".real").c_str()), 0);
         std::ofstream(root_) << "a file";
       },
       [&] {
         ASSERT_EQ(unlink(root_.c_str()), 0);
         ASSERT_EQ(rename((root_ + ".real").c_str(), root_.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTree();
    Write("/f", "f");
    ASSERT_EQ(Refresh(), ERR_OK);
    test::LogCapture log;
    LogInitialize(&log);
    c.replace();
    for (int i = 0; i < 2; ++i) {
      EXPECT_NE(Check(), ERR_OK);
      EXPECT_NE(Refresh(), ERR_OK);
    }
    EXPECT_EQ(StatusNow(), ERR_FOLDER_NOT_MOUNTED);
    c.restore();
    EXPECT_EQ(Check(), ERR_OK);
    EXPECT_EQ(StatusNow(), ERR_OK);
    EXPECT_EQ(Check(), ERR_OK);
    LogInitialize(nullptr);
    EXPECT_EQ(1, log.Count("is missing or not mounted")) << "said once, not at every check";
    EXPECT_EQ(1, log.Count("is back: the tree resumes"));
  }
}

// Whether another folder holds the tree's files is told from rows spread over the whole table,
// not its first ones: a folder holding only the files scanned first is not the tree's.
TEST_F(TreeFolderTest, TheTreesFilesAreToldFromRowsSpreadOverItsTable) {
  NewTree();
  constexpr int kFiles = 300;
  auto name = [](int i) {
    char text[16];
    snprintf(text, sizeof(text), "/f%04d", i);
    return std::string(text);
  };
  for (int i = 0; i < kFiles; ++i) Write(name(i), name(i));
  ASSERT_EQ(Refresh(), ERR_OK);
  const struct {
    const char* name;
    std::function<bool(int)> kept;  // the files left in the folder
    bool longer;                    // each kept file edited to another size
    bool holds;
  } cases[] = {
      {"every file", [](int) { return true; }, false, true},
      {"all but one in ten", [](int i) { return i % 10 != 0; }, false, true},
      {"the first fifth only", [](int i) { return i < kFiles / 5; }, false, false},
      {"the last fifth only", [](int i) { return i >= kFiles - kFiles / 5; }, false, false},
      {"every file at another size", [](int) { return true; }, true, false},
      {"none", [](int) { return false; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = root_ + ".other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    for (int i = 0; i < kFiles; ++i) {
      if (c.kept(i)) std::ofstream(other + name(i)) << name(i) << (c.longer ? "+" : "");
    }
    int looked = 0, found = 0;
    EXPECT_EQ(FolderHoldsTreeFiles(test::Uuid(tree_id_), other, &looked, &found), c.holds)
        << found << " of " << looked;
    EXPECT_GT(looked, 0);
    std::error_code ec;
    std::filesystem::remove_all(other, ec);
    ASSERT_FALSE(ec);
  }
  SCOPED_TRACE("a tree without live rows");
  NewTree();
  int looked = 0, found = 0;
  EXPECT_TRUE(FolderHoldsTreeFiles(test::Uuid(tree_id_), root_, &looked, &found));
  EXPECT_EQ(looked, 0);
}

// A folder recorded, then a root moved elsewhere: the record of the old folder is forgotten and
// the new folder's first scan records it.
TEST_F(TreeFolderTest, TheFirstScanRecordsTheFolder) {
  NewTree();
  Write("/f", "f");
  TreeFolderId id;
  EXPECT_FALSE(LoadTreeFolderId(test::Uuid(tree_id_), &id));
  ASSERT_EQ(Refresh(), ERR_OK);
  ASSERT_TRUE(LoadTreeFolderId(test::Uuid(tree_id_), &id));
  struct stat st;
  ASSERT_EQ(stat(root_.c_str(), &st), 0);
  EXPECT_EQ(id.dev, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(id.ino, static_cast<uint64_t>(st.st_ino));
  ForgetTreeFolderId(test::Uuid(tree_id_));
  EXPECT_FALSE(LoadTreeFolderId(test::Uuid(tree_id_), &id));
}

// A deletion reported in another file system at the tree's path is not the tree's: its row stays.
TEST_F(TreeFolderTest, AReportedDeletionInAnotherFolderChangesNoRow) {
  NewTree();
  Write("/f", "f");
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows before = ReadRows();
  disk_ = std::make_unique<test::SmallDisk>(root_, 1);
  ASSERT_TRUE(disk_->ok()) << "cannot mount a tmpfs here";
  MsgMonitorReportEventRequest request;
  request.set_tree_root(root_);
  MsgReportEvent* event = request.add_events();
  event->set_path(root_ + "/f");
  event->set_type(ET_DELETE);
  FsEventTask task(test::Uuid(tree_id_), tree_id_, ReadFsTask::TYPE_NORMAL, request);
  EXPECT_EQ(task.Run(), ERR_FOLDER_NOT_MOUNTED);
  EXPECT_EQ(ReadRows().at("/f").status, 1);
  EXPECT_EQ(ReadRows().at("/f").usn, before.at("/f").usn);
}

}  // namespace
}  // namespace qv
