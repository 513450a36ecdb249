#include "core/sync/refresh_task.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/tree_provider.h"
#include "core/store/models/sync.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_folder_record.h"
#include "core/store/models/tree_manager.h"
#include "core/store/sqlite/store_fault.h"
#include "core/sync/fs_event_task.h"
#include "core/sync/monitor_report_event_request.h"
#include "core/sync/read_fs_task.h"
#include "core/sync/sync_file.h"
#include "core/sync/sync_file_task.h"
#include "core/sync/tree_folder.h"
#include "core/syncbase/usn.h"
#include "core/syncbase/vector_clock.h"
#include "tests/support/file_access_scope.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_disks.h"
#include "tests/support/read_only_bind.h"
#include "tests/support/small_disk.h"
#include "tests/support/sync/scan_test_env.h"

namespace qv {
namespace {

using test::HookLogger;
using test::Row;
using test::Rows;

constexpr int64_t kT = 1'600'000'000'000;  // a fixed mtime, milliseconds

class RefreshTest : public test::ScanTest {
 protected:
  // A fresh local tree with its own folder, which the helpers then work on.
  void NewTree(int perm = TableSync::PERM_RDWR, int backup_type = TableTree::BACKUP_NONE) {
    root_ = dir_.Sub("tree" + std::to_string(next_tree_id_));
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    tree_id_ = AddLocalTree(root_, perm, backup_type);
  }

  int32_t ModeOf(const std::string& rel) const {
    struct stat st;
    EXPECT_EQ(stat(Abs(rel).c_str(), &st), 0);
    return static_cast<int32_t>(st.st_mode & 0xfff);
  }

  std::set<std::string> Paths(const Rows& rows) const {
    std::set<std::string> paths;
    for (const auto& [path, row] : rows) paths.insert(path);
    return paths;
  }
};

void ExpectSameRow(const Row& a, const Row& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.length, b.length);
  EXPECT_EQ(a.usn, b.usn);
  EXPECT_EQ(a.sha1, b.sha1);
  EXPECT_EQ(a.unix_attr, b.unix_attr);
  EXPECT_EQ(a.local_vclock, b.local_vclock);
  EXPECT_EQ(a.remote_null, b.remote_null);
  EXPECT_EQ(a.remote, b.remote);
}

void ExpectSameRows(const Rows& a, const Rows& b) {
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [path, row] : a) {
    SCOPED_TRACE(path);
    ASSERT_EQ(b.count(path), 1u);
    ExpectSameRow(row, b.at(path));
  }
}

// Each case: the disk before a first (normal) refresh, a change on disk, a second refresh as a
// tree of the case's type, and the rows expected. A third refresh of the unchanged disk must
// write nothing, except in a read-only tree, whose rows keep their old content columns by design.
TEST_F(RefreshTest, ScanTable) {
  struct Case {
    const char* name;
    int type;
    std::function<void()> before;
    std::function<void()> change;
    std::function<void(const Rows& before, const Rows& after)> check;
    bool stable = true;
  };
  const std::vector<Case> cases = {
      {"new file and folder", ReadFsTask::TYPE_NORMAL, [] {},
       [&] {
         Mkdir("/d");
         Write("/d/f", "abc");
         Write("/g", "");
       },
       [&](const Rows&, const Rows& after) {
         ASSERT_EQ(Paths(after), (std::set<std::string>{"/d", "/d/f", "/g"}));
         const Row& d = after.at("/d");
         EXPECT_EQ(d.type, 2);
         EXPECT_EQ(d.status, 1);
         EXPECT_EQ(d.sha1, "");
         EXPECT_EQ(d.android_attr, 0775);
         EXPECT_EQ(d.win_attr, 16);
         EXPECT_EQ(d.unix_attr, ModeOf("/d"));
         const Row& f = after.at("/d/f");
         EXPECT_EQ(f.type, 1);
         EXPECT_EQ(f.length, 3);
         EXPECT_EQ(f.mtime, Mtime("/d/f"));
         EXPECT_EQ(f.sha1, Sha1("abc"));
         EXPECT_EQ(f.android_attr, 0644);
         EXPECT_EQ(f.win_attr, 0);
         EXPECT_EQ(f.unix_attr, ModeOf("/d/f"));
         EXPECT_EQ(after.at("/g").sha1, Sha1(""));
         std::set<int64_t> usns;
         for (const auto& [path, row] : after) {
           EXPECT_EQ(row.local_vclock, 1) << path;
           EXPECT_TRUE(row.remote_null) << path;
           EXPECT_GT(row.usn, 0) << path;
           usns.insert(row.usn);
         }
         EXPECT_EQ(usns.size(), 3u);
       }},
      {"mtime changed, content equal", ReadFsTask::TYPE_NORMAL,
       [&] {
         Write("/f", "abc");
         SetMtime("/f", kT);
       },
       [&] { SetMtime("/f", kT + 5000); },
       [&](const Rows& before, const Rows& after) {
         const Row& b = before.at("/f");
         const Row& a = after.at("/f");
         EXPECT_EQ(a.mtime, kT + 5000);
         EXPECT_EQ(a.local_vclock, b.local_vclock + 1);
         EXPECT_EQ(a.sha1, b.sha1);
         EXPECT_GT(a.usn, b.usn);
       }},
      {"content changed with mtime and length restored", ReadFsTask::TYPE_NORMAL,
       [&] {
         Write("/f", "abc");
         SetMtime("/f", kT);
       },
       [&] {
         Write("/f", "xyz");
         SetMtime("/f", kT);
       },
       // Nothing was hashed, so nothing is recorded.
       [&](const Rows& before, const Rows& after) { ExpectSameRows(before, after); }},
      {"mode only", ReadFsTask::TYPE_NORMAL,
       [&] {
         Write("/f", "abc");
         SetMtime("/f", kT);
       },
       [&] {
         // The content changes too, unseen: the old sha1 shows the file was not hashed.
         Write("/f", "xyz");
         SetMtime("/f", kT);
         ASSERT_EQ(chmod(Abs("/f").c_str(), 0600), 0);
       },
       [&](const Rows& before, const Rows& after) {
         const Row& b = before.at("/f");
         const Row& a = after.at("/f");
         EXPECT_EQ(a.unix_attr, 0600);
         EXPECT_EQ(a.local_vclock, b.local_vclock + 1);
         EXPECT_EQ(a.sha1, b.sha1);
         EXPECT_EQ(a.mtime, b.mtime);
         EXPECT_GT(a.usn, b.usn);
       }},
      {"deleted", ReadFsTask::TYPE_NORMAL, [&] { Write("/f", "abc"); },
       [&] { ASSERT_EQ(unlink(Abs("/f").c_str()), 0); },
       [&](const Rows& before, const Rows& after) {
         const Row& b = before.at("/f");
         const Row& a = after.at("/f");
         EXPECT_EQ(a.status, 2);
         EXPECT_EQ(a.local_vclock, b.local_vclock + 1);
         EXPECT_EQ(a.sha1, b.sha1);
         EXPECT_GT(a.usn, b.usn);
       }},
      {"re-created", ReadFsTask::TYPE_NORMAL,
       [&] {
         Write("/f", "abc");
         ASSERT_EQ(Refresh(), ERR_OK);
         ASSERT_EQ(unlink(Abs("/f").c_str()), 0);
       },
       [&] { Write("/f", "new content"); },
       [&](const Rows& before, const Rows& after) {
         const Row& b = before.at("/f");
         const Row& a = after.at("/f");
         EXPECT_EQ(b.status, 2);
         EXPECT_EQ(a.id, b.id);
         EXPECT_EQ(a.status, 1);
         EXPECT_EQ(a.sha1, Sha1("new content"));
         EXPECT_EQ(a.length, 11);
         EXPECT_EQ(a.local_vclock, 3);
       }},
      {"folder replaced by a file", ReadFsTask::TYPE_NORMAL, [&] { Mkdir("/x"); },
       [&] {
         ASSERT_EQ(rmdir(Abs("/x").c_str()), 0);
         Write("/x", "abc");
         ASSERT_EQ(chmod(Abs("/x").c_str(), 0640), 0);
       },
       [&](const Rows& before, const Rows& after) {
         const Row& b = before.at("/x");
         const Row& a = after.at("/x");
         EXPECT_EQ(a.id, b.id);
         EXPECT_EQ(a.type, 1);
         EXPECT_EQ(a.sha1, Sha1("abc"));
         EXPECT_EQ(a.length, 3);
         EXPECT_EQ(a.unix_attr, 0640);
         EXPECT_EQ(a.local_vclock, 2);
       }},
      {"read-only tree", ReadFsTask::TYPE_RDONLY,
       [&] {
         Write("/f", "abc");
         Write("/h", "h");
       },
       [&] {
         ContentValues remote;
         remote.Put(TableFile::COLUMN_REMOTE_VCLOCK, "\x07\0\0\0", 4);
         WriteRow("/f", &remote);
         Write("/f", "abcd");
         Write("/g", "new");
         ASSERT_EQ(unlink(Abs("/h").c_str()), 0);
       },
       [&](const Rows& before, const Rows& after) {
         EXPECT_EQ(after.count("/g"), 0u);
         const Row& f = after.at("/f");
         EXPECT_EQ(f.local_vclock, 0);
         EXPECT_TRUE(f.remote_null);
         EXPECT_EQ(f.sha1, before.at("/f").sha1);
         EXPECT_EQ(f.length, 3);
         EXPECT_GT(f.usn, before.at("/f").usn);
         const Row& h = after.at("/h");
         EXPECT_EQ(h.status, 2);
         EXPECT_EQ(h.local_vclock, 0);
         EXPECT_TRUE(h.remote_null);
       },
       false},
      {"backup destination tree", ReadFsTask::TYPE_BACKUP_DST, [&] { Write("/f", "abc"); },
       [&] {
         Write("/f", "abcd");
         Write("/g", "new");
       },
       [&](const Rows&, const Rows& after) {
         const Row& f = after.at("/f");
         EXPECT_EQ(f.sha1, Sha1("abcd"));
         EXPECT_EQ(f.length, 4);
         EXPECT_EQ(f.local_vclock, 0);
         EXPECT_TRUE(f.remote_null);
         const Row& g = after.at("/g");
         EXPECT_EQ(g.sha1, Sha1("new"));
         EXPECT_EQ(g.local_vclock, 0);
         EXPECT_TRUE(g.remote_null);
       }},
      {"ignored names", ReadFsTask::TYPE_NORMAL, [] {},
       [&] {
         Write("/.quorvel.meta", "m");
         Mkdir("/a");
         Write("/a/.quorvel.meta", "m");
         Mkdir("/.qvtm");
         Write("/.qvtm/x", "x");
         Mkdir("/a/.qvtmAbC123");
         Write("/a/.qvtmAbC123/y", "y");
         Mkdir("/RECYCLER");
         Write("/RECYCLER/z", "z");
         Mkdir("/a/RECYCLER");
         Mkdir("/a/RECYCLER/deep");
         Write("/a/RECYCLER/deep/w", "w");
         Write("/a/.thumbnails", "a file named like an ignored folder");
         Write("/a/recycler", "case counts");
       },
       [&](const Rows&, const Rows& after) {
         EXPECT_EQ(Paths(after), (std::set<std::string>{"/a", "/a/recycler"}));
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTree();
    c.before();
    ASSERT_EQ(Refresh(), ERR_OK);
    const Rows before = ReadRows();
    c.change();
    ASSERT_EQ(Refresh(c.type), ERR_OK);
    const Rows after = ReadRows();
    c.check(before, after);
    if (c.stable) {
      ASSERT_EQ(Refresh(c.type), ERR_OK);
      ExpectSameRows(after, ReadRows());
    }
  }
}

TEST_F(RefreshTest, EmptyFolderAndEmptyTable) {
  EXPECT_EQ(Refresh(), ERR_OK);
  EXPECT_TRUE(ReadRows().empty());
}

// A tree whose root is "/" is joined with an empty prefix: "/x", not "//x".
TEST_F(RefreshTest, EntriesBelowTheRootSlashBeginWithOneSlash) {
  FsVisitor visitor("/", tree_id_);
  OsFileStat stat;
  stat.type = OS_FILE_TYPE_FILE;
  stat.path = "/x";
  stat.mtime = kT;
  stat.length = 3;
  stat.unix_attr = 0644;
  ASSERT_EQ(visitor.Visit(stat), 0);
  ASSERT_EQ(visitor.entries().size(), 1u);
  EXPECT_EQ(visitor.entries()[0]->path, "/x");
  EXPECT_EQ(visitor.entries()[0]->id, -1);
  EXPECT_EQ(visitor.entries()[0]->usn, -1);
  EXPECT_EQ(visitor.entries()[0]->local_vclock, 1);

  // A tree that is not live stops the walk.
  FsVisitor gone("/", 999);
  EXPECT_LT(gone.Visit(stat), 0);
  EXPECT_TRUE(gone.stopped());
  EXPECT_TRUE(gone.entries().empty());
}

TEST_F(RefreshTest, TypeFollowsTheTreeAndItsSync) {
  struct Case {
    const char* name;
    int perm;
    int backup_type;
    bool sync_removed;
    int type;
  } cases[] = {
      {"read-write sync", TableSync::PERM_RDWR, TableTree::BACKUP_NONE, false, 3},
      {"write-only sync", TableSync::PERM_WRONLY, TableTree::BACKUP_NONE, false, 3},
      {"read-only sync", TableSync::PERM_RDONLY, TableTree::BACKUP_NONE, false, 1},
      {"backup destination", TableSync::PERM_RDONLY, TableTree::BACKUP_DST, false, 2},
      {"backup source", TableSync::PERM_RDWR, TableTree::BACKUP_SRC, false, 3},
      {"sync removed", TableSync::PERM_RDWR, TableTree::BACKUP_NONE, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTree(c.perm, c.backup_type);
    std::unique_ptr<Tree> tree = Tree::GetByIdWhereStatusNormal(tree_id_);
    ASSERT_TRUE(tree);
    if (c.sync_removed) {
      ContentValues removed;
      removed.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_REMOVE);
      ASSERT_EQ(GetContentResolver()->Update(TableSync::URI, removed, "%s = %d",
                                             TableSync::COLUMN_ID, tree->sync_id()),
                1);
    }
    EXPECT_EQ(ReadFsTask::GetType(*tree), c.type);
  }
}

// The merge compares byte-wise, as SQLite orders the path column: a sort that disagreed would
// show on the second refresh as inserts that meet existing rows and as removals.
TEST_F(RefreshTest, MergeOrderAgreesWithTheStoredOrder) {
  const std::vector<std::string> files = {
      "/\xc3\xa9t\xc3\xa9",
      "/\xff",
      "/\x80x",
      "/Zeta",
      "/alpha",
      "/Alpha",
      "/_u",
      "/%p",
      "/a b",
      "/a-b",
      "/a.b",
      "/a0",
      "/a/b",
      "/a/B",
      "/a/_",
      "/a/%",
  };
  Mkdir("/a");
  for (const std::string& f : files) Write(f, f);
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows first = ReadRows();
  std::set<std::string> expected(files.begin(), files.end());
  expected.insert("/a");
  EXPECT_EQ(Paths(first), expected);
  for (const auto& [path, row] : first) {
    EXPECT_EQ(row.status, 1) << path;
    EXPECT_EQ(row.sha1, path == "/a" ? "" : Sha1(path)) << path;
  }
  ASSERT_EQ(Refresh(), ERR_OK);
  ExpectSameRows(first, ReadRows());
}

// A refresh that is stopped in the middle of its merge writes nothing at all.
TEST_F(RefreshTest, AbortOrTreeGoneMidMergeWritesNothing) {
  struct Case {
    const char* name;
    std::function<void()> stop;
  } cases[] = {
      {"abort raised", [] { Abort(); }},
      {"tree no longer live",
       [&] {
         ContentValues disabled;
         disabled.Put(TableTree::COLUMN_IS_ENABLED, int32_t{0});
         ASSERT_EQ(GetContentResolver()->Update(TableTree::URI, disabled, "%s = %d",
                                                TableTree::COLUMN_ID, tree_id_),
                   1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTree();
    for (const char* f : {"/a", "/b", "/c"}) Write(f, f);
    ASSERT_EQ(Refresh(), ERR_OK);
    const Rows before = ReadRows();
    for (const char* f : {"/a", "/b", "/c"}) SetMtime(f, kT);
    Write("/d", "d");
    ASSERT_EQ(unlink(Abs("/c").c_str()), 0);

    bool stopped = false;
    HookLogger hook([&](const std::string& line) {
      if (!stopped && line.rfind("Update File(/b)", 0) == 0) {
        stopped = true;
        c.stop();
      }
    });
    LogInitialize(&hook);
    EXPECT_EQ(Refresh(), ERR_OK);
    LogInitialize(nullptr);
    EXPECT_TRUE(stopped);
    ExpectSameRows(before, ReadRows());
    ResetAbortFlag();
  }
}

// What could not be read is never recorded as removed: a vanished root, a root that is a file or
// cannot be listed fail with nothing written; rows below a folder that cannot be listed stay. The
// tree's status says that not all of it syncs, never 0, until a scan reads it whole again; so it
// does for a folder on a file system mounted read-only, which receives nothing.
TEST_F(RefreshTest, NothingUnreadIsMarkedRemoved) {
  auto status = [&] {
    TreeStatus s;
    return GetTreeManager()->QueryTreeStatus(tree_id_, &s);
  };
  test::LogCapture log;
  LogInitialize(&log);
  auto setup = [&] {
    NewTree();
    Mkdir("/locked");
    Mkdir("/locked/sub");
    Write("/locked/x", "x");
    Write("/locked/sub/y", "y");
    Write("/open", "o");
    ASSERT_EQ(Refresh(), ERR_OK);
    ASSERT_EQ(ReadRows().size(), 5u);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    err_t result;
    err_t status;  // the tree's meanwhile
  } cases[] = {
      {"root vanished", [&] { ASSERT_EQ(rename(root_.c_str(), (root_ + ".gone").c_str()), 0); },
       [&] { ASSERT_EQ(rename((root_ + ".gone").c_str(), root_.c_str()), 0); }, ERR_DIR_NOENT,
       ERR_FOLDER_NOT_MOUNTED},
      {"root is a file",
       [&] {
         ASSERT_EQ(rename(root_.c_str(), (root_ + ".gone").c_str()), 0);
         std::ofstream(root_) << "x";
       },
       [&] {
         ASSERT_EQ(unlink(root_.c_str()), 0);
         ASSERT_EQ(rename((root_ + ".gone").c_str(), root_.c_str()), 0);
       },
       ERR_NOT_DIR, ERR_FOLDER_NOT_MOUNTED},
      {"root unreadable", [&] { ASSERT_EQ(chmod(root_.c_str(), 0), 0); },
       [&] { ASSERT_EQ(chmod(root_.c_str(), 0755), 0); }, ERR_PERMISSION_DENY, ERR_PERMISSION_DENY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup();
    const Rows before = ReadRows();
    c.change();
    err_t rc;
    {
      test::PermissionChecksScope checks;
      ASSERT_TRUE(checks.ok());
      rc = Refresh();
    }
    EXPECT_EQ(status(), c.status);
    c.undo();
    EXPECT_EQ(rc, c.result);
    ExpectSameRows(before, ReadRows());
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(status(), ERR_OK);
  }

  {
    SCOPED_TRACE("folder unreadable");
    setup();
    const Rows before = ReadRows();
    ASSERT_EQ(chmod(Abs("/locked").c_str(), 0), 0);
    ASSERT_EQ(unlink(Abs("/open").c_str()), 0);
    err_t rc;
    {
      test::PermissionChecksScope checks;
      ASSERT_TRUE(checks.ok());
      rc = Refresh();
    }
    ASSERT_EQ(chmod(Abs("/locked").c_str(), 0755), 0);
    EXPECT_EQ(rc, ERR_OK);
    EXPECT_EQ(status(), ERR_PERMISSION_DENY);
    const Rows after = ReadRows();
    for (const char* p : {"/locked", "/locked/sub", "/locked/x", "/locked/sub/y"}) {
      SCOPED_TRACE(p);
      ExpectSameRow(before.at(p), after.at(p));
    }
    // What could be read is still followed.
    EXPECT_EQ(after.at("/open").status, 2);
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(status(), ERR_OK);
  }
  // The root remounted read-only, or a folder in it (a mount of its own, whose file system the
  // root's does not tell).
  for (const char* mounted : {"", "/locked/sub"}) {
    SCOPED_TRACE(std::string("remounted read-only: ") + (*mounted ? mounted : "the root"));
    setup();
    {
      test::ReadOnlyBind read_only(Abs(mounted));
      ASSERT_TRUE(read_only.ok());
      EXPECT_EQ(Refresh(), ERR_OK);
      EXPECT_EQ(status(), ERR_PERMISSION_DENY);
      EXPECT_EQ(Refresh(), ERR_OK);
    }
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(status(), ERR_OK);
  }
  LogInitialize(nullptr);
  // Said when it starts and when it ends, not at every scan.
  EXPECT_EQ(4, log.Count("cannot be read or written whole"));
  EXPECT_EQ(4, log.Count("can be read and written again"));
  EXPECT_EQ(2, log.Count("(a read-only file system)"));
}

// A folder this device may read but not write receives nothing, and a file it may not read is
// never sent: the tree's status says so (27) from the first scan that meets it until a scan finds
// the rights back, and the log says it once each way. What can be read is still recorded, and
// nothing unread takes a row's place.
TEST_F(RefreshTest, WhatCannotBeWrittenOrReadIsSaid) {
  auto status = [&] {
    TreeStatus s;
    return GetTreeManager()->QueryTreeStatus(tree_id_, &s);
  };
  struct Case {
    const char* name;
    const char* why;  // as the log says it
    std::function<void()> change;
    std::function<void()> undo;
    std::function<void(const Rows& before, const Rows& after)> check;
  };
  const std::vector<Case> cases = {
      {"root read-only", "(no right to write it)",
       [&] { ASSERT_EQ(chmod(root_.c_str(), 0555), 0); },
       [&] { ASSERT_EQ(chmod(root_.c_str(), 0755), 0); },
       [&](const Rows&, const Rows& after) { EXPECT_EQ(after.at("/open").length, 6); }},
      {"a folder in it read-only", "(a folder in it cannot be written)",
       [&] { ASSERT_EQ(chmod(Abs("/locked").c_str(), 0555), 0); },
       [&] { ASSERT_EQ(chmod(Abs("/locked").c_str(), 0755), 0); },
       [&](const Rows&, const Rows& after) { EXPECT_EQ(after.at("/open").length, 6); }},
      {"a new file unreadable", "(a file in it cannot be read)",
       [&] {
         Write("/locked/new", "new");
         ASSERT_EQ(chmod(Abs("/locked/new").c_str(), 0), 0);
       },
       [&] { ASSERT_EQ(chmod(Abs("/locked/new").c_str(), 0644), 0); },
       [&](const Rows&, const Rows& after) { EXPECT_EQ(after.count("/locked/new"), 0u); }},
      {"an edited file unreadable", "(a file in it cannot be read)",
       [&] { ASSERT_EQ(chmod(Abs("/locked/x").c_str(), 0), 0); },
       [&] { ASSERT_EQ(chmod(Abs("/locked/x").c_str(), 0644), 0); },
       [&](const Rows& before, const Rows& after) {
         ExpectSameRow(before.at("/locked/x"), after.at("/locked/x"));
       }},
      {"a recorded file made unreadable", "(a file in it cannot be read)",
       [&] { ASSERT_EQ(chmod(Abs("/locked/sub/y").c_str(), 0), 0); },
       [&] { ASSERT_EQ(chmod(Abs("/locked/sub/y").c_str(), 0644), 0); },
       [&](const Rows&, const Rows&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTree();
    Mkdir("/locked");
    Mkdir("/locked/sub");
    Write("/locked/x", "x");
    Write("/locked/sub/y", "y");
    Write("/open", "o");
    ASSERT_EQ(Refresh(), ERR_OK);
    const Rows before = ReadRows();
    test::LogCapture log;
    LogInitialize(&log);
    // Edits the scan can read, but for the case that takes the right to read /locked/x.
    Write("/open", "edited");
    Write("/locked/x", "edited x");
    c.change();
    for (int scan = 0; scan < 2; ++scan) {
      {
        test::PermissionChecksScope checks;
        ASSERT_TRUE(checks.ok());
        (void)Refresh();
      }
      EXPECT_EQ(status(), ERR_PERMISSION_DENY) << "scan " << scan;
    }
    c.check(before, ReadRows());
    c.undo();
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(status(), ERR_OK);
    EXPECT_EQ(ReadRows().at("/locked/x").length, 8);
    LogInitialize(nullptr);
    EXPECT_EQ(1, log.Count("cannot be read or written whole"));
    EXPECT_EQ(1, log.Count(c.why));
    EXPECT_EQ(1, log.Count("can be read and written again"));
  }
}

// Another writer changes a row between the read and the write, or inserts a row at a new path
// meanwhile: its row stays as it wrote it, the rest of the batch is applied, and the refresh
// says it fell short.
TEST_F(RefreshTest, RowsChangedByAnotherWriterAreNotOverwritten) {
  Write("/u", "u");
  Write("/v", "v");
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows before = ReadRows();
  SetMtime("/u", kT);
  SetMtime("/v", kT);
  Write("/yy", "yy");
  Write("/zz", "zz");

  HookLogger hook([&](const std::string& line) {
    if (line == "Update File(/u)") {
      ContentValues other;
      other.Put(TableFile::COLUMN_MTIME, int64_t{42});
      other.Put(TableFile::COLUMN_USN, int64_t{1'000'000});
      WriteRow("/u", &other);
    } else if (line == "Insert File(/zz)") {
      ContentValues other;
      other.Put(TableFile::COLUMN_TYPE, int32_t{1});
      other.Put(TableFile::COLUMN_STATUS, int32_t{1});
      other.Put(TableFile::COLUMN_MTIME, int64_t{7});
      other.Put(TableFile::COLUMN_LENGTH, int64_t{2});
      other.Put(TableFile::COLUMN_USN, int64_t{1'000'001});
      other.Put(TableFile::COLUMN_SHA1, "from another writer");
      other.Put(TableFile::COLUMN_UNIX_ATTR, int32_t{0644});
      other.Put(TableFile::COLUMN_ANDROID_ATTR, int32_t{0644});
      other.Put(TableFile::COLUMN_WIN_ATTR, int32_t{0});
      other.Put(TableFile::COLUMN_LOCAL_VCLOCK, int32_t{5});
      other.Put(TableFile::COLUMN_PATH, "/zz");
      EXPECT_GT(GetContentResolver()->Insert(TableFile::GenUri(test::Uuid(tree_id_)), other,
                                             OP_ON_CONFLICT_NONE),
                0);
    }
  });
  LogInitialize(&hook);
  EXPECT_EQ(Refresh(), ERR_GENERAL);
  LogInitialize(nullptr);

  const Rows after = ReadRows();
  EXPECT_EQ(after.at("/u").mtime, 42);
  EXPECT_EQ(after.at("/u").usn, 1'000'000);
  EXPECT_EQ(after.at("/u").local_vclock, before.at("/u").local_vclock);
  EXPECT_EQ(after.at("/zz").sha1, "from another writer");
  EXPECT_EQ(after.at("/zz").local_vclock, 5);
  EXPECT_EQ(after.at("/v").mtime, kT);
  EXPECT_EQ(after.at("/v").local_vclock, 2);
  EXPECT_EQ(after.at("/yy").sha1, Sha1("yy"));
}

// A sync records a file while the walk runs (after the walk listed its folder): the refresh neither
// takes the new row for a removal nor its own older view of a path for an edit.
TEST_F(RefreshTest, RowsWrittenDuringTheWalkAreLeftToTheNextRefresh) {
  Write("/a", "a");
  Write("/b", "b");
  ASSERT_EQ(Refresh(), ERR_OK);
  SetMtime("/b", kT);  // the walk sees /b changed on disk

  bool written = false;
  HookLogger hook([&](const std::string& line) {
    if (written || line.rfind("Visit file (", 0) != 0) return;
    written = true;
    ContentValues fresh;
    fresh.Put(TableFile::COLUMN_TYPE, int32_t{1});
    fresh.Put(TableFile::COLUMN_STATUS, int32_t{1});
    fresh.Put(TableFile::COLUMN_MTIME, int64_t{7});
    fresh.Put(TableFile::COLUMN_LENGTH, int64_t{5});
    fresh.Put(TableFile::COLUMN_USN, GetUsn());
    fresh.Put(TableFile::COLUMN_SHA1, "from a sync");
    fresh.Put(TableFile::COLUMN_UNIX_ATTR, int32_t{0644});
    fresh.Put(TableFile::COLUMN_ANDROID_ATTR, int32_t{0644});
    fresh.Put(TableFile::COLUMN_WIN_ATTR, int32_t{0});
    fresh.Put(TableFile::COLUMN_LOCAL_VCLOCK, int32_t{3});
    fresh.Put(TableFile::COLUMN_PATH, "/arrived");
    EXPECT_GT(GetContentResolver()->Insert(TableFile::GenUri(test::Uuid(tree_id_)), fresh,
                                           OP_ON_CONFLICT_NONE),
              0);
    ContentValues synced;
    synced.Put(TableFile::COLUMN_SHA1, "b from a sync");
    synced.Put(TableFile::COLUMN_USN, GetUsn());
    WriteRow("/b", &synced);
  });
  LogInitialize(&hook);
  EXPECT_EQ(Refresh(), ERR_OK);
  LogInitialize(nullptr);
  ASSERT_TRUE(written);

  const Rows after = ReadRows();
  EXPECT_EQ(after.at("/arrived").status, 1);
  EXPECT_EQ(after.at("/arrived").sha1, "from a sync");
  EXPECT_EQ(after.at("/b").sha1, "b from a sync");
  EXPECT_NE(after.at("/b").mtime, kT);
  // The next refresh sees the file on disk as it is.
  EXPECT_EQ(Refresh(), ERR_OK);
  EXPECT_EQ(ReadRows().at("/arrived").status, 2);
  EXPECT_EQ(ReadRows().at("/b").mtime, kT);
}

// A tree's folder is the folder the tree was first scanned on. Another folder at its path (the
// real one renamed away and an empty one made in its place, or another file system mounted over
// it, as a mount point shows when its disk is not mounted) is taken as not mounted: nothing is
// written, the tree's status says so, the log says it once, and once the real folder is back the
// tree resumes with every row as it was. A user who empties the real folder, or moves its files
// into a new folder at the same path, is followed as before.
class RefreshFolderTest : public RefreshTest {
 protected:
  void TearDown() override {
    disk_.reset();
    // Nothing of a case may outlive it in the process-wide statistics.
    (void)GetTreeManager()->SetTreeFolderState(tree_id_, ERR_OK);
    RefreshTest::TearDown();
  }

  err_t StatusNow() {
    TreeStatus status;
    return GetTreeManager()->QueryTreeStatus(tree_id_, &status);
  }

  void ExpectAllLive(const Rows& rows) {
    for (const auto& [path, row] : rows) EXPECT_EQ(row.status, 1) << path;
  }

  std::unique_ptr<test::SmallDisk> disk_;
};

TEST_F(RefreshFolderTest, AFolderThatIsNotTheTreesRecordsNothing) {
  // The real folder renamed away and an empty one made at its path; the real one put back.
  auto set_aside = [&] {
    ASSERT_EQ(rename(root_.c_str(), (root_ + ".real").c_str()), 0);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  };
  auto put_back = [&] {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    ASSERT_FALSE(ec);
    ASSERT_EQ(rename((root_ + ".real").c_str(), root_.c_str()), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> replace;  // what stands at the path afterwards
    std::function<void()> restore;  // the real folder back
  } cases[] = {
      {"the folder renamed away and an empty one made at its path",
       [&] {
         ASSERT_EQ(rename(root_.c_str(), (root_ + ".real").c_str()), 0);
         ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
       },
       [&] {
         ASSERT_EQ(rmdir(root_.c_str()), 0);
         ASSERT_EQ(rename((root_ + ".real").c_str(), root_.c_str()), 0);
       }},
      {"another, empty file system mounted over it",
       [&] {
         disk_ = std::make_unique<test::SmallDisk>(root_, 1);
         ASSERT_TRUE(disk_->ok()) << "cannot mount a tmpfs here";
       },
       [&] { disk_.reset(); }},
      {"another file system holding other files mounted over it",
       [&] {
         disk_ = std::make_unique<test::SmallDisk>(root_, 1);
         ASSERT_TRUE(disk_->ok()) << "cannot mount a tmpfs here";
         Write("/other-disk.txt", "not this tree's");
       },
       [&] { disk_.reset(); }},
      {"the folder missing",
       [&] { ASSERT_EQ(rename(root_.c_str(), (root_ + ".real").c_str()), 0); },
       [&] { ASSERT_EQ(rename((root_ + ".real").c_str(), root_.c_str()), 0); }},
      // What a user or an application saves into the empty folder does not make it the tree's.
      {"a file saved into the empty folder at its path",
       [&] {
         set_aside();
         Write("/saved.txt", "saved here");
       },
       put_back},
      {"a hidden file saved into the empty folder at its path",
       [&] {
         set_aside();
         Write("/.hidden", "h");
       },
       put_back},
      {"an empty subfolder made in the empty folder at its path",
       [&] {
         set_aside();
         Mkdir("/sub");
       },
       put_back},
      {"a symbolic link at its path to another folder holding one unrelated file",
       [&] {
         ASSERT_EQ(rename(root_.c_str(), (root_ + ".real").c_str()), 0);
         ASSERT_EQ(mkdir((root_ + ".other").c_str(), 0755), 0);
         std::ofstream(root_ + ".other/unrelated.txt") << "unrelated";
         ASSERT_EQ(symlink((root_ + ".other").c_str(), root_.c_str()), 0);
       },
       [&] {
         ASSERT_EQ(unlink(root_.c_str()), 0);
         ASSERT_EQ(rename((root_ + ".real").c_str(), root_.c_str()), 0);
       }},
      // The file system may give the new folder the inode number the deleted one had.
      {"the folder deleted and an empty one made at its path",
       [&] {
         std::error_code ec;
         std::filesystem::copy(root_, root_ + ".real", std::filesystem::copy_options::recursive,
                               ec);
         ASSERT_FALSE(ec);
         for (const char* f : {"/a", "/b", "/d/c"}) {
           std::filesystem::last_write_time(root_ + ".real" + f,
                                            std::filesystem::last_write_time(Abs(f)));
         }
         std::filesystem::remove_all(root_, ec);
         ASSERT_FALSE(ec);
         ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
       },
       [&] {
         // The copy is another folder again: given back with SetTreeRoot, as a lost folder is.
         ASSERT_EQ(rmdir(root_.c_str()), 0);
         ASSERT_EQ(rename((root_ + ".real").c_str(), root_.c_str()), 0);
         TreeFolderId copy;
         ASSERT_EQ(ReadTreeFolderId(root_, &copy), ERR_OK);
         ASSERT_TRUE(SaveTreeFolderId(test::Uuid(tree_id_), copy));
       }},
      {"a file at its path",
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
    Mkdir("/d");
    for (const char* f : {"/a", "/b", "/d/c"}) Write(f, f);
    ASSERT_EQ(Refresh(), ERR_OK);
    const Rows before = ReadRows();
    ASSERT_EQ(before.size(), 4u);

    test::LogCapture log;
    LogInitialize(&log);
    c.replace();
    for (int i = 0; i < 2; ++i) {
      EXPECT_NE(Refresh(), ERR_OK);
      ExpectSameRows(before, ReadRows());
      EXPECT_EQ(StatusNow(), ERR_FOLDER_NOT_MOUNTED);
    }
    EXPECT_EQ(1, log.Count("is missing or not mounted")) << "said once, not at every scan";
    EXPECT_EQ(0, log.Count("Remove File("));
    EXPECT_EQ(0, log.Count("taken as the tree's folder"));

    c.restore();
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(StatusNow(), ERR_OK);
    EXPECT_EQ(1, log.Count("is back: the tree resumes"));
    LogInitialize(nullptr);
    ExpectSameRows(before, ReadRows());
  }
}

// What the user does inside the real folder, or with its files, is followed as ever.
TEST_F(RefreshFolderTest, TheUsersOwnChangesAreFollowed) {
  auto fill = [&] {
    NewTree();
    Mkdir("/d");
    for (const char* f : {"/a", "/b", "/d/c"}) Write(f, f);
    ASSERT_EQ(Refresh(), ERR_OK);
  };

  {
    SCOPED_TRACE("every file deleted inside the real folder");
    fill();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
    ASSERT_FALSE(ec);
    EXPECT_EQ(Refresh(), ERR_OK);
    const Rows after = ReadRows();
    ASSERT_EQ(after.size(), 4u);
    for (const auto& [path, row] : after) EXPECT_EQ(row.status, 2) << path;
    EXPECT_EQ(StatusNow(), ERR_OK);
  }
  {
    SCOPED_TRACE("the files moved into a new folder at the same path");
    fill();
    const Rows before = ReadRows();
    ASSERT_EQ(rename(root_.c_str(), (root_ + ".old").c_str()), 0);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    for (const char* f : {"/a", "/b", "/d"}) {
      ASSERT_EQ(rename((root_ + ".old" + f).c_str(), (root_ + f).c_str()), 0);
    }
    EXPECT_EQ(Refresh(), ERR_OK);
    ExpectAllLive(ReadRows());
    EXPECT_EQ(StatusNow(), ERR_OK);
    // The new folder is the tree's from now on: emptied by the user, its files are deleted.
    for (const char* f : {"/a", "/b", "/d/c"}) ASSERT_EQ(unlink(Abs(f).c_str()), 0);
    ASSERT_EQ(rmdir(Abs("/d").c_str()), 0);
    EXPECT_EQ(Refresh(), ERR_OK);
    for (const auto& [path, row] : ReadRows()) EXPECT_EQ(row.status, 2) << path;
  }
  {
    SCOPED_TRACE("a copy of the folder restored at its path, one file edited since");
    fill();
    const Rows before = ReadRows();
    const std::string copy = root_ + ".restored";
    std::error_code ec;
    std::filesystem::copy(
        root_, copy,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
        ec);
    ASSERT_FALSE(ec);
    std::filesystem::remove_all(root_, ec);
    ASSERT_FALSE(ec);
    ASSERT_EQ(rename(copy.c_str(), root_.c_str()), 0);
    Write("/b", "b, edited to another size");
    test::LogCapture log;
    LogInitialize(&log);
    EXPECT_EQ(Refresh(), ERR_OK);
    LogInitialize(nullptr);
    EXPECT_EQ(1, log.Count("taken as the tree's folder"));
    const Rows after = ReadRows();
    ExpectAllLive(after);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_NE(after.at("/b").length, before.at("/b").length);
    EXPECT_EQ(StatusNow(), ERR_OK);
    // Recorded as the tree's folder: the user's deletions in it are followed from now on.
    TreeFolderId recorded;
    ASSERT_TRUE(LoadTreeFolderId(test::Uuid(tree_id_), &recorded));
    struct stat st;
    ASSERT_EQ(stat(root_.c_str(), &st), 0);
    EXPECT_EQ(recorded.ino, static_cast<uint64_t>(st.st_ino));
    ASSERT_EQ(unlink(Abs("/a").c_str()), 0);
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(ReadRows().at("/a").status, 2);
  }
  {
    SCOPED_TRACE("a new tree over an empty folder");
    NewTree();
    EXPECT_EQ(Refresh(), ERR_OK);
    Write("/first", "x");
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(ReadRows().at("/first").status, 1);
    EXPECT_EQ(StatusNow(), ERR_OK);
  }
}

// Another folder holding the tree's files, put at its path, joins by content: a row whose file it
// lacks goes (the sync fetches the file; nothing is taken as deleted), a file of the row's content
// keeps the row's version whatever its time, content written after the row's is an edit on top of
// it, older content and a file the tree had deleted take a fresh version, which loses to the ones
// the other devices hold. Recorded then, the folder is followed as any: a deletion is a deletion.
TEST_F(RefreshFolderTest, AFolderTakenInItsPlaceJoinsByContent) {
  NewTree();
  Mkdir("/d");
  Mkdir("/gone");
  for (const char* f : {"/same", "/timed", "/older", "/later", "/missing", "/deleted"}) {
    Write(f, "content");
    SetMtime(f, kT);
  }
  ASSERT_EQ(Refresh(), ERR_OK);
  ContentValues five;
  five.Put(TableFile::COLUMN_LOCAL_VCLOCK, int32_t{5});
  for (const char* f : {"/same", "/timed", "/older", "/later", "/missing"}) WriteRow(f, &five);
  ASSERT_EQ(unlink(Abs("/deleted").c_str()), 0);
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows before = ReadRows();
  ASSERT_EQ(before.at("/deleted").status, 2);

  // The copy: /same with a new time (cp -r), /timed as it was (cp -a, rsync -a), /older and
  // /later of another content of the same size, /deleted back from a backup, no /missing or /gone.
  ASSERT_EQ(rename(root_.c_str(), (root_ + ".real").c_str()), 0);
  ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  Mkdir("/d");
  for (const char* f : {"/same", "/timed", "/deleted"}) Write(f, "content");
  Write("/older", "CONTENT");
  Write("/later", "CONTENT");
  for (const char* f : {"/timed", "/deleted"}) SetMtime(f, kT);
  SetMtime("/same", kT + 5000);
  SetMtime("/older", kT - 5000);
  SetMtime("/later", kT + 5000);
  test::LogCapture log;
  LogInitialize(&log);
  EXPECT_EQ(Refresh(), ERR_OK);
  LogInitialize(nullptr);
  EXPECT_EQ(1, log.Count("taken as the tree's folder"));
  EXPECT_EQ(0, log.Count("Remove File("));
  EXPECT_EQ(StatusNow(), ERR_OK);
  const Rows after = ReadRows();
  EXPECT_EQ(after.count("/missing"), 0u) << "a file the folder lacks is fetched, not deleted";
  EXPECT_EQ(after.count("/gone"), 0u);
  ExpectSameRow(before.at("/d"), after.at("/d"));
  ExpectSameRow(before.at("/timed"), after.at("/timed"));
  EXPECT_EQ(after.at("/same").local_vclock, 5);
  EXPECT_EQ(after.at("/same").mtime, kT + 5000);
  EXPECT_EQ(after.at("/same").sha1, before.at("/same").sha1);
  EXPECT_EQ(after.at("/later").local_vclock, 6);
  EXPECT_NE(after.at("/later").sha1, before.at("/later").sha1);
  for (const char* fresh : {"/older", "/deleted"}) {
    SCOPED_TRACE(fresh);
    EXPECT_EQ(after.at(fresh).status, 1);
    EXPECT_EQ(after.at(fresh).local_vclock, 1);
    EXPECT_TRUE(after.at(fresh).remote_null);
  }

  // It is the tree's folder now.
  ASSERT_EQ(unlink(Abs("/same").c_str()), 0);
  EXPECT_EQ(Refresh(), ERR_OK);
  EXPECT_EQ(ReadRows().at("/same").status, 2);
  EXPECT_EQ(ReadRows().at("/same").local_vclock, 6);
}

// A folder of the tree may be a disk of its own. Its disk unmounted (the folder shows its parent's
// file system, and whatever lies in the mount point there) or another disk in its place, the scan
// takes nothing of it as deleted and records nothing it shows; the status and the log say which
// folder waits, the rest of the tree is followed as ever, and once the disk is back every row is
// as it was. Another disk mounted over a folder that was none joins by content: its files add, what
// it lacks is fetched rather than deleted.
class RefreshSubMountTest : public RefreshFolderTest {
 protected:
  void SetUp() override {
    RefreshFolderTest::SetUp();
    // The "disk": a folder on a file system of its own, bound onto the tree's /sub.
    store_ = std::make_unique<test::SmallDisk>(dir_.Sub("disk"), 4);
    ASSERT_TRUE(store_->ok()) << "cannot mount a tmpfs here";
    ASSERT_EQ(mkdir((dir_.Sub("disk") + "/content").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_.Sub("disk") + "/content/d").c_str(), 0755), 0);
    for (const char* f : {"/s1", "/d/s2"}) {
      std::ofstream(dir_.Sub("disk") + "/content" + f) << "disk's " << f;
    }
  }

  void TearDown() override {
    if (bound_) EXPECT_EQ(umount2(Abs("/sub").c_str(), MNT_DETACH), 0);
    bound_ = false;
    (void)GetTreeManager()->SetFoldersWaitingForDisk(tree_id_, {});
    RefreshFolderTest::TearDown();
    store_.reset();
  }

  void MountDisk() {
    ASSERT_EQ(mount((dir_.Sub("disk") + "/content").c_str(), Abs("/sub").c_str(), nullptr, MS_BIND,
                    nullptr),
              0);
    bound_ = true;
  }
  void UnmountDisk() {
    ASSERT_EQ(umount2(Abs("/sub").c_str(), MNT_DETACH), 0);
    bound_ = false;
  }

  std::unique_ptr<test::SmallDisk> store_;
  bool bound_ = false;
};

TEST_F(RefreshSubMountTest, AFolderWhoseDiskIsGoneWaitsForIt) {
  struct Case {
    const char* name;
    std::function<void()> away;  // what /sub shows while its disk is away
    std::function<void()> back;
  } cases[] = {
      {"its disk unmounted", [&] { UnmountDisk(); }, [&] { MountDisk(); }},
      {"its disk unmounted, a file saved into the mount point",
       [&] {
         UnmountDisk();
         Write("/sub/s1", "saved on the parent's disk");
         Write("/sub/saved", "saved on the parent's disk");
       },
       [&] { MountDisk(); }},
      {"another disk holding other files mounted in its place",
       [&] {
         UnmountDisk();
         disk_ = std::make_unique<test::SmallDisk>(Abs("/sub"), 1);
         ASSERT_TRUE(disk_->ok());
         Write("/sub/other", "another disk's");
       },
       [&] {
         disk_.reset();
         MountDisk();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTree();
    Mkdir("/sub");
    Write("/a", "a");
    MountDisk();
    ASSERT_EQ(Refresh(), ERR_OK);
    ASSERT_EQ(ReadRows().count("/sub/d/s2"), 1u);
    ASSERT_EQ(Refresh(), ERR_OK);
    const Rows before = ReadRows();
    ASSERT_EQ(StatusNow(), ERR_OK);

    test::LogCapture log;
    LogInitialize(&log);
    c.away();
    Write("/b", "made while the disk is away");
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Refresh(), ERR_OK);
      EXPECT_EQ(StatusNow(), ERR_FOLDER_NOT_MOUNTED);
    }
    Rows away = ReadRows();
    EXPECT_EQ(away.count("/b"), 1u) << "the rest of the tree is followed";
    away.erase("/b");
    ExpectSameRows(before, away);
    EXPECT_EQ(0, log.Count("Remove File("));
    EXPECT_EQ(1, log.Count("waits for its disk")) << "said once, not at every scan";

    c.back();
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(StatusNow(), ERR_OK);
    EXPECT_EQ(1, log.Count("has its disk back"));
    LogInitialize(nullptr);
    Rows after = ReadRows();
    after.erase("/b");
    ExpectSameRows(before, after);
    UnmountDisk();
  }
}

TEST_F(RefreshSubMountTest, AnEmptyDiskMountedOverAFolderDeletesNothing) {
  NewTree();
  Mkdir("/sub");
  Mkdir("/sub/d");
  for (const char* f : {"/a", "/sub/s1", "/sub/d/s2"}) Write(f, f);
  ASSERT_EQ(Refresh(), ERR_OK);
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows before = ReadRows();

  test::LogCapture log;
  LogInitialize(&log);
  disk_ = std::make_unique<test::SmallDisk>(Abs("/sub"), 1);
  ASSERT_TRUE(disk_->ok());
  Write("/sub/new", "the new disk's");
  EXPECT_EQ(Refresh(), ERR_OK);
  EXPECT_EQ(0, log.Count("Remove File("));
  EXPECT_EQ(StatusNow(), ERR_OK);
  Rows after = ReadRows();
  for (const auto& [path, row] : after) EXPECT_EQ(row.status, 1) << path;
  EXPECT_EQ(after.count("/sub/new"), 1u) << "what the disk holds adds";
  ExpectSameRow(before.at("/a"), after.at("/a"));
  ExpectSameRow(before.at("/sub"), after.at("/sub"));

  // Recorded now: the disk is followed as any folder, and an unchanged one writes nothing.
  EXPECT_EQ(Refresh(), ERR_OK);
  ExpectSameRows(after, ReadRows());
  ASSERT_EQ(unlink(Abs("/sub/new").c_str()), 0);
  EXPECT_EQ(Refresh(), ERR_OK);
  EXPECT_EQ(ReadRows().at("/sub/new").status, 2);
  LogInitialize(nullptr);
}

uint64_t DevOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
}

// The disk of a folder recorded, then another disk put in its place on the very device number:
// another image on the same loop device (an ext4, whose fsid tells it, or an xfs, whose fsid is the
// device number), a new tmpfs given the number the last one had. Nothing the other disk shows or
// lacks is taken as the folder's: it waits. The real disk back on another device number resumes
// with nothing changed.
TEST_F(RefreshSubMountTest, AnotherDiskOnTheSameDeviceNumberWaits) {
  struct Case {
    const char* fstype;  // "tmpfs", or an image's file system
    int mib;             // an image's size in MiB
  } cases[] = {{"ext4", 16}, {"xfs", test::LoopDisks::kSmallestXfsMib}, {"tmpfs", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fstype);
    const bool tmpfs = strcmp(c.fstype, "tmpfs") == 0;
    test::LoopDisks loops;
    const std::string real = dir_.Sub(std::string("real.") + c.fstype);
    const std::string other = dir_.Sub(std::string("other.") + c.fstype);
    if (!tmpfs) {
      ASSERT_TRUE(test::LoopDisks::Make(real, c.fstype, c.mib) &&
                  test::LoopDisks::Make(other, c.fstype, c.mib))
          << "cannot make " << c.fstype << " images";
    }
    NewTree();
    Mkdir("/sub");
    Write("/a", "a");
    const std::string sub = Abs("/sub");
    std::string device;
    auto mount_image = [&](const std::string& image, const std::string& on) {
      device = loops.Attach(image, on);
      ASSERT_FALSE(device.empty()) << "no loop device for " << image;
      ASSERT_EQ(mount(device.c_str(), sub.c_str(), c.fstype, 0, nullptr), 0) << strerror(errno);
    };
    if (tmpfs) {
      disk_ = std::make_unique<test::SmallDisk>(sub, 1);
      ASSERT_TRUE(disk_->ok());
    } else {
      ASSERT_NO_FATAL_FAILURE(mount_image(real, ""));
    }
    Mkdir("/sub/d");
    for (const char* f : {"/sub/s0.txt", "/sub/s1.txt", "/sub/d/s2.txt"}) Write(f, f);
    ASSERT_EQ(Refresh(), ERR_OK);
    ASSERT_EQ(Refresh(), ERR_OK);
    const Rows before = ReadRows();
    ASSERT_EQ(before.count("/sub/d/s2.txt"), 1u);
    const uint64_t dev = DevOf(sub);

    test::LogCapture log;
    LogInitialize(&log);
    // Another disk on the number: a tmpfs takes the lowest free one, which the last one freed
    // unless another process (a namespace's own /sys, another test's tmpfs) took it meanwhile;
    // then it is still another disk, on another number.
    ASSERT_EQ(umount2(sub.c_str(), 0), 0) << strerror(errno);
    if (tmpfs) {
      disk_.reset();
      for (int i = 0; i < 32 && (disk_ == nullptr || DevOf(sub) != dev); ++i) {
        disk_.reset();
        disk_ = std::make_unique<test::SmallDisk>(sub, 1);
        ASSERT_TRUE(disk_->ok());
      }
      if (DevOf(sub) != dev) std::cerr << "note: the new tmpfs did not get the last one's number\n";
    } else {
      const std::string on = device;
      loops.Detach(on);
      ASSERT_NO_FATAL_FAILURE(mount_image(other, on));
      ASSERT_EQ(DevOf(sub), dev);
    }
    Write("/sub/s1.txt", "the other disk's s1, longer than the real one's");
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Refresh(), ERR_OK);
      EXPECT_EQ(StatusNow(), ERR_FOLDER_NOT_MOUNTED);
    }
    ExpectSameRows(before, ReadRows());
    EXPECT_EQ(0, log.Count("Remove File("));
    EXPECT_EQ(0, log.Count("Update File("));
    EXPECT_EQ(1, log.Count("waits for its disk")) << "said once, not at every scan";
    if (tmpfs) {
      LogInitialize(nullptr);
      disk_.reset();
      continue;
    }

    // The real disk back, on another loop device: the number differs, the disk is the same.
    ASSERT_EQ(umount2(sub.c_str(), 0), 0) << strerror(errno);
    loops.Detach(device);
    test::LoopDisks elsewhere;
    const std::string held = elsewhere.Attach(other);  // keeps the freed device from the real one
    ASSERT_NO_FATAL_FAILURE(mount_image(real, ""));
    EXPECT_NE(DevOf(sub), dev);
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(StatusNow(), ERR_OK);
    EXPECT_EQ(1, log.Count("has its disk back"));
    LogInitialize(nullptr);
    ExpectSameRows(before, ReadRows());
    ASSERT_EQ(umount2(sub.c_str(), 0), 0) << strerror(errno);
  }
}

// A folder of the same disk bound into the tree is a mount of its own, known by the folder bound.
// Taken away, what lies under it says nothing of its files: it waits, and nothing under it is
// taken in. Bound again, it resumes. A folder bound onto itself stays the same folder either way.
TEST_F(RefreshSubMountTest, ABindMountOfTheSameDiskIsGuardedAsADisk) {
  struct Case {
    const char* name;
    bool onto_itself;   // the tree's own folder bound onto itself
    const char* under;  // a file in the folder under the bind, or nullptr
  } cases[] = {
      {"bound from elsewhere, an empty folder under it", false, nullptr},
      {"bound from elsewhere, a folder holding a file under it", false, "/sub/under.txt"},
      {"the folder bound onto itself", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTree();
    Mkdir("/sub");
    Write("/a", "a");
    if (c.under != nullptr) Write(c.under, "under the bind");
    // The folder bound: another folder of the tree's own disk, outside the tree.
    const std::string bound = c.onto_itself ? Abs("/sub") : root_ + ".bound";
    if (!c.onto_itself) {
      ASSERT_EQ(mkdir(bound.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((bound + "/d").c_str(), 0755), 0);
      for (const char* f : {"/b1", "/d/b2"}) std::ofstream(bound + f) << "bound " << f;
    } else {
      Mkdir("/sub/d");
      for (const char* f : {"/sub/b1", "/sub/d/b2"}) Write(f, f);
    }
    ASSERT_EQ(DevOf(bound), DevOf(root_));
    auto bind = [&] {
      ASSERT_EQ(mount(bound.c_str(), Abs("/sub").c_str(), nullptr, MS_BIND, nullptr), 0);
      bound_ = true;
    };
    ASSERT_NO_FATAL_FAILURE(bind());
    ASSERT_EQ(Refresh(), ERR_OK);
    ASSERT_EQ(Refresh(), ERR_OK);
    const Rows before = ReadRows();
    ASSERT_EQ(before.count("/sub/d/b2"), 1u);
    std::vector<TreeMount> mounts;
    ASSERT_TRUE(LoadTreeMounts(test::Uuid(tree_id_), &mounts));
    ASSERT_EQ(mounts.size(), 1u) << "the bind is found and recorded";
    EXPECT_EQ(mounts[0].path, "/sub");

    test::LogCapture log;
    LogInitialize(&log);
    UnmountDisk();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Refresh(), ERR_OK);
      EXPECT_EQ(StatusNow(), c.onto_itself ? ERR_OK : ERR_FOLDER_NOT_MOUNTED);
    }
    EXPECT_EQ(0, log.Count("Remove File("));
    EXPECT_EQ(0, log.Count("Insert File("));
    EXPECT_EQ(c.onto_itself ? 0 : 1, log.Count("waits for its disk"));
    ExpectSameRows(before, ReadRows());

    ASSERT_NO_FATAL_FAILURE(bind());
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(StatusNow(), ERR_OK);
    EXPECT_EQ(c.onto_itself ? 0 : 1, log.Count("has its disk back"));
    EXPECT_EQ(0, log.Count("Remove File("));
    LogInitialize(nullptr);
    ExpectSameRows(before, ReadRows());
    UnmountDisk();
  }
}

// A folder of the same disk bound over a folder that holds files joins by content: nothing of the
// folder under it is taken as deleted.
TEST_F(RefreshSubMountTest, ABindMadeOverAFolderWithFilesJoins) {
  NewTree();
  Mkdir("/sub");
  for (const char* f : {"/a", "/sub/f1", "/sub/f2"}) Write(f, f);
  ASSERT_EQ(Refresh(), ERR_OK);
  ASSERT_EQ(Refresh(), ERR_OK);
  const std::string bound = root_ + ".bound";
  ASSERT_EQ(mkdir(bound.c_str(), 0755), 0);
  std::ofstream(bound + "/elsewhere") << "bound from elsewhere";
  ASSERT_EQ(mount(bound.c_str(), Abs("/sub").c_str(), nullptr, MS_BIND, nullptr), 0);
  bound_ = true;

  test::LogCapture log;
  LogInitialize(&log);
  EXPECT_EQ(Refresh(), ERR_OK);
  LogInitialize(nullptr);
  EXPECT_EQ(0, log.Count("Remove File("));
  EXPECT_EQ(StatusNow(), ERR_OK);
  const Rows after = ReadRows();
  for (const auto& [path, row] : after) EXPECT_EQ(row.status, 1) << path;
  EXPECT_EQ(after.count("/sub/elsewhere"), 1u) << "what the bound folder holds adds";
}

// A disk that goes while the walk reads it (the walk enters its 3rd folder): unmounted lazily, the
// walk reads on in what lies under it, and nothing of it is taken as deleted; the folder waits at
// once, and so does the tree when it is its root. A plain unmount finds the disk busy while the
// walk runs, and free once it has ended.
TEST_F(RefreshSubMountTest, ADiskThatGoesDuringTheWalkWaits) {
  for (int i = 0; i < 6; ++i) {
    const std::string folder = dir_.Sub("disk") + "/content/f" + std::to_string(i);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (int j = 0; j < 3; ++j) std::ofstream(folder + "/x" + std::to_string(j)) << i << j;
  }
  struct Case {
    const char* name;
    bool root;  // the disk is the tree's root rather than its /sub
    bool lazy;  // umount2(MNT_DETACH), else a plain umount
  } cases[] = {
      {"a folder's disk unmounted lazily", false, true},
      {"a folder's disk unmounted plainly", false, false},
      {"the root's disk unmounted lazily", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTree();
    const std::string on = c.root ? root_ : Abs("/sub");
    if (!c.root) Mkdir("/sub");
    Write("/a", "a");
    ASSERT_EQ(mount((dir_.Sub("disk") + "/content").c_str(), on.c_str(), nullptr, MS_BIND, nullptr),
              0);
    ASSERT_EQ(Refresh(), ERR_OK);
    ASSERT_EQ(Refresh(), ERR_OK);
    const Rows before = ReadRows();
    ASSERT_EQ(before.count((c.root ? "" : std::string("/sub")) + "/f5/x2"), 1u);

    test::LogCapture log;
    LogInitialize(&log);
    int entered = 0;
    int unmounted = -1;
    int error = 0;
    FsVisitor::SetFolderHookForTest([&](const std::string& path) {
      if (path.compare(0, on.size() + 1, on + "/") != 0 || ++entered != 3) return;
      unmounted = umount2(on.c_str(), c.lazy ? MNT_DETACH : 0);
      error = errno;
    });
    const err_t rc = Refresh();
    FsVisitor::SetFolderHookForTest(nullptr);
    if (c.lazy) {
      ASSERT_EQ(unmounted, 0) << strerror(error);
      EXPECT_EQ(rc, c.root ? ERR_FOLDER_NOT_MOUNTED : ERR_OK);
      EXPECT_EQ(StatusNow(), ERR_FOLDER_NOT_MOUNTED) << "said by this scan, not the next";
      EXPECT_EQ(1, log.Count(c.root ? "is missing or not mounted" : "waits for its disk"));
    } else {
      EXPECT_EQ(unmounted, -1) << "a plain unmount waits for the walk";
      EXPECT_EQ(error, EBUSY);
      EXPECT_EQ(rc, ERR_OK);
      EXPECT_EQ(StatusNow(), ERR_OK);
      // Released with the walk's end.
      EXPECT_EQ(umount2(on.c_str(), 0), 0) << strerror(errno);
    }
    EXPECT_EQ(0, log.Count("Remove File("));
    ExpectSameRows(before, ReadRows());

    // The disk back (or, plainly unmounted, put back after the scan): nothing changed.
    ASSERT_EQ(mount((dir_.Sub("disk") + "/content").c_str(), on.c_str(), nullptr, MS_BIND, nullptr),
              0);
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(StatusNow(), ERR_OK);
    LogInitialize(nullptr);
    ExpectSameRows(before, ReadRows());
    ASSERT_EQ(umount2(on.c_str(), MNT_DETACH), 0);
  }
}

// The disk of /sub away as the walk passes its mount point (a folder saved into it), and mounted
// again before the walk ends: the walk read the mount point, not the disk, so what it lacked is not
// taken as gone, and the disk, there now, is not said to wait; the next scan reads it.
TEST_F(RefreshSubMountTest, ADiskMountedAgainDuringTheWalkTakesNothingAsGone) {
  NewTree();
  Mkdir("/sub");
  Write("/a", "a");
  MountDisk();
  ASSERT_EQ(Refresh(), ERR_OK);
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows before = ReadRows();
  ASSERT_EQ(before.count("/sub/d/s2"), 1u);

  UnmountDisk();
  Mkdir("/sub/saved");
  test::LogCapture log;
  LogInitialize(&log);
  FsVisitor::SetFolderHookForTest([&](const std::string& path) {
    if (path == Abs("/sub/saved")) MountDisk();
  });
  const err_t rc = Refresh();
  FsVisitor::SetFolderHookForTest(nullptr);
  ASSERT_TRUE(bound_) << "the walk never entered the folder saved into the mount point";
  EXPECT_EQ(rc, ERR_OK);
  EXPECT_EQ(StatusNow(), ERR_OK);
  EXPECT_EQ(0, log.Count("Remove File("));
  EXPECT_EQ(0, log.Count("waits for its disk"));
  ExpectSameRows(before, ReadRows());

  EXPECT_EQ(Refresh(), ERR_OK);
  EXPECT_EQ(StatusNow(), ERR_OK);
  LogInitialize(nullptr);
  EXPECT_EQ(0, log.Count("Remove File("));
  ExpectSameRows(before, ReadRows());
}

// The paths the monitor reported read again while /sub's disk goes: the disk was there when the
// task began, gone by the time its file is read. The file is not taken as deleted; read again
// with the disk waiting, the rest of what was reported is recorded.
TEST_F(RefreshSubMountTest, ADiskThatGoesWhileReportedPathsAreReadTakesNothingAsGone) {
  NewTree();
  Mkdir("/sub");
  Write("/a", "a");
  MountDisk();
  ASSERT_EQ(Refresh(), ERR_OK);
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows before = ReadRows();
  ASSERT_EQ(before.count("/sub/s1"), 1u);

  Mkdir("/moved");
  Mkdir("/moved/n");
  Write("/moved/n/m", "m");
  MsgMonitorReportEventRequest request;
  request.set_tree_root(root_);
  for (const auto& [path, type] : std::vector<std::pair<std::string, MsgReportEventType>>{
           {Abs("/moved"), ET_MOVE_TO}, {Abs("/sub/s1"), ET_MODIFY}, {Abs("/sub/d"), ET_DELETE}}) {
    MsgReportEvent* event = request.add_events();
    event->set_path(path);
    event->set_type(type);
  }
  test::LogCapture log;
  LogInitialize(&log);
  FsVisitor::SetFolderHookForTest([&](const std::string& path) {
    if (path == Abs("/moved/n") && bound_) UnmountDisk();
  });
  FsEventTask task(test::Uuid(tree_id_), tree_id_, ReadFsTask::TYPE_NORMAL, request);
  const err_t rc = task.Run();
  FsVisitor::SetFolderHookForTest(nullptr);
  LogInitialize(nullptr);
  ASSERT_FALSE(bound_) << "the walk of the folder moved in never ran";
  EXPECT_EQ(rc, ERR_OK);
  EXPECT_EQ(1, log.Count("waits for its disk ("));
  const Rows after = ReadRows();
  for (const char* path : {"/sub/s1", "/sub/d", "/sub/d/s2"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(after.count(path), 1u);
    EXPECT_EQ(after.at(path).status, 1);
    EXPECT_EQ(after.at(path).usn, before.at(path).usn);
  }
  EXPECT_EQ(after.count("/moved/n/m"), 1u);
  EXPECT_EQ(StatusNow(), ERR_FOLDER_NOT_MOUNTED);
}

// A disk that gives no id of its own, no UUID and no birth times: a FUSE disk (bindfs of a folder
// of a tmpfs), as a network share is. Its size follows the tmpfs under it, which grows: the same
// disk still, at the tree's root and at /sub alike, and it syncs. A FUSE disk of another source in
// /sub's place on the same device number is another disk and waits.
TEST_F(RefreshSubMountTest, ADiskKnownByItsSourceStaysItselfWhenItsSizeMoves) {
  if (system("command -v bindfs >/dev/null") != 0) GTEST_FAIL() << "bindfs is not installed";
  struct Case {
    const char* name;
    bool root;  // the tree's root is the FUSE disk, else its /sub
  } cases[] = {{"a folder inside", false}, {"the tree's root", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SmallDisk backing(dir_.Sub(std::string("backing.") + (c.root ? "root" : "sub")), 4);
    ASSERT_TRUE(backing.ok());
    const std::string source = dir_.Sub(std::string("backing.") + (c.root ? "root" : "sub"));
    for (const char* folder : {"/one", "/other"}) {
      ASSERT_EQ(mkdir((source + folder).c_str(), 0755), 0);
      std::ofstream(source + folder + "/f") << folder;
    }
    NewTree();
    const std::string on = c.root ? root_ : Abs("/sub");
    if (!c.root) Mkdir("/sub");
    auto bind = [&](const char* folder) {
      return system(("bindfs '" + source + folder + "' '" + on + "'").c_str()) == 0;
    };
    ASSERT_TRUE(bind("/one"));
    struct Unbind {
      std::string on;
      ~Unbind() { (void)umount2(on.c_str(), MNT_DETACH); }
    } unbind{on};
    Write("/a", "a");
    ASSERT_EQ(Refresh(), ERR_OK);
    ASSERT_EQ(Refresh(), ERR_OK);
    const Rows before = ReadRows();
    ASSERT_EQ(before.count(c.root ? "/f" : "/sub/f"), 1u);

    // The disk under it grows: so does what the FUSE disk says of its size.
    ASSERT_EQ(mount(nullptr, source.c_str(), nullptr, MS_REMOUNT, "size=8m"), 0) << strerror(errno);
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(StatusNow(), ERR_OK);
    ExpectSameRows(before, ReadRows());
    std::ofstream(on + "/new") << "new";
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(ReadRows().count(c.root ? "/new" : "/sub/new"), 1u) << "not read as the same disk";
    if (c.root) continue;

    const Rows grown = ReadRows();
    ASSERT_EQ(umount2(on.c_str(), 0), 0) << strerror(errno);
    ASSERT_TRUE(bind("/other"));
    EXPECT_EQ(Refresh(), ERR_OK);
    EXPECT_EQ(StatusNow(), ERR_FOLDER_NOT_MOUNTED);
    ExpectSameRows(grown, ReadRows());
  }
}

// An empty disk mounted over a folder holding the tree's files by mistake joined (and got the
// folder's files, as the sync fetches them); taken off, the folder under it shows the tree's files
// again: it is the tree's folder again and syncs, its disk forgotten. The real disk's mount point,
// holding only a copy of one of the disk's files, still waits.
TEST_F(RefreshSubMountTest, AFolderUnderADiskMountedByMistakeIsTheTreesAgain) {
  NewTree();
  Mkdir("/sub");
  Mkdir("/sub/d");
  const char* const kFiles[] = {"/sub/s1", "/sub/s2", "/sub/d/s3"};
  for (const char* f : kFiles) Write(f, f);
  Write("/a", "a");
  ASSERT_EQ(Refresh(), ERR_OK);
  ASSERT_EQ(Refresh(), ERR_OK);

  disk_ = std::make_unique<test::SmallDisk>(Abs("/sub"), 1);
  ASSERT_TRUE(disk_->ok());
  ASSERT_EQ(Refresh(), ERR_OK);
  // What the sync fetches onto the disk.
  Mkdir("/sub/d");
  for (const char* f : kFiles) Write(f, f);
  ASSERT_EQ(Refresh(), ERR_OK);
  ASSERT_EQ(StatusNow(), ERR_OK);
  const Rows joined = ReadRows();

  test::LogCapture log;
  LogInitialize(&log);
  disk_.reset();
  EXPECT_EQ(Refresh(), ERR_OK);
  EXPECT_EQ(StatusNow(), ERR_OK);
  EXPECT_EQ(0, log.Count("waits for its disk"));
  EXPECT_EQ(0, log.Count("Remove File("));
  Rows after = ReadRows();
  for (const char* f : kFiles) {
    ASSERT_EQ(after.count(f), 1u) << f;
    EXPECT_EQ(after.at(f).status, 1) << f;
  }
  std::vector<TreeMount> mounts;
  ASSERT_TRUE(LoadTreeMounts(test::Uuid(tree_id_), &mounts));
  EXPECT_TRUE(mounts.empty()) << "the mistaken disk is forgotten";
  // It syncs: an edit is followed, a deletion too.
  Write("/sub/s1", "edited in the tree's own folder");
  ASSERT_EQ(unlink(Abs("/sub/s2").c_str()), 0);
  EXPECT_EQ(Refresh(), ERR_OK);
  after = ReadRows();
  EXPECT_NE(after.at("/sub/s1").sha1, joined.at("/sub/s1").sha1);
  EXPECT_EQ(after.at("/sub/s2").status, 2);
  EXPECT_EQ(StatusNow(), ERR_OK);
  LogInitialize(nullptr);

  SCOPED_TRACE("a real disk's mount point holding a copy of one of its files");
  NewTree();
  Mkdir("/sub");
  MountDisk();
  ASSERT_EQ(Refresh(), ERR_OK);
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows before = ReadRows();
  UnmountDisk();
  Write("/sub/s1", "disk's /s1");
  EXPECT_EQ(Refresh(), ERR_OK);
  EXPECT_EQ(StatusNow(), ERR_FOLDER_NOT_MOUNTED);
  ExpectSameRows(before, ReadRows());
}

// A counter already at the largest value stays there instead of wrapping to a negative one,
// which would rank the newest change below every other tree's.
TEST_F(RefreshTest, CounterSaturates) {
  Write("/f", "abc");
  ASSERT_EQ(Refresh(), ERR_OK);
  ContentValues top;
  top.Put(TableFile::COLUMN_LOCAL_VCLOCK, INT32_MAX);
  WriteRow("/f", &top);
  SetMtime("/f", kT);
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows after = ReadRows();
  EXPECT_EQ(after.at("/f").mtime, kT);
  EXPECT_EQ(after.at("/f").local_vclock, INT32_MAX);
}

// A tree that has no row yet (its folder added again to a sync that already holds its files) takes,
// for a file whose size and SHA-1 equal another tree's row of the same path as this device last
// saw it, that row's version rather than a fresh one: the other side's deletion or later edit of
// it then still applies. Other content written after that row is an edit here on top of it; other
// content older than it, or a file with no such row, is new; once the tree has rows, a new file is
// new whatever the other trees hold.
TEST_F(RefreshTest, AFirstScanTakesTheVersionsKnownForItsFiles) {
  const int32_t sync_id = GetContentResolver()->QueryInt32(
      TableTree::URI, TableTree::COLUMN_SYNC_ID, -1, "%s = %d", TableTree::COLUMN_ID, tree_id_);
  ASSERT_GT(sync_id, 0);
  // Another device's tree of the sync, with this device's copy of its rows: slot 0 is that tree,
  // slot 1 this one.
  constexpr int kOther = 900;
  {
    ContentValues v;
    v.Put(TableTree::COLUMN_ID, static_cast<int32_t>(kOther));
    v.Put(TableTree::COLUMN_UUID, test::Uuid(kOther));
    v.Put(TableTree::COLUMN_ROOT, "/elsewhere");
    v.Put(TableTree::COLUMN_DEVICE_ID, int32_t{5});
    v.Put(TableTree::COLUMN_SYNC_ID, sync_id);
    v.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    v.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
    v.Put(TableTree::COLUMN_BACKUP_TYPE, static_cast<int32_t>(TableTree::BACKUP_NONE));
    v.Put(TableTree::COLUMN_IS_ENABLED, int32_t{1});
    auto provider = std::make_unique<TreeProvider>(test::Uuid(kOther));
    ASSERT_EQ(provider->OnCreate(db_dir_), ERR_OK);
    ASSERT_TRUE(GetContentResolver()->AddProvider(std::move(provider)));
    ASSERT_EQ(GetContentResolver()->Insert(TableTree::URI, v, OP_ON_CONFLICT_NONE), kOther);
  }
  const struct {
    const char* path;
    const char* known;  // the content of the other tree's row
    int status;
    int32_t counter;  // of the other tree, its slot 0
  } known[] = {
      {"/same", "abc", TableFile::STATUS_NORMAL, 3},
      {"/stale", "old", TableFile::STATUS_NORMAL, 2},
      {"/other", "zzz", TableFile::STATUS_NORMAL, 4},
      {"/gone", "del", TableFile::STATUS_REMOVE, 6},
      {"/later", "lat", TableFile::STATUS_NORMAL, 7},
      {"/older", "new", TableFile::STATUS_NORMAL, 8},
  };
  int64_t usn = 1;
  for (const auto& k : known) {
    ContentValues v;
    v.Put(TableFile::COLUMN_PATH, k.path);
    v.Put(TableFile::COLUMN_TYPE, int32_t{1});
    v.Put(TableFile::COLUMN_STATUS, static_cast<int32_t>(k.status));
    // Written before the files of the folder, but for the one the folder holds an older copy of.
    v.Put(TableFile::COLUMN_MTIME, std::string(k.path) == "/older" ? kT * 2 : kT);
    v.Put(TableFile::COLUMN_LENGTH, static_cast<int64_t>(strlen(k.known)));
    v.Put(TableFile::COLUMN_USN, usn++);
    v.Put(TableFile::COLUMN_SHA1, Sha1(k.known));
    v.Put(TableFile::COLUMN_LOCAL_VCLOCK, k.counter);
    v.Put(TableFile::COLUMN_UNIX_ATTR, int32_t{0644});
    v.Put(TableFile::COLUMN_ANDROID_ATTR, int32_t{0644});
    v.Put(TableFile::COLUMN_WIN_ATTR, int32_t{0});
    ASSERT_GT(
        GetContentResolver()->Insert(TableFile::GenUri(test::Uuid(kOther)), v, OP_ON_CONFLICT_NONE),
        0);
  }
  Write("/same", "abc");
  Write("/stale", "old");
  Write("/other", "yyy");
  Write("/gone", "del");
  Write("/new", "n");
  Write("/older", "old");
  SetMtime("/older", kT + 1);
  ASSERT_EQ(Refresh(), ERR_OK);
  Write("/later", "lat");
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows rows = ReadRows();
  auto slots = [](const Row& row) {
    VectorClock clock(row.local_vclock, row.remote.data(), static_cast<int>(row.remote.size()));
    return clock.slots();
  };
  EXPECT_EQ((std::vector<int32_t>{0, 3}), slots(rows.at("/same")));
  EXPECT_EQ((std::vector<int32_t>{0, 2}), slots(rows.at("/stale")));
  // Other content written after the known version: an edit here on top of it.
  EXPECT_EQ((std::vector<int32_t>{1, 4}), slots(rows.at("/other")));
  for (const char* fresh : {"/older", "/gone", "/new", "/later"}) {
    SCOPED_TRACE(fresh);
    EXPECT_EQ(1, rows.at(fresh).local_vclock);
    EXPECT_TRUE(rows.at(fresh).remote_null);
  }
}

// The first scan of a folder added to a sync of thousands of other devices' folders (an offer taken
// up) reads the rows this device holds of them, and makes no database for those that hold none:
// before, it made one per folder in turn while no other tree was scanned. A folder that holds
// rows still gives its versions.
TEST_F(RefreshTest, AFirstScanMakesNoDatabaseForFoldersWithoutRows) {
  const int32_t sync_id = GetContentResolver()->QueryInt32(
      TableTree::URI, TableTree::COLUMN_SYNC_ID, -1, "%s = %d", TableTree::COLUMN_ID, tree_id_);
  ASSERT_GT(sync_id, 0);
  constexpr int kFolders = 40;
  constexpr int kWithRows = 900;  // the one folder of them that holds rows
  for (int n = kWithRows; n < kWithRows + kFolders; ++n) {
    ContentValues v;
    v.Put(TableTree::COLUMN_ID, static_cast<int32_t>(n));
    v.Put(TableTree::COLUMN_UUID, test::Uuid(n));
    v.Put(TableTree::COLUMN_ROOT, "/elsewhere");
    v.Put(TableTree::COLUMN_DEVICE_ID, int32_t{5});
    v.Put(TableTree::COLUMN_SYNC_ID, sync_id);
    v.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    v.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
    v.Put(TableTree::COLUMN_BACKUP_TYPE, static_cast<int32_t>(TableTree::BACKUP_NONE));
    v.Put(TableTree::COLUMN_IS_ENABLED, int32_t{1});
    ASSERT_EQ(GetContentResolver()->Insert(TableTree::URI, v, OP_ON_CONFLICT_NONE), n);
    ASSERT_EQ(RegisterTreeDatabase(db_dir_, test::Uuid(n)), ERR_OK);
  }
  {
    ContentValues v;
    v.Put(TableFile::COLUMN_PATH, "/same");
    v.Put(TableFile::COLUMN_TYPE, int32_t{1});
    v.Put(TableFile::COLUMN_STATUS, static_cast<int32_t>(TableFile::STATUS_NORMAL));
    v.Put(TableFile::COLUMN_MTIME, kT);
    v.Put(TableFile::COLUMN_LENGTH, int64_t{3});
    v.Put(TableFile::COLUMN_USN, int64_t{1});
    v.Put(TableFile::COLUMN_SHA1, Sha1("abc"));
    v.Put(TableFile::COLUMN_LOCAL_VCLOCK, int32_t{3});
    v.Put(TableFile::COLUMN_UNIX_ATTR, int32_t{0644});
    v.Put(TableFile::COLUMN_ANDROID_ATTR, int32_t{0644});
    v.Put(TableFile::COLUMN_WIN_ATTR, int32_t{0});
    ASSERT_GT(GetContentResolver()->Insert(TableFile::GenUri(test::Uuid(kWithRows)), v,
                                           OP_ON_CONFLICT_NONE),
              0);
  }
  auto databases = [&] {
    std::set<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(db_dir_)) {
      const std::string name = entry.path().filename().string();
      for (int n = kWithRows; n < kWithRows + kFolders; ++n) {
        if (name.rfind(test::Uuid(n), 0) == 0) made.insert(test::Uuid(n));
      }
    }
    return made;
  };
  const std::set<std::string> before = databases();
  ASSERT_EQ((std::set<std::string>{test::Uuid(kWithRows)}), before);
  Write("/same", "abc");
  ASSERT_EQ(Refresh(), ERR_OK);
  EXPECT_EQ(before, databases());
  const Rows rows = ReadRows();
  VectorClock clock(rows.at("/same").local_vclock, rows.at("/same").remote.data(),
                    static_cast<int>(rows.at("/same").remote.size()));
  EXPECT_EQ(3, clock.at(1)) << "the version of the folder with rows was not taken";
}

// The databases lie on a small disk of their own, which a case breaks for real while the tree's
// files wait to be recorded: filled up, made unwritable, or taken away.
class RefreshStoreFaultTest : public test::ScanTest,
                              public ::testing::WithParamInterface<StoreFault> {
 protected:
  static constexpr int kFiles = 30;
  static constexpr int32_t kOtherTree = 900;

  void SetUp() override {
    disk_ = std::make_unique<test::SmallDisk>(dir_.Sub("Database"), 2);
    ASSERT_TRUE(disk_->ok()) << "cannot mount a tmpfs here";
    test::ScanTest::SetUp();
  }

  void TearDown() override {
    scope_.reset();
    chmod(db_dir_.c_str(), 0700);
    GetTreeManager()->SetFilesNotRecorded(tree_id_, 0);
    GetTreeManager()->SetTreeStoreFault(tree_id_, STORE_FAULT_NONE, "");
    test::ScanTest::TearDown();
    disk_.reset();
  }

  bool Break() {
    switch (GetParam()) {
      case STORE_FAULT_FULL:
        return disk_->Fill(db_dir_ + "/filler");
      case STORE_FAULT_READ_ONLY:
        // As root every folder is writable: the checks an ordinary user meets are put back.
        scope_ = std::make_unique<test::PermissionChecksScope>();
        return scope_->ok() && chmod(db_dir_.c_str(), 0555) == 0;
      case STORE_FAULT_GONE: {
        // The mount point itself stays; everything in it goes.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(db_dir_, ec)) {
          std::filesystem::remove_all(entry.path(), ec);
        }
        return !ec;
      }
      default:
        return false;
    }
  }

  // False when the fault cannot end (the database file is gone).
  bool Mend() {
    switch (GetParam()) {
      case STORE_FAULT_FULL:
        return unlink((db_dir_ + "/filler").c_str()) == 0;
      case STORE_FAULT_READ_ONLY:
        chmod(db_dir_.c_str(), 0700);
        scope_.reset();
        return true;
      default:
        return false;
    }
  }

  TreeStatus TreeNow() {
    TreeStatus status;
    EXPECT_EQ(ERR_OK, GetTreeManager()->QueryTreeStatus(tree_id_, &status));
    return status;
  }

  TreePairStatus PairNow() {
    TreePairStatus status;
    EXPECT_EQ(ERR_OK, GetTreeManager()->QueryTreePairStatus(tree_id_, kOtherTree, &status));
    return status;
  }

  std::unique_ptr<test::SmallDisk> disk_;
  std::unique_ptr<test::PermissionChecksScope> scope_;
};

// A refresh whose rows the database cannot keep leaves its files counted as still to index, and
// every pair of the tree shows them as not sent, never as consistent; the log says once what is
// wrong. Once the database can be written again, the next refresh records them all.
TEST_P(RefreshStoreFaultTest, FilesTheDatabaseCouldNotRecordStayToIndex) {
  test::LogCapture log;
  LogInitialize(&log);
  for (int i = 0; i < kFiles; ++i) Write("/f" + std::to_string(i), "content " + std::to_string(i));
  GetTreeManager()->GetTreePairStat(tree_id_, kOtherTree)->SetStaticFileConsistent(5);
  ASSERT_TRUE(Break());

  EXPECT_NE(ERR_OK, Refresh());
  EXPECT_EQ(kFiles, TreeNow().num_file_to_index);
  EXPECT_EQ(kFiles, PairNow().static_num_file_to_upload);
  EXPECT_EQ(0, PairNow().static_num_file_consistent);
  const std::string why = StoreFaultText(GetParam());
  EXPECT_EQ(1, log.Count(std::string("cannot be written (") + why + ")"));
  EXPECT_EQ(0, log.Count("sqlite3_step() Error"));
  // Another refresh meets the same fault: counted, not logged again.
  EXPECT_NE(ERR_OK, Refresh());
  EXPECT_EQ(kFiles, TreeNow().num_file_to_index);
  EXPECT_EQ(1, log.Count("cannot be written ("));

  if (Mend()) {
    EXPECT_EQ(ERR_OK, Refresh());
    EXPECT_EQ(0, TreeNow().num_file_to_index);
    EXPECT_EQ(0, PairNow().static_num_file_to_upload);
    EXPECT_EQ(static_cast<size_t>(kFiles), ReadRows().size());
    EXPECT_EQ(1, log.Count(std::string("is written again (was ") + why));
  }
  LogInitialize(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Faults, RefreshStoreFaultTest,
                         ::testing::Values(STORE_FAULT_FULL, STORE_FAULT_READ_ONLY,
                                           STORE_FAULT_GONE),
                         [](const ::testing::TestParamInfo<StoreFault>& info) {
                           switch (info.param) {
                             case STORE_FAULT_FULL:
                               return std::string("Full");
                             case STORE_FAULT_READ_ONLY:
                               return std::string("ReadOnly");
                             default:
                               return std::string("Gone");
                           }
                         });

// A disk mounted over a folder of the tree that was none joins by content and never deletes a
// file it holds. Each case: the row this tree holds at /sub/f (none, live or deleted), this
// device's copy of another device's row there, and what the disk holds at /sub/f. The disk's
// entry over a deleted row, or of content no tree holds, is this device's own edit on top of
// what it knew; content another tree holds live takes that tree's version. A sync against the
// other tree's row then sends the disk's file, reads in step, or keeps both (a conflict); it
// never takes a deletion onto the disk.
class RefreshMountJoinTest : public RefreshFolderTest {
 protected:
  // A row at /sub/f: of a file with content, or of a folder; slots in this tree's layout
  // {this tree, the other tree}.
  struct Side {
    int type = 0;  // 0: no row
    int status = TableFile::STATUS_NORMAL;
    const char* content = "";
    std::vector<int32_t> slots;
  };

  void TearDown() override {
    SyncList::Clear();
    RefreshFolderTest::TearDown();
  }

  int SyncId() const {
    return GetContentResolver()->QueryInt32(TableTree::URI, TableTree::COLUMN_SYNC_ID, -1,
                                            "%s = %d", TableTree::COLUMN_ID, tree_id_);
  }

  // Another device's tree of this tree's sync, with this device's copy of its rows; its slot
  // follows those of the trees added before it.
  void AddOtherTree(int id) {
    others_.push_back(id);
    ContentValues v;
    v.Put(TableTree::COLUMN_ID, static_cast<int32_t>(id));
    v.Put(TableTree::COLUMN_UUID, test::Uuid(id));
    v.Put(TableTree::COLUMN_ROOT, "/elsewhere");
    v.Put(TableTree::COLUMN_DEVICE_ID, int32_t{5});
    v.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(SyncId()));
    v.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    v.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
    v.Put(TableTree::COLUMN_BACKUP_TYPE, static_cast<int32_t>(TableTree::BACKUP_NONE));
    v.Put(TableTree::COLUMN_IS_ENABLED, int32_t{1});
    auto provider = std::make_unique<TreeProvider>(test::Uuid(id));
    ASSERT_EQ(provider->OnCreate(db_dir_), ERR_OK);
    ASSERT_TRUE(GetContentResolver()->AddProvider(std::move(provider)));
    ASSERT_EQ(GetContentResolver()->Insert(TableTree::URI, v, OP_ON_CONFLICT_NONE), id);
  }

  static void PutVersion(const std::vector<int32_t>& slots, ContentValues* v) {
    v->Put(TableFile::COLUMN_LOCAL_VCLOCK, slots.at(0));
    const std::string blob = VectorClock(slots).RemoteBlob();
    v->Put(TableFile::COLUMN_REMOTE_VCLOCK, blob.data(), static_cast<int32_t>(blob.size()));
  }
  static void PutContent(const Side& side, ContentValues* v) {
    v->Put(TableFile::COLUMN_TYPE, static_cast<int32_t>(side.type));
    v->Put(TableFile::COLUMN_STATUS, static_cast<int32_t>(side.status));
    v->Put(TableFile::COLUMN_MTIME, kT);
    const bool file = side.type == OS_FILE_TYPE_FILE;
    v->Put(TableFile::COLUMN_LENGTH, static_cast<int64_t>(file ? strlen(side.content) : 0));
    v->Put(TableFile::COLUMN_SHA1, file ? Sha1(side.content) : std::string());
  }

  // Where the stored slots of other tree `which` lie in this tree's layout: its own first, then
  // the others in order.
  std::vector<int32_t> MapOf(size_t which) const {
    std::vector<int32_t> map = {static_cast<int32_t>(which + 1)};
    for (size_t slot = 0; slot <= others_.size(); ++slot) {
      if (slot != which + 1) map.push_back(static_cast<int32_t>(slot));
    }
    return map;
  }

  // A row of other tree `which`, stored in its own layout.
  void PutOtherRow(size_t which, const std::string& path, const Side& side) {
    ContentValues v;
    v.Put(TableFile::COLUMN_PATH, path);
    PutContent(side, &v);
    std::vector<int32_t> stored;
    for (int32_t slot : MapOf(which)) stored.push_back(side.slots.at(slot));
    PutVersion(stored, &v);
    v.Put(TableFile::COLUMN_USN, int64_t{1});
    v.Put(TableFile::COLUMN_UNIX_ATTR, int32_t{0644});
    v.Put(TableFile::COLUMN_ANDROID_ATTR, int32_t{0644});
    v.Put(TableFile::COLUMN_WIN_ATTR, int32_t{0});
    ASSERT_GT(GetContentResolver()->Insert(TableFile::GenUri(test::Uuid(others_.at(which))), v,
                                           OP_ON_CONFLICT_NONE),
              0);
  }

  // This tree's row at path as the case has it; a scan of the plain folder made it.
  void SetRow(const std::string& path, const Side& side) {
    ContentValues v;
    PutContent(side, &v);
    PutVersion(side.slots, &v);
    WriteRow(path, &v);
  }

  // The row's version in this tree's layout, every slot.
  std::vector<int32_t> Version(const Row& row) const {
    VectorClock clock(row.local_vclock, row.remote.data(), static_cast<int>(row.remote.size()));
    std::vector<int32_t> slots;
    for (size_t slot = 0; slot <= others_.size(); ++slot) slots.push_back(clock.at(slot));
    return slots;
  }

  // What a sync of this tree with other tree `which` decides for path: the queue that holds the
  // decision ("none" when nothing is queued), its class, and whether the pair reads in step.
  struct Decision {
    std::string queue = "none";
    std::string mask;
    int consistent = 0;
  };
  Decision Decide(const std::string& path, size_t which = 0) {
    const int n = static_cast<int>(others_.size()) + 1;
    auto read = [&](int tree_id, const std::vector<int32_t>& map) -> std::optional<FileStat> {
      Selection at_path("%s = ?", TableFile::COLUMN_PATH);
      at_path.Put(path);
      std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
          TableFile::GenUri(test::Uuid(tree_id)), FileStat::file_projs_with_remote_vclock,
          FileStat::file_projs_with_remote_vclock_len, &at_path, nullptr);
      if (!cursor->MoveToNext()) return std::nullopt;
      return FileStat(cursor.get(), true, map, n);
    };
    std::vector<int32_t> own_map;
    for (int slot = 0; slot < n; ++slot) own_map.push_back(slot);
    std::optional<FileStat> local = read(tree_id_, own_map);
    std::optional<FileStat> remote = read(others_.at(which), MapOf(which));
    std::unique_ptr<Tree> here = Tree::GetByIdWhereStatusNormal(tree_id_);
    std::unique_ptr<Tree> there = Tree::GetByIdWhereStatusNormal(others_.at(which));
    std::unique_ptr<Sync> sync = Sync::GetByIdWhereStatusNormal(SyncId());
    Decision decision;
    if (!here || !there || !sync) {
      ADD_FAILURE() << "the trees or the sync cannot be read";
      return decision;
    }
    std::vector<std::string> layout = {here->uuid()};
    for (int id : others_) layout.push_back(test::Uuid(id));
    SyncFileTask task(here.get(), there.get(), sync.get());
    task.set_uuids(&layout);
    (void)task.Add(local ? &*local : nullptr, remote ? &*remote : nullptr);
    task.HandlePullRename();
    task.FilterPushTasks();
    task.HandlePushRename();
    const std::pair<const char*, SyncFileTask::Queue*> queues[] = {
        {"pull-meta", &task.pull_meta()},
        {"pull-removal", &task.pull_removal()},
        {"pull-data", &task.pull_data()},
        {"push-data", &task.push_data()},
        {"push-meta", &task.push_meta()}};
    for (const auto& [name, queue] : queues) {
      if (queue->empty()) continue;
      EXPECT_EQ(decision.queue, "none") << "decisions in two queues";
      decision.queue = name;
      const char* mask = SyncMaskName(queue->front()->mask());
      decision.mask = mask != nullptr ? mask : "?";
    }
    decision.consistent = task.num_file_consistent();
    return decision;
  }

  // Made ready for a case: a new tree, its sync's other trees (ids from `first`), and the
  // folder /sub that a disk is mounted over, holding /sub/f as the row's kind says, scanned.
  void NewCase(int first, int others, int row_type) {
    disk_.reset();
    others_.clear();
    NewTree();
    for (int i = 0; i < others; ++i) ASSERT_NO_FATAL_FAILURE(AddOtherTree(first + i));
    Mkdir("/sub");
    if (row_type == OS_FILE_TYPE_FILE) Write("/sub/f", "the folder's own");
    if (row_type == OS_FILE_TYPE_DIR) Mkdir("/sub/f");
    ASSERT_EQ(Refresh(), ERR_OK);
    ASSERT_EQ(Refresh(), ERR_OK);
  }

  // The disk, holding what side says at /sub/f, mounted over /sub; the scan that joins it.
  void JoinDisk(const Side& disk) {
    disk_ = std::make_unique<test::SmallDisk>(Abs("/sub"), 1);
    ASSERT_TRUE(disk_->ok()) << "cannot mount a tmpfs here";
    if (disk.type == OS_FILE_TYPE_FILE) Write("/sub/f", disk.content);
    if (disk.type == OS_FILE_TYPE_DIR) Mkdir("/sub/f");
    test::LogCapture log;
    LogInitialize(&log);
    EXPECT_EQ(Refresh(), ERR_OK);
    LogInitialize(nullptr);
    EXPECT_EQ(1, log.Count("it joins by content"));
    EXPECT_EQ(0, log.Count("Remove File("));
  }

  std::vector<int> others_;
};

TEST_F(RefreshMountJoinTest, ADiskThatJoinsNeverDeletesAFileItHolds) {
  auto live = [](const char* content, std::vector<int32_t> slots) {
    return Side{OS_FILE_TYPE_FILE, TableFile::STATUS_NORMAL, content, std::move(slots)};
  };
  auto gone = [](const char* content, std::vector<int32_t> slots) {
    return Side{OS_FILE_TYPE_FILE, TableFile::STATUS_REMOVE, content, std::move(slots)};
  };
  const Side none;
  const Side gone_folder{OS_FILE_TYPE_DIR, TableFile::STATUS_REMOVE, "", {2, 0}};
  const Side folder{OS_FILE_TYPE_DIR, TableFile::STATUS_NORMAL, "", {}};
  auto file = [](const char* content) {
    return Side{OS_FILE_TYPE_FILE, TableFile::STATUS_NORMAL, content, {}};
  };
  const struct Case {
    const char* name;
    Side row;                      // this tree's row at /sub/f before the disk is mounted
    Side other;                    // the other tree's
    Side disk;                     // what the disk holds at /sub/f
    std::vector<int32_t> version;  // the row's version after the join
    Decision decision;             // what a sync with the other tree decides then
  } cases[] = {
      {"a deleted row, the same content on the disk: re-created and sent",
       gone("x", {2, 0}),
       gone("x", {2, 0}),
       file("x"),
       {3, 0},
       {"push-data", "SYNC_FILE_FR_FN_UPDATE_DATA"}},
      {"a deleted row, edited content on the disk: sent",
       gone("x", {2, 0}),
       gone("x", {2, 0}),
       file("edited on the disk"),
       {3, 0},
       {"push-data", "SYNC_FILE_FR_FN_UPDATE_DATA"}},
      {"a deleted row, content the other tree's stale copy holds live: this device's own",
       gone("x", {2, 0}),
       live("x", {1, 0}),
       file("x"),
       {3, 0},
       {"push-meta", "SYNC_FILE_FN_FN_UPDATE_META"}},
      {"a deleted folder row, a folder on the disk: re-created and sent",
       gone_folder,
       gone_folder,
       folder,
       {3, 0},
       {"push-meta", "SYNC_FILE_DR_DN_UPDATE_META"}},
      {"a live row, the content of the other tree's newer row: in step",
       live("x", {1, 0}),
       live("y", {1, 1}),
       file("y"),
       {1, 1},
       {"none", "", 1}},
      {"a live row, content no tree holds while the other holds a newer edit: both kept",
       live("x", {1, 0}),
       live("y", {1, 1}),
       file("z"),
       {2, 0},
       {"pull-data", "SYNC_FILE_FN_FN_CONFLICT_DATA"}},
      {"a live row, the row's own content: the other tree's newer edit lands",
       live("x", {1, 0}),
       live("y", {1, 1}),
       file("x"),
       {1, 0},
       {"pull-data", "SYNC_FILE_FN_FN_UPDATE_DATA"}},
      {"no row anywhere: new, sent",
       none,
       none,
       file("n"),
       {1, 0},
       {"push-data", "SYNC_FILE_FN_INSERT_DATA"}},
      {"no row, the other tree live with other content: both kept",
       none,
       live("y", {0, 1}),
       file("z"),
       {1, 0},
       {"pull-data", "SYNC_FILE_FN_FN_CONFLICT_DATA"}},
      {"no row, the other tree's deletion of the same content: sent",
       none,
       gone("x", {0, 1}),
       file("x"),
       {1, 1},
       {"push-data", "SYNC_FILE_FR_FN_UPDATE_DATA"}},
      {"no row, the other tree's deletion of a version of this tree: sent",
       none,
       gone("x", {3, 1}),
       file("z"),
       {4, 1},
       {"push-data", "SYNC_FILE_FR_FN_UPDATE_DATA"}},
  };
  int other = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(NewCase(++other, 1, c.row.type));
    if (c.row.type != 0) SetRow("/sub/f", c.row);
    if (c.other.type != 0) ASSERT_NO_FATAL_FAILURE(PutOtherRow(0, "/sub/f", c.other));
    ASSERT_NO_FATAL_FAILURE(JoinDisk(c.disk));

    const Rows rows = ReadRows();
    ASSERT_EQ(rows.count("/sub/f"), 1u);
    const Row& row = rows.at("/sub/f");
    EXPECT_EQ(row.status, TableFile::STATUS_NORMAL);
    EXPECT_EQ(row.type, c.disk.type);
    if (c.disk.type == OS_FILE_TYPE_FILE) EXPECT_EQ(row.sha1, Sha1(c.disk.content));
    EXPECT_EQ(c.version, Version(row));
    const Decision decision = Decide("/sub/f");
    EXPECT_EQ(c.decision.queue, decision.queue);
    EXPECT_EQ(c.decision.mask, decision.mask);
    EXPECT_EQ(c.decision.consistent, decision.consistent);

    // Recorded now: a scan of the unchanged disk writes nothing.
    EXPECT_EQ(Refresh(), ERR_OK);
    ExpectSameRows(rows, ReadRows());
  }
}

// The same with two other devices, whose rows this device holds as they last reached it: one
// holds the disk's content live, or other content, while the other has deleted the path since.
// The disk's file is sent to both rather than take the deletion; other content is kept beside it.
TEST_F(RefreshMountJoinTest, ADiskThatJoinsAgainstTwoDevicesKeepsItsFile) {
  auto file = [](int status, const char* content, std::vector<int32_t> slots) {
    return Side{OS_FILE_TYPE_FILE, status, content, std::move(slots)};
  };
  constexpr int kLive = TableFile::STATUS_NORMAL;
  constexpr int kGone = TableFile::STATUS_REMOVE;
  const struct Case {
    const char* name;
    Side first;   // the first device's row at /sub/f; slots {this, first, second}
    Side second;  // the second device's, which deleted it
    const char* disk;
    std::vector<int32_t> version;
    Decision with_first;
    Decision with_second;
  } cases[] = {
      {"the first holds the disk's content, the second deleted that version since",
       file(kLive, "x", {0, 1, 0}),
       file(kGone, "x", {0, 1, 1}),
       "x",
       {1, 1, 1},
       {"push-meta", "SYNC_FILE_FN_FN_UPDATE_META"},
       {"push-data", "SYNC_FILE_FR_FN_UPDATE_DATA"}},
      {"the first holds other content, the second deleted the disk's",
       file(kLive, "y", {0, 1, 0}),
       file(kGone, "x", {0, 0, 1}),
       "x",
       {1, 0, 1},
       {"pull-data", "SYNC_FILE_FN_FN_CONFLICT_DATA"},
       {"push-data", "SYNC_FILE_FR_FN_UPDATE_DATA"}},
  };
  int other = 950;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(NewCase(other, 2, 0));
    other += 2;
    ASSERT_NO_FATAL_FAILURE(PutOtherRow(0, "/sub/f", c.first));
    ASSERT_NO_FATAL_FAILURE(PutOtherRow(1, "/sub/f", c.second));
    ASSERT_NO_FATAL_FAILURE(JoinDisk(Side{OS_FILE_TYPE_FILE, kLive, c.disk, {}}));
    const Rows rows = ReadRows();
    ASSERT_EQ(rows.count("/sub/f"), 1u);
    EXPECT_EQ(rows.at("/sub/f").sha1, Sha1(c.disk));
    EXPECT_EQ(c.version, Version(rows.at("/sub/f")));
    for (size_t which : {0u, 1u}) {
      SCOPED_TRACE(which == 0 ? "with the first" : "with the second");
      const Decision& expected = which == 0 ? c.with_first : c.with_second;
      const Decision decision = Decide("/sub/f", which);
      EXPECT_EQ(expected.queue, decision.queue);
      EXPECT_EQ(expected.mask, decision.mask);
    }
  }
}

}  // namespace
}  // namespace qv
