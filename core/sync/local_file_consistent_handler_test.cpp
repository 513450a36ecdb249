/*
 * Checks what becomes of a sync decision, made from stored rows, when the disk has changed since
 * those rows were scanned. The tests build a tree in a real directory, describe both sides as
 * FileStat rows, wrap them in a decision with a numeric mask and pass the slot that owns it to the
 * handler. The handler may keep the decision, change its mask, refresh the local row, move a file
 * to a conflict name or empty the slot; its return value says whether the decision can go ahead
 * now. Some tests then apply the result and compare the disk and the stored row.
 */
#include "core/sync/local_file_consistent_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/store/content/content_resolver.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/sync_file.h"
#include "core/sync/sync_file_rename.h"
#include "core/sync/sync_file_task.h"
#include "tests/support/sync/decision_test_fixture.h"

namespace qv {
namespace {

using Slots = std::vector<int32_t>;

constexpr int N = TableFile::STATUS_NORMAL;
constexpr int R = TableFile::STATUS_REMOVE;
constexpr int64_t kScanned = 1600000000000;  // the mtime the last scan saw
constexpr int64_t kEdited = 1600000555000;   // the mtime after a later edit
constexpr int64_t kRemoteMtime = 1700000000000;

// MakeSync has to run before a test uses handler_, uri_ or Store, because it fills them in. The
// permission passed to it decides what the tests expect of a changed file: a read-write sync
// leaves it for the next scan, a read-only sync repairs what it can.
class DiskCheckTest : public test::DecisionTest {
 protected:
  void SetUp() override {
    DecisionTest::SetUp();
    root_ = dir_.Sub("tree");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }
  // The pair's rows; local tree 1 has the folder and a database.
  void MakeSync(int perm) {
    // The rows go in first because the lookups below read them back. Tree 2 belongs to the peer
    // device, and its root is not created on disk.
    InsertSync(1, perm);
    InsertTree(1, 1, 0, TableTree::BACKUP_NONE, root_, true);
    InsertTree(2, 1, test::kPeerDevice, TableTree::BACKUP_NONE, "/elsewhere");
    local_ = Tree::GetByIdWhereStatusNormal(1);
    remote_ = Tree::GetByIdWhereStatusNormal(2);
    sync_ = Sync::GetByIdWhereStatusNormal(1);
    ASSERT_NE(sync_, nullptr);
    handler_ =
        std::make_unique<LocalFileConsistentHandler>(local_.get(), remote_.get(), sync_.get());
    uri_ = TableFile::GenUri(TreeUuid(1));
  }

  std::string Abs(const std::string& rel) const { return root_ + rel; }
  // Writes the content first and sets the time last, since writing moves the mtime to the present.
  // An mtime_ms of 1600000555000 becomes 1600000555 seconds and 0 nanoseconds.
  void Write(const std::string& rel, const std::string& content, int64_t mtime_ms,
             int mode = 0644) {
    std::string path = Abs(rel);
    // The file is created with 0600 whatever mode the caller wants; the chmod below then sets the
    // exact bits, which the umask could trim if they were passed to open.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    // UTIME_OMIT keeps the access time as it is, so the 0 beside it is ignored.
    struct timespec times[2] = {{0, UTIME_OMIT}, {mtime_ms / 1000, (mtime_ms % 1000) * 1000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::string Read(const std::string& rel) const {
    int fd = open(Abs(rel).c_str(), O_RDONLY);
    if (fd < 0) return "<none>";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  // lstat describes a link at the path itself and not its target. If it fails, the test is marked
  // as failed and the caller gets a zeroed struct.
  struct stat Stat(const std::string& rel) const {
    struct stat st = {};
    EXPECT_EQ(lstat(Abs(rel).c_str(), &st), 0) << rel;
    return st;
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return lstat(Abs(rel).c_str(), &st) == 0;
  }

  // Stores a destination row so a decision can be applied to it; fills in its id and usn.
  void Store(FileStat* row) {
    // The usn goes into the table and into the caller's struct, so both describe the same state.
    // Tests call this before Decide, which works from the struct.
    ContentValues values;
    sync_file_values::PutContentColumns(&values, *row);
    sync_file_values::PutVclock(&values, row->vclock);
    values.Put(TableFile::COLUMN_USN, static_cast<int64_t>(7));
    values.Put(TableFile::COLUMN_PATH, row->path);
    InsertResult r = GetContentResolver()->InsertEx(uri_, values, OP_ON_CONFLICT_NONE);
    ASSERT_TRUE(r.ok);
    row->id = static_cast<int32_t>(r.row_id);
    row->usn = 7;
  }
  // The mask is the test's own choice and is not derived from the two rows. The decision keeps the
  // pointers it is given, so both FileStats must outlive it, and the handler's changes to the
  // local row show up in the test's variable. A null destination means the path has no local row.
  std::unique_ptr<SyncFile> Decide(int mask, const FileStat* destination, const FileStat* source) {
    std::unique_ptr<SyncFile> file = SyncFile::Create(TreeUuid(1), TreeUuid(2), mask);
    EXPECT_NE(file, nullptr);
    file->set_local_file_stat(destination);
    file->set_remote_file_stat(source);
    file->set_local_tree_root(root_);
    file->set_uri(&uri_);
    return file;
  }
  // Handle collects the operations and ApplyBatch runs them against tree 1; the tests expect 1
  // back. tmp_root is the folder that holds downloaded content and is null where the decision
  // brings none.
  int32_t Apply(SyncFile* file, const char* tmp_root) {
    OperationList list;
    file->Handle(&list, tmp_root);
    return GetContentResolver()->ApplyBatch(TableFile::GenAuthority(TreeUuid(1)), list);
  }

  std::string root_;
  Uri uri_;
  std::unique_ptr<Tree> local_;
  std::unique_ptr<Tree> remote_;
  std::unique_ptr<Sync> sync_;
  // Declared last so that it is destroyed first, since it was built on raw pointers to the trees
  // and the sync above.
  std::unique_ptr<LocalFileConsistentHandler> handler_;
};

// A local edit in a read-write sync must be recorded by a scan before anything is done to the
// file, so a refusal has to leave the slot, the content and the name alone. The rows are not
// stored because nothing is applied.
TEST_F(DiskCheckTest, ReadWriteSyncWaitsForTheNextScan) {
  MakeSync(TableSync::PERM_RDWR);
  FileStat local = File("/f", N, "orig", {1, 0}, kScanned);
  FileStat remote = File("/f", N, "remote", {1, 1}, kRemoteMtime);
  Write("/f", "orig", kScanned);
  std::unique_ptr<SyncFile> slot = Decide(85, &local, &remote);
  SyncFile* before = slot.get();
  EXPECT_TRUE(handler_->Handle(&slot));  // the disk is as scanned

  // Size and time both change, from 4 bytes at kScanned to 6 bytes at kEdited, while the slot is
  // the one accepted above.
  Write("/f", "edited", kEdited);
  EXPECT_FALSE(handler_->Handle(&slot));
  EXPECT_EQ(slot.get(), before);
  EXPECT_EQ(Read("/f"), "edited");
  EXPECT_FALSE(Exists("/f.conflict.1"));
}

// A decision that only hands the row the source's version (the source holds the very content, time
// and mode the row recorded, as a tree that took this row's version holds it) meets a file changed
// since the row's scan: the row takes the version alone and the disk stays as it is, so the next
// scan records the change on top of that version rather than beside it. A decision that would
// change the file in any way still waits for the scan.
TEST_F(DiskCheckTest, AVersionAloneIsTakenOverAFileChangedSinceTheScan) {
  MakeSync(TableSync::PERM_RDWR);
  enum Disk { kDeleted, kEdited };
  struct Case {
    const char* name;
    Disk disk;
    const char* source_content;
    int64_t source_mtime;
    int source_mode;
    int mask;
    bool taken;
  };
  // Mask 21 goes with sources that hold the row's content, 85 with the one whose content differs.
  // The first two cases change just the clock, from {2, 3} to {2, 4}; the last three each differ
  // in one more respect, and that alone is enough for a refusal.
  const Case cases[] = {
      {"deleted since the scan", kDeleted, "orig", kScanned, 0644, 21, true},
      {"edited since the scan", kEdited, "orig", kScanned, 0644, 21, true},
      {"the source's time differs", kDeleted, "orig", kRemoteMtime, 0644, 21, false},
      {"the source's mode differs", kEdited, "orig", kScanned, 0600, 21, false},
      {"the source's content differs", kEdited, "remote", kScanned, 0644, 85, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own path, /v1 to /v5, so files and rows left by earlier cases do not
    // interfere.
    const std::string path = "/v" + std::to_string(++n);
    FileStat local = File(path, N, "orig", {2, 3}, kScanned);
    FileStat remote = File(path, N, c.source_content, {2, 4}, c.source_mtime, c.source_mode);
    Store(&local);
    if (c.disk == kEdited) Write(path, "edited", kEdited);
    std::unique_ptr<SyncFile> slot = Decide(c.mask, &local, &remote);
    EXPECT_EQ(handler_->Handle(&slot), c.taken);
    // A refused decision must come back with its mask unchanged. There is nothing to apply, so the
    // checks on the stored row are skipped.
    if (!c.taken) {
      EXPECT_EQ(slot->mask(), c.mask);
      continue;
    }
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(Apply(slot.get(), nullptr), 1);
    // The column name is formatted into the text, while the path is bound to the question mark by
    // Put.
    Selection selection("%s = ?", TableFile::COLUMN_PATH);
    selection.Put(path);
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
        uri_, FileStat::file_projs_with_remote_vclock, FileStat::file_projs_with_remote_vclock_len,
        &selection, nullptr);
    ASSERT_TRUE(cursor != nullptr && cursor->MoveToNext());
    const FileStat row(cursor.get(), true);
    // The row moves to {2, 4} but still describes "orig", 4 bytes at kScanned. That leaves the
    // difference from the disk for the next scan to find.
    EXPECT_EQ(row.vclock.slots(), (std::vector<int32_t>{2, 4}));
    EXPECT_EQ(row.status, N);
    EXPECT_EQ(row.mtime, kScanned);
    EXPECT_EQ(row.length, 4);
    EXPECT_EQ(row.sha1, local.sha1);
    if (c.disk == kDeleted) {
      EXPECT_FALSE(Exists(path));
    } else {
      EXPECT_EQ(Read(path), "edited");
      EXPECT_EQ(Stat(path).st_mtim.tv_sec, kEdited / 1000);
    }
    EXPECT_FALSE(Exists(path + ".conflict.1"));
  }
}

// The disk differs from the row in time and mode but not in content, so there is nothing to save
// under a conflict name. The handler copies the disk's values into the local row instead: kScanned
// and 0644 become kEdited and 0600.
TEST_F(DiskCheckTest, ReadOnlyTouchedWithEqualContentTakesTheDisksMeta) {
  MakeSync(TableSync::PERM_RDONLY);
  FileStat local = File("/f", N, "same", {1, 0}, kScanned, 0644);
  FileStat remote = File("/f", N, "same", {1, 1}, kRemoteMtime, 0640);
  Store(&local);
  Write("/f", "same", kEdited, 0600);
  std::unique_ptr<SyncFile> slot = Decide(21, &local, &remote);
  SyncFile* before = slot.get();
  ASSERT_TRUE(handler_->Handle(&slot));
  EXPECT_TRUE(log_.Has(LOG_INFO, "Meta change but data not change"));
  EXPECT_EQ(slot.get(), before);
  EXPECT_EQ(local.mtime, kEdited);
  EXPECT_EQ(local.attr, 0600);
  EXPECT_EQ(local.status, N);
  // The refreshed row lets the decision apply: the file takes the source's time and mode.
  EXPECT_EQ(Apply(slot.get(), nullptr), 1);
  struct stat st = Stat("/f");
  // st_mode also carries the file type, which the 0777 mask strips before the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, kRemoteMtime / 1000);
  EXPECT_EQ(Read("/f"), "same");
}

// A read-only sync lets the source win the path but keeps the local edit under a conflict name.
// The local row is then marked removed, and the mask loses its 4 bit, going from 85 to 81.
TEST_F(DiskCheckTest, ReadOnlyNewContentMovesAsideAndDownloadsIntoThePath) {
  MakeSync(TableSync::PERM_RDONLY);
  FileStat local = File("/f", N, "orig", {1, 0}, kScanned);
  FileStat remote = File("/f", N, "remote", {1, 1}, kRemoteMtime);
  Store(&local);
  Write("/f", "edited", kEdited);
  std::unique_ptr<SyncFile> slot = Decide(85, &local, &remote);
  ASSERT_TRUE(handler_->Handle(&slot));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->mask(), 81);  // the path is free now: a download over a removed row
  // The repaired decision still points at the test's own two rows, so the status change checked
  // below is what Apply will work from.
  EXPECT_EQ(slot->local_file_stat(), &local);
  EXPECT_EQ(slot->remote_file_stat(), &remote);
  EXPECT_EQ(local.status, R);
  EXPECT_EQ(Read("/f.conflict.1"), "edited");
  EXPECT_FALSE(Exists("/f"));

  ASSERT_EQ(mkdir(Abs("/.qvtm").c_str(), 0755), 0);
  // Plays the finished download: the content lies under the temporary root at the row's own path,
  // and applying the decision brings it to /f.
  Write("/.qvtm/f", "remote", 1);
  std::string tmp_root = Abs("/.qvtm");
  EXPECT_EQ(Apply(slot.get(), tmp_root.c_str()), 1);
  EXPECT_EQ(Read("/f"), "remote");
  EXPECT_EQ(Read("/f.conflict.1"), "edited");
}

// Each read-only repair from a decision and what the disk holds at its path.
TEST_F(DiskCheckTest, ReadOnlyRepairs) {
  MakeSync(TableSync::PERM_RDONLY);
  enum Disk { kNothing, kFileChanged, kFolder };
  struct Case {
    const char* name;
    int mask;
    bool has_destination;
    int source_status;
    Disk disk;
    bool allowed;
    int new_mask;  // -1: the slot is empty
    bool moved_aside;
  };
  // Where a mask changes, it loses bits: 20 - 4 = 16 over a changed file, and 85 - 64 - 4 = 17
  // (0x11) over a folder. The changed file in the second case stays in place because the source
  // has removed the path and no new content needs it. An emptied slot still comes with a true
  // result, so a caller has to test the slot for null as well.
  const Case cases[] = {
      {"65 over an untracked file", 65, false, N, kFileChanged, true, 65, true},
      {"20 over a changed file", 20, true, R, kFileChanged, true, 16, false},
      {"101 over a folder has no class", 101, true, N, kFolder, true, -1, false},
      {"85 over a folder", 85, true, N, kFolder, true, 0x11, false},
      {"missing path waits", 85, true, N, kNothing, false, 85, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/p" + std::to_string(++n);
    FileStat local = File(path, N, "orig", {2, 0}, kScanned);
    FileStat remote = File(path, c.source_status, "remote", {1, 1}, kRemoteMtime);
    if (c.disk == kFileChanged) Write(path, "changed", kEdited);
    if (c.disk == kFolder) {
      ASSERT_EQ(mkdir(Abs(path).c_str(), 0755), 0);
    }
    std::unique_ptr<SyncFile> slot = Decide(c.mask, c.has_destination ? &local : nullptr, &remote);
    EXPECT_EQ(handler_->Handle(&slot), c.allowed);
    if (c.new_mask < 0) {
      EXPECT_EQ(slot, nullptr);
    } else {
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(slot->mask(), c.new_mask);
    }
    EXPECT_EQ(Exists(path + ".conflict.1"), c.moved_aside);
    // This applies to the second case alone, where the local file must survive the source's
    // removal under its own name.
    if (c.disk == kFileChanged && !c.moved_aside) {
      EXPECT_EQ(Read(path), "changed");
    }
  }
  // The missing path is the fifth case and therefore /p5; reordering the table changes the path in
  // this message.
  EXPECT_TRUE(
      log_.Has(LOG_ERROR, "OsFileStat(" + Abs("/p5") + ") fail : No such file or directory"));
}

// An emptied slot counts nothing in the task's totals.
TEST_F(DiskCheckTest, EmptiedSlotLeavesTheTotals) {
  MakeSync(TableSync::PERM_RDONLY);
  SyncFileTask task(local_.get(), remote_.get(), sync_.get());
  // The clocks {1, 0} and {0, 1} are concurrent, as neither covers the other, and the task answers
  // with mask 101. The source's "remote!" is 7 bytes long, which gives the total checked before
  // the slot is emptied.
  FileStat local = File("/d", N, "orig", {1, 0}, kScanned);
  FileStat remote = File("/d", N, "remote!", {0, 1}, kRemoteMtime);
  ASSERT_TRUE(task.Add(&local, &remote));
  task.HandlePullRename();
  ASSERT_EQ(task.pull_data().size(), 1u);
  EXPECT_EQ(task.pull_data()[0]->mask(), 101);
  EXPECT_EQ(task.num_byte_to_download(), 7);
  ASSERT_EQ(mkdir(Abs("/d").c_str(), 0755), 0);
  // The handler gets the address of the task's own element and empties it in place. The vector
  // keeps the entry as a null pointer, so code that walks pull_data must expect one.
  EXPECT_TRUE(task.local_file_consistent_handler()->Handle(&task.pull_data()[0]));
  EXPECT_EQ(task.pull_data()[0], nullptr);
  EXPECT_EQ(task.num_byte_to_download(), 0);
}

// A rename is a pair of a deletion at the old path, mask 20, and an insert at the new one, mask
// 65, judged together. In the read-write cases a mismatch returns false and leaves both halves as
// they were. In the read-only cases a mismatch that cannot be repaired breaks the pair, and the
// old half stops being a rename half or disappears.
TEST_F(DiskCheckTest, RenamePairs) {
  enum Change { kNone, kOldEdited, kOldTouched, kOldMissing, kNewFile, kNewFolder };
  struct Case {
    const char* name;
    int perm;
    Change change;
    bool allowed;
    int from_mask;  // -1: the half is gone
    int to_mask;
    bool from_is_rename_half;
  };
  // Two read-only mismatches are repaired and keep the pair: a touched old file with equal
  // content, and an untracked file at the new path, which is moved aside. A folder at the new path
  // is not moved, and the new half drops from 65 to 1.
  const Case cases[] = {
      {"read-write, as scanned", TableSync::PERM_RDWR, kNone, true, 20, 65, true},
      {"read-write, old file edited", TableSync::PERM_RDWR, kOldEdited, false, 20, 65, true},
      {"read-write, new path taken", TableSync::PERM_RDWR, kNewFile, false, 20, 65, true},
      {"read-only, old file edited", TableSync::PERM_RDONLY, kOldEdited, false, 16, 65, false},
      {"read-only, old file touched", TableSync::PERM_RDONLY, kOldTouched, true, 20, 65, true},
      {"read-only, old file missing", TableSync::PERM_RDONLY, kOldMissing, false, -1, 65, false},
      {"read-only, untracked file at the new path", TableSync::PERM_RDONLY, kNewFile, true, 20, 65,
       true},
      {"read-only, folder at the new path", TableSync::PERM_RDONLY, kNewFolder, false, 20, 1,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // n counts from 1, so cases[n - 2] is the case before this one. The condition holds at n = 1
    // and again at n = 4, where the table turns read-only; the syncs get ids 11 and 14, their peer
    // trees 51 and 54.
    if (n == 1 || c.perm != cases[n - 2].perm) {
      // A sync of its own per permission.
      InsertSync(10 + n, c.perm);
      InsertTree(10 + n, 10 + n, 0, TableTree::BACKUP_NONE, root_);
      InsertTree(50 + n, 10 + n, test::kPeerDevice, TableTree::BACKUP_NONE, "/elsewhere");
      local_ = Tree::GetByIdWhereStatusNormal(10 + n);
      remote_ = Tree::GetByIdWhereStatusNormal(50 + n);
      sync_ = Sync::GetByIdWhereStatusNormal(10 + n);
      // A handler is tied to the pointers it was built with, so new trees and a new sync need a
      // new handler.
      handler_ =
          std::make_unique<LocalFileConsistentHandler>(local_.get(), remote_.get(), sync_.get());
    }
    std::string old_path = "/old" + std::to_string(n);
    std::string new_path = "/new" + std::to_string(n);
    FileStat old_local = File(old_path, N, "content", {1, 0}, kScanned);
    FileStat old_remote = File(old_path, R, "content", {1, 1}, kRemoteMtime);
    FileStat new_remote = File(new_path, N, "content", {0, 1}, kRemoteMtime);
    if (c.change != kOldMissing) {
      // "edited!" and "content" are both 7 bytes long, so the size cannot reveal the edit.
      // kOldTouched keeps the content and changes the time alone.
      Write(
          old_path, c.change == kOldEdited ? "edited!" : "content",
          c.change == kNone || c.change == kNewFile || c.change == kNewFolder ? kScanned : kEdited);
    }
    if (c.change == kNewFile) Write(new_path, "untracked", kEdited);
    if (c.change == kNewFolder) {
      ASSERT_EQ(mkdir(Abs(new_path).c_str(), 0755), 0);
    }

    std::unique_ptr<SyncFile> deletion = Decide(20, &old_local, &old_remote);
    auto pair =
        std::make_unique<SyncFileRename>(std::make_unique<SyncFileFnFrUpdateRenameFrom>(*deletion),
                                         Decide(65, nullptr, &new_remote));
    pair->set_local_tree_root(root_);
    EXPECT_EQ(handler_->Handle(&pair), c.allowed);
    ASSERT_NE(pair, nullptr);
    if (c.from_mask < 0) {
      EXPECT_EQ(pair->from(), nullptr);
    } else {
      ASSERT_NE(pair->from(), nullptr);
      EXPECT_EQ(pair->from()->mask(), c.from_mask);
      // A plain deletion and the rename half made from it both carry mask 20, so the class must be
      // checked too.
      EXPECT_EQ(dynamic_cast<SyncFileFnFrUpdateRenameFrom*>(pair->from().get()) != nullptr,
                c.from_is_rename_half);
    }
    ASSERT_NE(pair->to(), nullptr);
    EXPECT_EQ(pair->to()->mask(), c.to_mask);
    // The same untracked file stays put in a read-write sync and is moved aside in a read-only
    // one.
    if (c.change == kNewFile) {
      EXPECT_EQ(Exists(new_path + ".conflict.1"), c.perm == TableSync::PERM_RDONLY);
    }
  }
  EXPECT_TRUE(log_.Has(LOG_INFO, "RenameFrom is not consistent"));
  EXPECT_TRUE(log_.Has(LOG_INFO, "RenameTo is not consistent"));
}

// A conflict name taken by another entry is never overwritten: the move takes the next number.
TEST_F(DiskCheckTest, ConflictMoveTakesTheNextFreeNumber) {
  Write("/f", "mine", kScanned);
  Write("/f.conflict.1", "older copy", kScanned);
  ASSERT_TRUE(RenameLocalFileToConflict(root_, "/f"));
  EXPECT_EQ(Read("/f.conflict.1"), "older copy");
  EXPECT_EQ(Read("/f.conflict.2"), "mine");
  EXPECT_FALSE(Exists("/f"));

  // With no file to move, the first attempt fails, so the message names number 1.
  EXPECT_FALSE(RenameLocalFileToConflict(root_, "/missing"));
  EXPECT_TRUE(log_.Has(LOG_ERROR, "Rename(" + Abs("/missing") + ") to (" +
                                      Abs("/missing.conflict.1") +
                                      ") fail : No such file or directory"));
}

// The check looks, hashes and moves only beneath the tree root: a folder link that leads out of
// it is never followed, whatever the rows say.
TEST_F(DiskCheckTest, StaysBeneathTheRoot) {
  MakeSync(TableSync::PERM_RDONLY);
  // Lies beside the tree, so below root_ it can be reached just through the link made next.
  std::string outside = dir_.Sub("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), Abs("/link").c_str()), 0);
  int fd = open((outside + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "secret", 6), 6);
  close(fd);

  // The file behind the link differs from this row, and a read-only sync would move such a file
  // aside if it lay inside the tree. A refusal, with the file still there and no conflict copy
  // beside it, shows that the link was not followed.
  FileStat local = File("/link/f", N, "orig", {1, 0}, kScanned);
  FileStat remote = File("/link/f", N, "remote", {1, 1}, kRemoteMtime);
  std::unique_ptr<SyncFile> update = Decide(85, &local, &remote);
  EXPECT_FALSE(handler_->Handle(&update));
  std::unique_ptr<SyncFile> insert = Decide(65, nullptr, &remote);
  EXPECT_FALSE(handler_->Handle(&insert));
  struct stat st;
  EXPECT_EQ(lstat((outside + "/f").c_str(), &st), 0);
  EXPECT_NE(lstat((outside + "/f.conflict.1").c_str(), &st), 0);
  // The move refuses on its own too, without the handler's check in front of it.
  EXPECT_FALSE(RenameLocalFileToConflict(root_, "/link/f"));
  EXPECT_EQ(lstat((outside + "/f").c_str(), &st), 0);
}

}  // namespace
}  // namespace qv
