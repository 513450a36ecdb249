/*
 * Checks how a sync decision turns into changes to the database and the disk, using real trees:
 * one database and one folder per tree. A mask picks the class of the decision, Handle turns the
 * decision into operations on a list, and the disk steps run when ApplyBatch executes that list.
 * Tests use the gap between the two calls to edit files or rows, as a user or a scan would. After
 * the batch they compare the count of applied operations, the rows, their vectors and usn values,
 * and what lies on disk. The rule they share is that a refused disk step must leave its row as it
 * was, so that database and disk keep telling the same story.
 */
#include "core/sync/sync_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/os/sha1.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/sync_file_classes.h"
#include "core/sync/sync_file_conflict.h"
#include "core/sync/sync_file_rename.h"
#include "core/syncbase/file_stat.h"
#include "core/syncbase/usn.h"
#include "core/syncbase/vector_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_only_bind.h"
#include "tests/support/store/sync_store_fixture.h"

namespace qv {
namespace {

using Slots = std::vector<int32_t>;

// Both times carry a millisecond part (123 and 456), so a step that kept whole seconds would be
// caught. The remote time is the later one, which makes it the expected result wherever the later
// mtime wins.
constexpr int64_t kLocalMtime = 1600000000123;
constexpr int64_t kRemoteMtime = 1700000000456;
// The two modes differ in the group and other bits, so joining them gives a third value: 0604 |
// 0640 = 0644. A test can thus tell the local, the remote and the joined mode apart.
constexpr int kLocalMode = 0604;
constexpr int kRemoteMode = 0640;
const char kLocalContent[] = "local";
const char kRemoteContent[] = "remote!";

// What a path holds on disk.
struct Disk {
  // kNothing is also the answer when lstat fails for a reason other than a missing path. kOther
  // covers symbolic links, because the path itself is examined and not what it points to.
  enum Kind { kNothing, kFile, kDir, kOther } kind = kNothing;
  std::string content;
  int64_t mtime = 0;
  int mode = 0;
};

// One tree: its database (a real tree provider) and its folder with the download folder.
struct Tree {
  std::string uuid;
  Uri uri;
  std::string root;
  std::string tmp_root;
};

// Fixture with two trees, whose static helpers build rows, store them, read them back and set or
// inspect files. The helpers are public because ExpectDisk, a free function, calls Look.
class SyncFileTest : public test::SyncStoreFixture {
 public:
  void SetUp() override {
    SyncStoreFixture::SetUp();
    LogInitialize(&log_);
    a_ = MakeTree(1);
    b_ = MakeTree(2);
  }
  void TearDown() override {
    // Detaches the log sink before the fixture goes away; log_ is a member, so a logger that kept
    // the pointer would write into a destroyed object.
    LogInitialize(nullptr);
    SyncStoreFixture::TearDown();
  }

  // Registers the provider for the id, derives the uri from the uuid, then creates the root and
  // the download folder in that order, since the second lies inside the first. Folder names come
  // from the id, so an id must be used once per test: a second mkdir would fail with EEXIST. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  Tree MakeTree(int id) {
    AddProvider(id);
    Tree tree;
    tree.uuid = TreeUuid(id);
    tree.uri = TableFile::GenUri(tree.uuid);
    tree.root = dir_.Sub("tree" + std::to_string(id));
    tree.tmp_root = tree.root + "/.qvtm";
    EXPECT_EQ(mkdir(tree.root.c_str(), 0755), 0);
    EXPECT_EQ(mkdir(tree.tmp_root.c_str(), 0755), 0);
    return tree;
  }

  // Disk helpers on absolute paths.
  static void WriteFile(const std::string& path, const std::string& content, int64_t mtime_ms,
                        int mode) {
    // The order matters. The file is created as 0600 so it can be written whatever its final mode
    // is, chmod then sets the exact mode free of the umask, and the mtime comes last because
    // writing would change it. An mtime of 1600000000123 becomes 1600000000 seconds and 123000000
    // nanoseconds; UTIME_OMIT leaves the access time alone.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = mtime_ms / 1000;
    times[1].tv_nsec = (mtime_ms % 1000) * 1000000;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static Disk Look(const std::string& path) {
    Disk disk;
    struct stat st;
    // lstat keeps a symbolic link from being followed, so a link reads as kOther even if it points
    // to a regular file.
    if (lstat(path.c_str(), &st) != 0) return disk;
    disk.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    disk.mode = static_cast<int>(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      disk.kind = Disk::kDir;
    } else if (S_ISREG(st.st_mode)) {
      disk.kind = Disk::kFile;
      int fd = open(path.c_str(), O_RDONLY);
      // One read of up to 256 bytes is enough for the short contents used here; longer content
      // would be cut and compare unequal. A file that cannot be opened or read gives an empty
      // content, because read then returns -1.
      char buf[256];
      ssize_t n = read(fd, buf, sizeof(buf));
      close(fd);
      disk.content.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      disk.kind = Disk::kOther;
    }
    return disk;
  }

  // Row helpers.
  static FileStat Row(const std::string& path, int type, int status, int64_t mtime,
                      const std::string& content, int mode, Slots vclock) {
    // Type 1 is a file and 2 a folder; status 1 means present and 2 removed. A folder gets length
    // 0, and a row built with empty content keeps the default digest.
    FileStat row;
    row.type = type;
    row.status = status;
    row.mtime = mtime;
    row.length = type == 1 ? static_cast<int64_t>(content.size()) : 0;
    // The real digest: a metadata step checks a file it did not see against it.
    if (!content.empty()) (void)Sha1Hex(content, &row.sha1);
    // The same mode goes into each of the mode columns, so a test that wants a mismatch changes a
    // single one of them afterwards.
    row.unix_attr = row.attr = mode;
    row.android_attr = mode;
    row.win_attr = type == 2 ? 0x10 : 0;
    row.vclock = VectorClock(std::move(vclock));
    // Slot 0 of a vector is the counter of the tree that holds the row; the later slots belong to
    // its peers. The separate field has to agree with that slot.
    row.local_vclock = row.vclock.at(0);
    row.path = path;
    return row;
  }
  // Stores the row with the given usn; fills in its id.
  static void Store(const Tree& tree, FileStat* row, int64_t usn = 5) {
    ContentValues values;
    sync_file_values::PutContentColumns(&values, *row);
    sync_file_values::PutVclock(&values, row->vclock);
    values.Put(TableFile::COLUMN_USN, usn);
    values.Put(TableFile::COLUMN_PATH, row->path);
    InsertResult r = GetContentResolver()->InsertEx(tree.uri, values, OP_ON_CONFLICT_NONE);
    // A failed ASSERT returns from this helper and not from the test, which is why callers wrap
    // Store in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(r.ok);
    // Writing id and usn back makes the caller's copy equal to the stored row. Decisions are built
    // from that copy, and a row whose usn has moved on since then is not updated.
    row->id = static_cast<int32_t>(r.row_id);
    row->usn = usn;
  }
  // Returns false and leaves the output untouched when the path has no row, so a FileStat reused
  // across calls may still hold an earlier row. Removed rows are found too: the path is the single
  // condition, so callers check the status themselves.
  static bool Read(const Tree& tree, const std::string& path, FileStat* out) {
    Selection selection("%s = ?", TableFile::COLUMN_PATH);
    selection.Put(path);
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
        tree.uri, FileStat::file_projs_with_remote_vclock,
        FileStat::file_projs_with_remote_vclock_len, &selection, nullptr);
    if (!cursor->MoveToNext()) return false;
    *out = FileStat(cursor.get(), true);
    return true;
  }
  // Leaves out id, usn, path and vector, as these follow rules of their own: a conflict copy, for
  // example, has the content columns of its origin but another path and a fresh vector.
  static void ExpectContentColumns(const FileStat& row, const FileStat& want) {
    EXPECT_EQ(row.type, want.type);
    EXPECT_EQ(row.status, want.status);
    EXPECT_EQ(row.mtime, want.mtime);
    EXPECT_EQ(row.length, want.length);
    EXPECT_EQ(row.sha1, want.sha1);
    EXPECT_EQ(row.unix_attr, want.unix_attr);
    EXPECT_EQ(row.win_attr, want.win_attr);
    EXPECT_EQ(row.android_attr, want.android_attr);
  }
  // The vector expected after a decision is applied: each slot takes the larger counter, so {2, 1}
  // and {1, 2} give {2, 2}. The result covers both inputs, and neither change looks unseen
  // afterwards.
  static VectorClock Merged(const FileStat& source, const FileStat& destination) {
    VectorClock merged = source.vclock;
    merged.Merge(destination.vclock);
    return merged;
  }

  // A decision set up as the sync code sets it up.
  static std::unique_ptr<SyncFile> Decide(const Tree& tree, const std::string& remote_uuid,
                                          int mask, const FileStat* destination,
                                          const FileStat* source) {
    // Returns null for a mask that has no class. The destination is null when the path has no row
    // yet, as for inserts. The setters receive pointers, so callers keep the tree and both rows
    // alive until the batch has run.
    std::unique_ptr<SyncFile> file = SyncFile::Create(tree.uuid, remote_uuid, mask);
    if (file == nullptr) return nullptr;
    file->set_local_file_stat(destination);
    file->set_remote_file_stat(source);
    file->set_local_tree_root(tree.root);
    file->set_uri(&tree.uri);
    return file;
  }
  // The return value counts the operations that took effect. A refused disk step lowers it without
  // stopping the rest of the list, so the tests compare it with the exact number they expect.
  static int32_t Apply(const Tree& tree, const OperationList& list) {
    return GetContentResolver()->ApplyBatch(TableFile::GenAuthority(tree.uuid), list);
  }

  test::LogCapture log_;
  Tree a_;
  Tree b_;
};

// What a decision leaves at its path (and at the conflict name, for the two-part classes).
enum RowOutcome {
  kInsert,            // the source row inserted
  kUpdate,            // the source's columns, the merged vector
  kMerge,             // the destination's columns, the merged vector
  kMetaMerge,         // later mtime, joined modes, the merged vector
  kLocalToConflict,   // the source's columns at the path, the destination row at the conflict name
  kRemoteToConflict,  // the destination's columns at the path, the source row at the conflict name
};
// The states ExpectDisk can check. The local and remote constants differ in content, mtime and
// mode, so a file that mixes the two sides fails at least one comparison.
enum DiskOutcome {
  kNone,        // nothing at the path
  kLocalFile,   // the local file as it was
  kMetaFile,    // a file with the source's mtime and mode
  kMergedFile,  // the local content, the later mtime, the joined mode
  kRemoteFile,  // the downloaded content with the source's mtime and mode
  kDirectory,
};

// One expected result for a mask. The name serves both as the trace label and as the string
// SyncMaskName must return. local_uuid_greater matters for two files with different contents, mask
// 0x65, which therefore appears twice with opposite results.
struct MaskCase {
  int mask;
  const char* name;
  RowOutcome row;
  DiskOutcome disk;
  DiskOutcome conflict = kNone;  // at the first conflict name
  bool local_uuid_greater = false;
};

// The low four bits describe the two sides: 0x1 source present, 0x2 source is a folder, 0x4
// destination present, 0x8 destination is a folder. Above them 0x10 is an update, 0x20 a conflict
// and 0x40 a content transfer; neither 0x10 nor 0x20 means insert. So 0x27 = 0x20 + 0x4 + 0x2 +
// 0x1 is a local file in conflict with a remote folder. In conflicts what is present beats what is
// removed, and between a file and a folder the folder keeps the path while the file goes to the
// conflict name.
const MaskCase kMaskCases[] = {
    {0x00, "SYNC_FILE_FR_INSERT_META", kInsert, kNone},
    {0x01, "SYNC_FILE_FN_INSERT_META", kInsert, kMetaFile},
    {0x02, "SYNC_FILE_DR_INSERT_META", kInsert, kNone},
    {0x03, "SYNC_FILE_DN_INSERT_META", kInsert, kDirectory},
    {0x10, "SYNC_FILE_FR_FR_UPDATE_META", kUpdate, kNone},
    {0x11, "SYNC_FILE_FR_FN_UPDATE_META", kUpdate, kMetaFile},
    {0x12, "SYNC_FILE_FR_DR_UPDATE_META", kUpdate, kNone},
    {0x13, "SYNC_FILE_FR_DN_UPDATE_META", kUpdate, kDirectory},
    {0x14, "SYNC_FILE_FN_FR_UPDATE_META", kUpdate, kNone},
    {0x15, "SYNC_FILE_FN_FN_UPDATE_META", kUpdate, kMetaFile},
    {0x16, "SYNC_FILE_FN_DR_UPDATE_META", kUpdate, kNone},
    {0x17, "SYNC_FILE_FN_DN_UPDATE_META", kUpdate, kDirectory},
    {0x18, "SYNC_FILE_DR_FR_UPDATE_META", kUpdate, kNone},
    {0x19, "SYNC_FILE_DR_FN_UPDATE_META", kUpdate, kMetaFile},
    {0x1a, "SYNC_FILE_DR_DR_UPDATE_META", kUpdate, kNone},
    {0x1b, "SYNC_FILE_DR_DN_UPDATE_META", kUpdate, kDirectory},
    {0x1c, "SYNC_FILE_DN_FR_UPDATE_META", kUpdate, kNone},
    {0x1e, "SYNC_FILE_DN_DR_UPDATE_META", kUpdate, kNone},
    {0x1f, "SYNC_FILE_DN_DN_UPDATE_META", kUpdate, kDirectory},
    {0x20, "SYNC_FILE_FR_FR_CONFLICT_META", kMerge, kNone},
    {0x22, "SYNC_FILE_FR_DR_CONFLICT_META", kMerge, kNone},
    {0x23, "SYNC_FILE_FR_DN_CONFLICT_META", kUpdate, kDirectory},
    {0x24, "SYNC_FILE_FN_FR_CONFLICT_META", kMerge, kLocalFile},
    {0x25, "SYNC_FILE_FN_FN_CONFLICT_META", kMetaMerge, kMergedFile},
    {0x26, "SYNC_FILE_FN_DR_CONFLICT_META", kMerge, kLocalFile},
    {0x27, "SYNC_FILE_FN_DN_CONFLICT_META", kLocalToConflict, kDirectory, kLocalFile},
    {0x28, "SYNC_FILE_DR_FR_CONFLICT_META", kMerge, kNone},
    {0x2a, "SYNC_FILE_DR_DR_CONFLICT_META", kMerge, kNone},
    {0x2b, "SYNC_FILE_DR_DN_CONFLICT_META", kUpdate, kDirectory},
    {0x2c, "SYNC_FILE_DN_FR_CONFLICT_META", kMerge, kDirectory},
    {0x2e, "SYNC_FILE_DN_DR_CONFLICT_META", kMerge, kDirectory},
    {0x2f, "SYNC_FILE_DN_DN_CONFLICT_META", kMerge, kDirectory},
    {0x41, "SYNC_FILE_FN_INSERT_DATA", kInsert, kRemoteFile},
    {0x51, "SYNC_FILE_FR_FN_UPDATE_DATA", kUpdate, kRemoteFile},
    {0x55, "SYNC_FILE_FN_FN_UPDATE_DATA", kUpdate, kRemoteFile},
    {0x59, "SYNC_FILE_DR_FN_UPDATE_DATA", kUpdate, kRemoteFile},
    {0x5d, "SYNC_FILE_DN_FN_UPDATE_DATA", kUpdate, kRemoteFile},
    {0x61, "SYNC_FILE_FR_FN_CONFLICT_DATA", kUpdate, kRemoteFile},
    {0x65, "SYNC_FILE_FN_FN_CONFLICT_DATA", kLocalToConflict, kRemoteFile, kLocalFile},
    {0x65, "SYNC_FILE_FN_FN_CONFLICT_DATA", kRemoteToConflict, kLocalFile, kRemoteFile, true},
    {0x69, "SYNC_FILE_DR_FN_CONFLICT_DATA", kUpdate, kRemoteFile},
    {0x6d, "SYNC_FILE_DN_FN_CONFLICT_DATA", kRemoteToConflict, kDirectory, kRemoteFile},
};

// The local content is a parameter, while mtime and mode are compared with the constants, so the
// function suits files set up with those constants.
void ExpectDisk(const std::string& path, DiskOutcome want, const std::string& local_content) {
  Disk disk = SyncFileTest::Look(path);
  switch (want) {
    case kNone:
      EXPECT_EQ(disk.kind, Disk::kNothing);
      break;
    case kDirectory:
      EXPECT_EQ(disk.kind, Disk::kDir);
      break;
    case kLocalFile:
      EXPECT_EQ(disk.kind, Disk::kFile);
      EXPECT_EQ(disk.content, local_content);
      EXPECT_EQ(disk.mtime, kLocalMtime);
      EXPECT_EQ(disk.mode, kLocalMode);
      break;
    // Content is left unchecked because it depends on the mask: the setup puts the remote content
    // on disk for 0x01 and the local content for 0x15, and the step changes neither.
    case kMetaFile:
      EXPECT_EQ(disk.kind, Disk::kFile);
      EXPECT_EQ(disk.mtime, kRemoteMtime);
      EXPECT_EQ(disk.mode, kRemoteMode);
      break;
    // The later mtime is the remote one here, and the joined mode is 0604 | 0640 = 0644.
    case kMergedFile:
      EXPECT_EQ(disk.kind, Disk::kFile);
      EXPECT_EQ(disk.content, local_content);
      EXPECT_EQ(disk.mtime, kRemoteMtime);
      EXPECT_EQ(disk.mode, kLocalMode | kRemoteMode);
      break;
    case kRemoteFile:
      EXPECT_EQ(disk.kind, Disk::kFile);
      EXPECT_EQ(disk.content, kRemoteContent);
      EXPECT_EQ(disk.mtime, kRemoteMtime);
      EXPECT_EQ(disk.mode, kRemoteMode);
      break;
  }
}

// For each table entry the mask itself is taken apart to build matching rows and files, then the
// decision is applied and compared with the table. A new mask thus needs just a new entry,
// provided its bits follow the same layout.
TEST_F(SyncFileTest, EveryMaskAppliesItsRowAndDiskStep) {
  for (const MaskCase& c : kMaskCases) {
    SCOPED_TRACE(c.name);
    const int mask = c.mask;
    // An update or a conflict presupposes a stored row for the path; an insert has none, and
    // passes a null destination.
    const bool has_destination = (mask & (SYNC_FILE_UPDATE | SYNC_FILE_CONFLICT)) != 0;
    const bool conflict = (mask & SYNC_FILE_CONFLICT) != 0;
    const bool data = (mask & SYNC_FILE_DATA) != 0;
    const int dst_type = (mask & SYNC_FILE_DST_DIR) ? 2 : 1;
    const int dst_status = (mask & SYNC_FILE_DST_NORMAL) ? 1 : 2;
    const int src_type = (mask & SYNC_FILE_SRC_DIR) ? 2 : 1;
    const int src_status = (mask & SYNC_FILE_SRC_NORMAL) ? 1 : 2;
    // Each case gets a path of its own in one tree.
    const Tree& tree = a_;
    // The path comes from the position in the table and not from the mask, because 0x65 occurs
    // twice and both runs share one tree.
    const std::string path = "/p" + std::to_string(&c - kMaskCases);
    const std::string abs = tree.root + path;
    const std::string remote_uuid = c.local_uuid_greater ? "" : "ffffffff";

    // An update's source dominates the destination's vector; a conflict's is concurrent.
    FileStat destination = Row(path, dst_type, dst_status, kLocalMtime,
                               dst_type == 1 && dst_status == 1 ? kLocalContent : "", kLocalMode,
                               conflict ? Slots{2, 1, 0} : Slots{1, 1, 4});
    // Merging gives {2, 2, 5} in the conflict cases, which is neither input, and {1, 2, 4} in the
    // update cases, which equals the source. The conflict entries are therefore the ones that show
    // whether the vectors are really merged.
    FileStat source =
        Row(path, src_type, src_status, kRemoteMtime,
            src_type == 1 && src_status == 1 ? kRemoteContent : "", kRemoteMode,
            has_destination ? (conflict ? Slots{1, 2, 5} : Slots{1, 2, 4}) : Slots{3, 0, 1});
    if (has_destination) {
      ASSERT_NO_FATAL_FAILURE(Store(tree, &destination));
    }
    // The disk has to match the destination row before the decision runs, since steps compare the
    // two and refuse on a difference. A removed destination leaves the path empty, except where
    // the source's content is expected to be there already.
    if (has_destination && dst_status == 1 && dst_type == 1) {
      WriteFile(abs, kLocalContent, kLocalMtime, kLocalMode);
    } else if (has_destination && dst_status == 1) {
      ASSERT_EQ(mkdir(abs.c_str(), 0755), 0);
    } else if (src_type == 1 && src_status == 1 && !data) {
      // A metadata-only decision for a normal source file: the content is already on disk.
      WriteFile(abs, kRemoteContent, kLocalMtime, kLocalMode);
    }
    // The download starts with mode 0600 and the local mtime, so finding the remote mode and mtime
    // afterwards proves that the step set them and did not just move the file.
    if (data) WriteFile(tree.tmp_root + path, kRemoteContent, kLocalMtime, 0600);

    EXPECT_STREQ(SyncMaskName(mask), c.name);
    std::unique_ptr<SyncFile> file =
        Decide(tree, remote_uuid, mask, has_destination ? &destination : nullptr, &source);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->mask(), mask);
    OperationList list;
    file->Handle(&list, data ? tree.tmp_root.c_str() : nullptr);
    // Taken after Handle and before the batch: each written row must carry a greater usn, which
    // shows that the number is drawn when the batch runs.
    const int64_t usn_before = GetUsn();
    EXPECT_EQ(Apply(tree, list), list.GetCount());

    FileStat row;
    ASSERT_TRUE(Read(tree, path, &row));
    EXPECT_GT(row.usn, usn_before);
    if (has_destination) {
      // The row is updated in place. A delete followed by an insert would give the same columns
      // but a new id.
      EXPECT_EQ(row.id, destination.id);
    }
    FileStat at_conflict;
    const bool has_conflict_row = Read(tree, path + ".conflict.1", &at_conflict);
    // Checked in both directions: the two-part classes must create the conflict row, and the
    // others must not leave one behind.
    EXPECT_EQ(has_conflict_row, c.row == kLocalToConflict || c.row == kRemoteToConflict);
    switch (c.row) {
      case kInsert:
        ExpectContentColumns(row, source);
        EXPECT_EQ(row.vclock, source.vclock);
        break;
      case kUpdate:
        ExpectContentColumns(row, source);
        EXPECT_EQ(row.vclock, Merged(source, destination));
        break;
      case kMerge:
        ExpectContentColumns(row, destination);
        EXPECT_EQ(row.vclock, Merged(source, destination));
        // {2, 2, 5} against the source's {1, 2, 5}: slot 0 is ahead, so the local state counts as
        // newer and the peer can take it over.
        EXPECT_EQ(row.vclock.Compare(source.vclock), VectorClock::GREATER);
        break;
      case kMetaMerge: {
        // The expectation starts from the destination, so length, digest and win_attr must stay
        // the local ones; just the time and the two mode columns change.
        FileStat want = destination;
        want.mtime = kRemoteMtime;
        want.unix_attr = want.android_attr = kLocalMode | kRemoteMode;
        ExpectContentColumns(row, want);
        EXPECT_EQ(row.vclock, Merged(source, destination));
        break;
      }
      case kLocalToConflict:
        ExpectContentColumns(row, source);
        EXPECT_EQ(row.vclock, Merged(source, destination));
        ExpectContentColumns(at_conflict, destination);
        // The copy starts a history of its own with counter 1 and no peer slots. With the merged
        // vector it would look like a version the peer already knows.
        EXPECT_EQ(at_conflict.vclock.slots(), Slots{1});
        EXPECT_GT(at_conflict.usn, usn_before);
        break;
      case kRemoteToConflict:
        ExpectContentColumns(row, destination);
        EXPECT_EQ(row.vclock, Merged(source, destination));
        ExpectContentColumns(at_conflict, source);
        EXPECT_EQ(at_conflict.vclock.slots(), Slots{1});
        EXPECT_GT(at_conflict.usn, usn_before);
        break;
    }
    ExpectDisk(abs, c.disk, kLocalContent);
    ExpectDisk(abs + ".conflict.1", c.conflict, kLocalContent);
    if (data) {
      EXPECT_EQ(Look(tree.tmp_root + path).kind, Disk::kNothing);  // moved, not copied
    }
  }
}

// These masks either contradict themselves or describe something that cannot be done. 0x30 is an
// update and a conflict at once, 0x04 and 0x45 name a destination without either, and 0x1d, 0x21,
// 0x29 and 0x2d want a present file from the source, where the local side has none, without
// transferring content.
TEST_F(SyncFileTest, MasksWithoutAClassGiveNothing) {
  for (int mask : {0x30, 0x1d, 0x21, 0x29, 0x2d, 0x04, 0x45, 0x71}) {
    SCOPED_TRACE(mask);
    EXPECT_EQ(SyncFile::Create(a_.uuid, b_.uuid, mask), nullptr);
    EXPECT_EQ(SyncMaskName(mask), nullptr);
    char line[64];
    // The mask is logged in hexadecimal without a prefix, so 0x30 reads "30". As the number is
    // part of the line, an entry left by an earlier pass cannot satisfy a later one.
    snprintf(line, sizeof(line), "Invalid SyncMask(%x)", mask);
    EXPECT_TRUE(log_.Has(LOG_ERROR, line));
  }
}

// With two different files the lesser uuid gives way: its content moves to the conflict name. Both
// devices compare the same two uuids from opposite ends, so they reach the same result without
// talking to each other. The byte 0xe4 is 228 unsigned and sorts after 'a' (97); as a signed char
// it would be negative and sort before it.
TEST_F(SyncFileTest, UuidOrderPicksWhichContentMoves) {
  struct Case {
    std::string local;
    std::string remote;
    bool local_moves;
  } cases[] = {
      {"abc", "abd", true},   {"abd", "abc", false},
      {"abc", "abcd", true},   // a proper prefix is the lesser
      {"abcd", "abc", false},  //
      {"abc", "abc", false},   // equal: the local one is not the lesser
      {"\xe4", "a", false},    // bytes compare unsigned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local + " vs " + c.remote);
    std::unique_ptr<SyncFile> file = SyncFile::Create(c.local, c.remote, 0x65);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(dynamic_cast<SyncFileFnFnConflictDataMvLocal*>(file.get()) != nullptr, c.local_moves);
    EXPECT_EQ(dynamic_cast<SyncFileFnFnConflictDataMvRemote*>(file.get()) != nullptr,
              !c.local_moves);
  }
}

// One batch holds five decisions, four of which must fail, each for a different reason, while the
// last must still go through. This pins down that a refused step neither aborts the batch nor
// rolls back its neighbours.
TEST_F(SyncFileTest, FailedDiskStepsLeaveTheirRowsAndTheRestApplies) {
  // A folder that still holds a file cannot be removed.
  FileStat full = Row("/full", 2, 1, kLocalMtime, "", 0755, {1, 1});
  ASSERT_NO_FATAL_FAILURE(Store(a_, &full, 7));
  ASSERT_EQ(mkdir((a_.root + "/full").c_str(), 0755), 0);
  WriteFile(a_.root + "/full/inner", "keep", kLocalMtime, 0644);
  FileStat full_src = Row("/full", 1, 2, kRemoteMtime, "", 0644, {1, 2});
  // A file where a folder is to go.
  WriteFile(a_.root + "/in-way", "file", kLocalMtime, 0644);
  FileStat in_way_src = Row("/in-way", 2, 1, kRemoteMtime, "", 0755, {0, 1});
  // A download that never arrived.
  FileStat missing_src = Row("/missing", 1, 1, kRemoteMtime, kRemoteContent, 0644, {0, 1});
  // A row a scan rewrites after the decision read it.
  FileStat changed = Row("/changed", 1, 2, kLocalMtime, "", 0644, {1, 1});
  ASSERT_NO_FATAL_FAILURE(Store(a_, &changed, 7));
  FileStat changed_src = Row("/changed", 1, 2, kRemoteMtime, "", 0644, {1, 2});
  // And one that goes through.
  FileStat good = Row("/good", 1, 2, kLocalMtime, "", 0644, {1, 1});
  ASSERT_NO_FATAL_FAILURE(Store(a_, &good, 7));
  FileStat good_src = Row("/good", 2, 1, kRemoteMtime, "", 0755, {1, 2});

  std::vector<std::unique_ptr<SyncFile>> files;
  files.push_back(Decide(a_, b_.uuid, 0x1c, &full, &full_src));
  files.push_back(Decide(a_, b_.uuid, 0x03, nullptr, &in_way_src));
  files.push_back(Decide(a_, b_.uuid, 0x41, nullptr, &missing_src));
  files.push_back(Decide(a_, b_.uuid, 0x10, &changed, &changed_src));
  files.push_back(Decide(a_, b_.uuid, 0x13, &good, &good_src));
  OperationList list;
  for (auto& f : files) f->Handle(&list, a_.tmp_root.c_str());
  ContentValues rescanned;
  // The stored row moves to usn 99 while the copy inside the decision still says 7, so the
  // operation built from that copy must not overwrite what the scan wrote.
  rescanned.Put(TableFile::COLUMN_USN, static_cast<int64_t>(99));
  ASSERT_EQ(
      GetContentResolver()->Update(a_.uri, rescanned, "%s = %d", TableFile::COLUMN_ID, changed.id),
      1);

  // Just /good counts. The other four operations report no effect instead of failing the whole
  // call.
  EXPECT_EQ(Apply(a_, list), 1);

  FileStat row;
  ASSERT_TRUE(Read(a_, "/full", &row));
  EXPECT_EQ(row.usn, 7);
  EXPECT_EQ(row.status, 1);
  // The vector stays at {1, 1}, behind the source's {1, 2}. Had it been merged in spite of the
  // failure, the deletion would look done while the folder is still there.
  EXPECT_EQ(row.vclock, full.vclock);
  EXPECT_EQ(Look(a_.root + "/full/inner").content, "keep");
  EXPECT_TRUE(
      log_.Has(LOG_ERROR, "Delete Dir(" + a_.root + "/full) fail : " + strerror(ENOTEMPTY)));

  EXPECT_FALSE(Read(a_, "/in-way", &row));
  EXPECT_EQ(Look(a_.root + "/in-way").content, "file");
  // ENOTDIR is expected although a plain mkdir on an existing file sets EEXIST: the step has to
  // tell a folder that is already there, which is fine, from something else in its place.
  EXPECT_TRUE(
      log_.Has(LOG_ERROR, "Create Dir(" + a_.root + "/in-way) fail : " + strerror(ENOTDIR)));

  EXPECT_FALSE(Read(a_, "/missing", &row));
  EXPECT_EQ(Look(a_.root + "/missing").kind, Disk::kNothing);

  ASSERT_TRUE(Read(a_, "/changed", &row));
  EXPECT_EQ(row.usn, 99);
  EXPECT_EQ(row.mtime, kLocalMtime);
  EXPECT_EQ(row.vclock, changed.vclock);

  ASSERT_TRUE(Read(a_, "/good", &row));
  EXPECT_EQ(row.type, 2);
  EXPECT_EQ(row.status, 1);
  EXPECT_EQ(Look(a_.root + "/good").kind, Disk::kDir);
}

TEST_F(SyncFileTest, OneSlotVectorWritesOnlyTheLocalCounter) {
  // The stored row carries remote slots; the decision's vectors have one slot.
  FileStat stored = Row("/one", 1, 2, kLocalMtime, "", 0644, {1, 4, 6});
  ASSERT_NO_FATAL_FAILURE(Store(a_, &stored));
  // The copy keeps the id and usn of the stored row and shortens the vector alone, so the update
  // still finds its row.
  FileStat destination = stored;
  destination.vclock = VectorClock(Slots{1});
  FileStat source = Row("/one", 1, 2, kRemoteMtime, "", 0644, {5});
  FileStat inserted = Row("/two", 1, 2, kRemoteMtime, "", 0644, {3});
  std::unique_ptr<SyncFile> update = Decide(a_, b_.uuid, 0x10, &destination, &source);
  std::unique_ptr<SyncFile> insert = Decide(a_, b_.uuid, 0x00, nullptr, &inserted);
  OperationList list;
  update->Handle(&list, nullptr);
  insert->Handle(&list, nullptr);
  ASSERT_EQ(Apply(a_, list), 2);

  FileStat row;
  ASSERT_TRUE(Read(a_, "/one", &row));
  // Slot 0 becomes 5, the larger of 1 and 5, while 4 and 6 stay as stored. Treating the missing
  // slots as zero would wipe what the row knows about the other peers.
  EXPECT_EQ(row.vclock.slots(), (Slots{5, 4, 6}));
  ASSERT_TRUE(Read(a_, "/two", &row));
  EXPECT_EQ(row.vclock.slots(), (Slots{3}));
}

// Covers the steps that would destroy a local file: removing it, putting a folder in its place,
// and moving a download over it. Each must look at the file again when the batch runs, because the
// decision may be old by then.
TEST_F(SyncFileTest, DeletionsAndReplacementsSpareALocalEdit) {
  struct Case {
    int mask;
    int src_type;
    int src_status;
    bool same_mtime;  // the edit keeps the mtime (copy -p, touch -r) and changes the length
  } cases[] = {
      {0x14, 1, 2, false}, {0x14, 1, 2, true},  {0x16, 2, 2, false},
      {0x17, 2, 1, true},  {0x55, 1, 1, false}, {0x55, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mask) + (c.same_mtime ? " same mtime" : " new mtime"));
    // A tree per case, since all of them use the path /f and the edited file stays behind. The ids
    // start at 100 to keep clear of the two trees made in SetUp.
    Tree tree = MakeTree(100 + static_cast<int>(&c - cases));
    const std::string abs = tree.root + "/f";
    FileStat destination = Row("/f", 1, 1, kLocalMtime, kLocalContent, kLocalMode, {1, 1});
    ASSERT_NO_FATAL_FAILURE(Store(tree, &destination, 7));
    WriteFile(abs, kLocalContent, kLocalMtime, kLocalMode);
    const bool data = (c.mask & SYNC_FILE_DATA) != 0;
    FileStat source = Row("/f", c.src_type, c.src_status, kRemoteMtime, data ? kRemoteContent : "",
                          kRemoteMode, {1, 2});
    if (data) WriteFile(tree.tmp_root + "/f", kRemoteContent, kLocalMtime, 0600);
    std::unique_ptr<SyncFile> file = Decide(tree, b_.uuid, c.mask, &destination, &source);
    OperationList list;
    file->Handle(&list, tree.tmp_root.c_str());

    // The user edits the file before the batch runs.
    const std::string edited = c.same_mtime ? "local, longer" : "local";
    WriteFile(abs, edited, c.same_mtime ? kLocalMtime : kLocalMtime + 5000, kLocalMode);
    EXPECT_EQ(Apply(tree, list), 0);

    EXPECT_EQ(Look(abs).content, edited);
    FileStat row;
    ASSERT_TRUE(Read(tree, "/f", &row));
    EXPECT_EQ(row.usn, 7);
    EXPECT_EQ(row.status, 1);
    EXPECT_EQ(row.vclock, destination.vclock);
  }
}

// No file is written for the row, so the disk is already in the state the deletion asks for. The
// step must treat that as done; as a failure it would leave the row marked present for a file that
// does not exist.
TEST_F(SyncFileTest, DeletionOfAFileAlreadyGoneMarksTheRowRemoved) {
  FileStat destination = Row("/gone", 1, 1, kLocalMtime, kLocalContent, kLocalMode, {1, 1});
  ASSERT_NO_FATAL_FAILURE(Store(a_, &destination, 7));
  FileStat source = Row("/gone", 1, 2, kRemoteMtime, "", kRemoteMode, {1, 2});
  std::unique_ptr<SyncFile> file = Decide(a_, b_.uuid, 0x14, &destination, &source);
  OperationList list;
  file->Handle(&list, nullptr);
  EXPECT_EQ(Apply(a_, list), 1);
  FileStat row;
  ASSERT_TRUE(Read(a_, "/gone", &row));
  EXPECT_EQ(row.status, 2);
}

// Here the local edit and the remote deletion do not know of each other, so the file wins. Merging
// {2, 1} and {1, 2} gives {2, 2}, ahead of the deletion's {1, 2} in slot 0.
TEST_F(SyncFileTest, ConcurrentDeletionKeepsTheFileAndALaterDecisionPushesIt) {
  FileStat destination = Row("/f", 1, 1, kLocalMtime, kLocalContent, kLocalMode, {2, 1});
  ASSERT_NO_FATAL_FAILURE(Store(a_, &destination, 7));
  WriteFile(a_.root + "/f", kLocalContent, kLocalMtime, kLocalMode);
  FileStat source = Row("/f", 1, 2, kRemoteMtime, "", kRemoteMode, {1, 2});
  std::unique_ptr<SyncFile> file = Decide(a_, b_.uuid, 0x24, &destination, &source);
  OperationList list;
  file->Handle(&list, nullptr);
  EXPECT_EQ(Apply(a_, list), 1);
  EXPECT_EQ(Look(a_.root + "/f").content, kLocalContent);
  FileStat row;
  ASSERT_TRUE(Read(a_, "/f", &row));
  EXPECT_EQ(row.status, 1);
  // The merged vector is newer than the deletion's: the next decision pushes the file.
  EXPECT_EQ(row.vclock.Compare(source.vclock), VectorClock::GREATER);
}

// The old row has the same content as the new source row, and nothing is placed in the download
// folder, so the content at the new path can come from the old file alone. The folder /sub does
// not exist beforehand either and has to be made by the move.
TEST_F(SyncFileTest, RenamePairMovesTheExistingFile) {
  FileStat old_row = Row("/a.txt", 1, 1, kLocalMtime, kRemoteContent, kLocalMode, {1, 1});
  ASSERT_NO_FATAL_FAILURE(Store(a_, &old_row, 7));
  WriteFile(a_.root + "/a.txt", kRemoteContent, kLocalMtime, kLocalMode);
  FileStat old_src = Row("/a.txt", 1, 2, kRemoteMtime, "", kRemoteMode, {1, 2});
  FileStat new_src = Row("/sub/b.txt", 1, 1, kRemoteMtime, kRemoteContent, kRemoteMode, {0, 3});
  std::unique_ptr<SyncFile> deletion = Decide(a_, b_.uuid, 0x14, &old_row, &old_src);
  SyncFileRename pair(std::make_unique<SyncFileFnFrUpdateRenameFrom>(*deletion),
                      Decide(a_, b_.uuid, 0x41, nullptr, &new_src));
  pair.set_local_tree_root(a_.root);
  // Dropping the deletion before Handle shows that the rename half has taken over what it needs
  // and does not refer back to it.
  deletion.reset();
  EXPECT_EQ(pair.mask(), SYNC_FILE_RENAME);
  OperationList list;
  pair.Handle(&list, a_.tmp_root.c_str());
  ASSERT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.GetAt(0)->GetType(), ContentOperation::TYPE_UPDATE);  // the old row first
  EXPECT_EQ(Apply(a_, list), 2);

  EXPECT_EQ(Look(a_.root + "/a.txt").kind, Disk::kNothing);
  // The file had the local mtime and mode at its old path, so this also proves that the move
  // applies the new row's time and mode.
  ExpectDisk(a_.root + "/sub/b.txt", kRemoteFile, "");
  FileStat from;
  FileStat to;
  ASSERT_TRUE(Read(a_, "/a.txt", &from));
  ASSERT_TRUE(Read(a_, "/sub/b.txt", &to));
  EXPECT_EQ(from.status, 2);
  EXPECT_EQ(to.status, 1);
  EXPECT_EQ(to.mtime, kRemoteMtime);
  EXPECT_EQ(to.unix_attr, kRemoteMode);
  // List order becomes usn order: the removal of the old path comes before the appearance of the
  // new one for anybody reading rows by ascending usn.
  EXPECT_LT(from.usn, to.usn);
}

// A move the disk refuses leaves both paths as their rows say: the file stays at its old path
// under its live row, and no row is made at the new one. A removed row over a file still on disk
// would be taken by the next scan for a new file of this device's own and sent back, turning
// the other device's move into a copy.
TEST_F(SyncFileTest, RenamePairTheDiskRefusesLeavesBothPathsAsTheyWere) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* untracked;  // a file that stands at the new path, or null
    const char* read_only;  // a folder bound read-only in place, or null
  };
  // The first case blocks the move by what stands at the target, the second by the folder that
  // would receive the file, the third by the folder that would give it up.
  const Case cases[] = {
      {"an untracked file at the new path", "/c1/a.txt", "/c1/b.txt", "/c1/b.txt", nullptr},
      {"the new path's folder on a read-only mount", "/c2/a.txt", "/c2/ro/b.txt", nullptr,
       "/c2/ro"},
      {"the old path's folder on a read-only mount", "/c3/ro/a.txt", "/c3/b.txt", nullptr,
       "/c3/ro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parent folder, for example /c3/ro for /c3/ro/a.txt. It has to exist before the file is
    // written into it.
    const std::string folder = std::string(c.from).substr(0, std::string(c.from).rfind('/'));
    ASSERT_EQ(system(("mkdir -p '" + a_.root + folder + "'").c_str()), 0);
    if (c.read_only != nullptr) {
      ASSERT_EQ(system(("mkdir -p '" + a_.root + c.read_only + "'").c_str()), 0);
    }
    FileStat old_row = Row(c.from, 1, 1, kLocalMtime, kRemoteContent, kLocalMode, {1, 1});
    ASSERT_NO_FATAL_FAILURE(Store(a_, &old_row, 7));
    WriteFile(a_.root + c.from, kRemoteContent, kLocalMtime, kLocalMode);
    if (c.untracked != nullptr) {
      WriteFile(a_.root + c.untracked, "untracked", kLocalMtime, kLocalMode);
    }
    std::unique_ptr<test::ReadOnlyBind> bind;
    if (c.read_only != nullptr) {
      // Bound after the files are written, because afterwards the folder refuses changes. Without
      // the right to mount, the skip leaves the test at this point; the case of the untracked file
      // comes first in the list and has been checked by then.
      bind = std::make_unique<test::ReadOnlyBind>(a_.root + c.read_only);
      if (!bind->ok()) GTEST_SKIP() << "no read-only bind mount (not root)";
    }
    FileStat stored;
    ASSERT_TRUE(Read(a_, c.from, &stored));
    FileStat old_src = Row(c.from, 1, 2, kRemoteMtime, "", kRemoteMode, {1, 2});
    FileStat new_src = Row(c.to, 1, 1, kRemoteMtime, kRemoteContent, kRemoteMode, {0, 3});
    std::unique_ptr<SyncFile> deletion = Decide(a_, b_.uuid, 0x14, &old_row, &old_src);
    SyncFileRename pair(std::make_unique<SyncFileFnFrUpdateRenameFrom>(*deletion),
                        Decide(a_, b_.uuid, 0x41, nullptr, &new_src));
    pair.set_local_tree_root(a_.root);
    OperationList list;
    // No download folder is passed, so the content of the new path has no second source to fall
    // back on when the move is refused.
    pair.Handle(&list, nullptr);
    // Zero and not one: the two halves stand or fall together. If just the removal were applied,
    // the file would still be on disk under a removed row.
    EXPECT_EQ(Apply(a_, list), 0);
    bind.reset();
    EXPECT_EQ(Look(a_.root + c.from).content, kRemoteContent);
    FileStat row;
    ASSERT_TRUE(Read(a_, c.from, &row));
    EXPECT_EQ(row.status, TableFile::STATUS_NORMAL);
    EXPECT_EQ(row.usn, stored.usn);
    EXPECT_FALSE(Read(a_, c.to, &row));
    if (c.untracked != nullptr) EXPECT_EQ(Look(a_.root + c.untracked).content, "untracked");
  }
}

// Both trees changed /doc concurrently; each applies its own decision with its own uuid first.
class SyncFileConflictTest : public SyncFileTest {
 protected:
  // Keeps a tree's rows, decision and operations together, so that a test can decide for both
  // trees and change the disk before it applies either list.
  struct Side {
    Tree* tree;
    Tree* peer;
    std::string content;
    FileStat row;       // in its own layout
    FileStat peer_row;  // the peer's row in this side's layout
    std::unique_ptr<SyncFile> file;
    OperationList list;
  };

  void SetUp() override {
    SyncFileTest::SetUp();
    // The tests below expect B's content to win, and that rests on this order of the uuids.
    ASSERT_LT(a_.uuid, b_.uuid);
    a_side_.tree = &a_;
    a_side_.peer = &b_;
    a_side_.content = "from A";
    b_side_.tree = &b_;
    b_side_.peer = &a_;
    b_side_.content = "from B, longer";
    for (Side* side : {&a_side_, &b_side_}) {
      side->row = Row("/doc", 1, 1, kLocalMtime, side->content, kLocalMode, {2, 1});
      ASSERT_NO_FATAL_FAILURE(Store(*side->tree, &side->row, 7));
      WriteFile(side->tree->root + "/doc", side->content, kLocalMtime, kLocalMode);
    }
    for (Side* side : {&a_side_, &b_side_}) {
      Side* other = side == &a_side_ ? &b_side_ : &a_side_;
      // Each layout puts the own counter first. A's {2, 1} therefore reads {1, 2} in B's layout,
      // and the other way round, so both sides see the same pair of concurrent changes.
      side->peer_row =
          Row("/doc", 1, 1, kRemoteMtime, other->content, kRemoteMode, {1, 2});  // swapped slots
      // The download of the peer's content into this side's download folder.
      WriteFile(side->tree->tmp_root + "/doc", other->content, kLocalMtime, 0600);
    }
  }
  // Hides the static helper of the base class, hence the qualified call. After it the list is
  // filled but the disk is unchanged, which gives the tests their moment to interfere.
  void Decide(Side* side) {
    side->file =
        SyncFileTest::Decide(*side->tree, side->peer->uuid, 0x65, &side->row, &side->peer_row);
    ASSERT_NE(side->file, nullptr);
    side->file->Handle(&side->list, side->tree->tmp_root.c_str());
  }

  Side a_side_;
  Side b_side_;
};

// The two trees do opposite work for the same outcome. A, the lesser, moves its own file aside and
// puts the download at the path; B leaves its file alone and puts the download at the conflict
// name. Each needs two operations, one for each row.
TEST_F(SyncFileConflictTest, BothTreesEndWithTheGreaterUuidsContentAtThePath) {
  for (Side* side : {&a_side_, &b_side_}) {
    ASSERT_NO_FATAL_FAILURE(Decide(side));
    EXPECT_EQ(Apply(*side->tree, side->list), 2);
  }
  for (Side* side : {&a_side_, &b_side_}) {
    SCOPED_TRACE(side->tree->uuid);
    EXPECT_EQ(Look(side->tree->root + "/doc").content, b_side_.content);
    EXPECT_EQ(Look(side->tree->root + "/doc.conflict.1").content, a_side_.content);
    EXPECT_EQ(Look(side->tree->tmp_root + "/doc").kind, Disk::kNothing);
    FileStat row;
    ASSERT_TRUE(Read(*side->tree, "/doc", &row));
    // Both sides merge to {2, 2}, which reads the same in either layout, so neither has anything
    // newer to send for this path.
    EXPECT_EQ(row.vclock.slots(), (Slots{2, 2}));
    FileStat copy;
    ASSERT_TRUE(Read(*side->tree, "/doc.conflict.1", &copy));
    EXPECT_EQ(copy.length, static_cast<int64_t>(a_side_.content.size()));
    EXPECT_EQ(copy.vclock.slots(), (Slots{1}));
  }
}

TEST_F(SyncFileConflictTest, TakenNamesAndRowsAtTheConflictPath) {
  // Number 1 exists on disk on both sides: the copy takes number 2, where A already holds a
  // row (updated with its counter + 1, not duplicated) and B one whose counter is at its top.
  for (Side* side : {&a_side_, &b_side_}) {
    WriteFile(side->tree->root + "/doc.conflict.1", "older copy", kLocalMtime, 0644);
  }
  // The row is marked removed and has no file, so number 2 is free on disk although a row exists.
  // The copy has to bring that row back to life and keep its id, not insert a second one for the
  // same path.
  FileStat a_old = Row("/doc.conflict.2", 1, 2, 1, "", 0644, {5});
  ASSERT_NO_FATAL_FAILURE(Store(a_, &a_old));
  FileStat b_old = Row("/doc.conflict.2", 1, 2, 1, "", 0644, {INT32_MAX});
  ASSERT_NO_FATAL_FAILURE(Store(b_, &b_old));
  for (Side* side : {&a_side_, &b_side_}) {
    ASSERT_NO_FATAL_FAILURE(Decide(side));
    EXPECT_EQ(Apply(*side->tree, side->list), 2);
  }
  for (Side* side : {&a_side_, &b_side_}) {
    SCOPED_TRACE(side->tree->uuid);
    EXPECT_EQ(Look(side->tree->root + "/doc.conflict.1").content, "older copy");
    EXPECT_EQ(Look(side->tree->root + "/doc.conflict.2").content, a_side_.content);
    FileStat copy;
    ASSERT_TRUE(Read(*side->tree, "/doc.conflict.2", &copy));
    EXPECT_EQ(copy.status, 1);
    EXPECT_EQ(copy.length, static_cast<int64_t>(a_side_.content.size()));
    EXPECT_EQ(copy.id, side == &a_side_ ? a_old.id : b_old.id);
    // A's counter goes from 5 to 6. B's is at INT32_MAX and stays there, as adding one would
    // overflow and make the newest version look like the oldest.
    EXPECT_EQ(copy.local_vclock, side == &a_side_ ? 6 : INT32_MAX);
  }
}

TEST_F(SyncFileConflictTest, ANameTakenBeforeTheBatchRunsKeepsBothContents) {
  for (Side* side : {&a_side_, &b_side_}) {
    SCOPED_TRACE(side->tree->uuid);
    ASSERT_NO_FATAL_FAILURE(Decide(side));
    // Someone takes the chosen name between the decision and the batch.
    const std::string taken = side->tree->root + "/doc.conflict.1";
    WriteFile(taken, "intruder", kLocalMtime, 0644);
    // Both halves are refused. If the download still went to /doc after the local file could not
    // be moved aside, it would overwrite the one copy of the local content.
    EXPECT_EQ(Apply(*side->tree, side->list), 0);
    EXPECT_TRUE(log_.Has(LOG_INFO, "File(" + taken + ") expected to be noent but not."));

    EXPECT_EQ(Look(side->tree->root + "/doc").content, side->content);
    EXPECT_EQ(Look(taken).content, "intruder");
    const std::string other = side == &a_side_ ? b_side_.content : a_side_.content;
    EXPECT_EQ(Look(side->tree->tmp_root + "/doc").content, other);  // the download unmoved
    FileStat row;
    ASSERT_TRUE(Read(*side->tree, "/doc", &row));
    EXPECT_EQ(row.usn, 7);
    EXPECT_EQ(row.vclock, side->row.vclock);
  }
}

// The download has to be there before anything is moved. Otherwise A would move its file to the
// conflict name and be left with nothing at /doc.
TEST_F(SyncFileConflictTest, NoDownloadMeansNoConflictCopy) {
  for (Side* side : {&a_side_, &b_side_}) {
    SCOPED_TRACE(side->tree->uuid);
    ASSERT_EQ(unlink((side->tree->tmp_root + "/doc").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(Decide(side));
    EXPECT_EQ(Apply(*side->tree, side->list), 0);
    EXPECT_EQ(Look(side->tree->root + "/doc").content, side->content);
    EXPECT_EQ(Look(side->tree->root + "/doc.conflict.1").kind, Disk::kNothing);
    FileStat row;
    ASSERT_TRUE(Read(*side->tree, "/doc", &row));
    EXPECT_EQ(row.usn, 7);
  }
}

// Mirror image of mask 0x25 in the table, where the source has the later mtime. The joined mode is
// 0604 | 0440 = 0644.
TEST_F(SyncFileTest, EqualContentsJoinModesAndTakeTheLaterMtime) {
  // The destination is the later one here: only the mode changes on disk.
  FileStat destination = Row("/same", 1, 1, kRemoteMtime, kLocalContent, 0604, {2, 1});
  ASSERT_NO_FATAL_FAILURE(Store(a_, &destination));
  WriteFile(a_.root + "/same", kLocalContent, kRemoteMtime, 0604);
  FileStat source = Row("/same", 1, 1, kLocalMtime, kLocalContent, 0440, {1, 2});
  std::unique_ptr<SyncFile> file = Decide(a_, b_.uuid, 0x25, &destination, &source);
  OperationList list;
  file->Handle(&list, nullptr);
  EXPECT_EQ(Apply(a_, list), 1);
  Disk disk = Look(a_.root + "/same");
  EXPECT_EQ(disk.mode, 0644);
  EXPECT_EQ(disk.mtime, kRemoteMtime);
  FileStat row;
  ASSERT_TRUE(Read(a_, "/same", &row));
  EXPECT_EQ(row.unix_attr, 0644);
  EXPECT_EQ(row.mtime, kRemoteMtime);
}

// Every path here would leave the root through a link, enter the download folder or climb up with
// dot-dot. Refusing the operation is half of the test; the state of the outside folder, checked
// after the loop, is the other half.
TEST_F(SyncFileTest, StepsNeverReachOutOfTheRoot) {
  const std::string outside = dir_.Sub("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  WriteFile(outside + "/secret", "secret", kLocalMtime, 0644);
  ASSERT_EQ(mkdir((outside + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), (a_.root + "/out").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (a_.root + "/link").c_str()), 0);
  // A real folder in the download area lets the downloads for /out/... exist, so a missing
  // download cannot be the reason for the refusal.
  ASSERT_EQ(mkdir((a_.tmp_root + "/out").c_str(), 0755), 0);

  struct Case {
    int mask;
    const char* path;
    int dst_type;  // 0: no destination row
  } cases[] = {
      {0x41, "/out/planted", 0},  // a download moved through a folder that links out
      {0x03, "/out/newdir", 0},   // a folder created there
      {0x14, "/out/secret", 1},   // a file deleted there
      {0x1c, "/out/empty", 2},    // a folder removed there
      {0x55, "/out/secret", 1},   // a file replaced there
      {0x65, "/out/secret", 1},   // a file moved aside there
      {0x15, "/link", 1},         // a final link: no chmod, no mtime through it
      {0x14, "/link", 1},        {0x55, "/link", 1},
      {0x03, "/.qvtm/made", 0},  // rows whose paths no peer may name stay off the disk
      {0x03, "/in/../../x", 0},
  };
  int64_t fake_id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mask) + " " + c.path);
    const bool data = (c.mask & SYNC_FILE_DATA) != 0;
    // Size, mtime and mode agree with the outside file, so a step that followed the link would
    // find nothing out of date and go ahead. The source's mode 0777 and later mtime would then
    // show up on that file.
    FileStat destination =
        Row(c.path, c.dst_type == 2 ? 2 : 1, 1, kLocalMtime, "secret", 0644, {2, 1});
    destination.id = static_cast<int32_t>(++fake_id);
    destination.usn = 1;
    const bool deletion = c.mask == 0x14 || c.mask == 0x1c;
    FileStat source =
        Row(c.path, c.mask == 0x03 ? 2 : 1, deletion ? 2 : 1, kRemoteMtime, "stolen", 0777, {1, 2});
    if (data) WriteFile(a_.tmp_root + c.path, "planted", kLocalMtime, 0644);
    std::unique_ptr<SyncFile> file =
        Decide(a_, b_.uuid, c.mask, c.dst_type ? &destination : nullptr, &source);
    OperationList list;
    file->Handle(&list, a_.tmp_root.c_str());
    EXPECT_EQ(Apply(a_, list), 0);
  }
  Disk secret = Look(outside + "/secret");
  EXPECT_EQ(secret.content, "secret");
  EXPECT_EQ(secret.mode, 0644);
  EXPECT_EQ(secret.mtime, kLocalMtime);
  EXPECT_EQ(Look(outside + "/empty").kind, Disk::kDir);
  EXPECT_EQ(Look(outside + "/planted").kind, Disk::kNothing);
  EXPECT_EQ(Look(outside + "/newdir").kind, Disk::kNothing);
  EXPECT_EQ(Look(outside + "/secret.conflict.1").kind, Disk::kNothing);
  EXPECT_EQ(Look(a_.tmp_root + "/made").kind, Disk::kNothing);
  // From the root, /in/../../x resolves to x next to the tree's folder, so that is where a folder
  // would appear.
  EXPECT_EQ(Look(dir_.Sub("x")).kind, Disk::kNothing);
  EXPECT_TRUE(log_.Has(LOG_ERROR, "Refused path (/in/../../x)"));
}

// Starts from a row that matches the file and changes one field at a time, resetting the copy in
// between, so each refusal can be put down to that field.
TEST_F(SyncFileTest, ConsistencyComparesTypeMtimeLengthAndMode) {
  const std::string abs = a_.root + "/c";
  WriteFile(abs, kLocalContent, kLocalMtime, kLocalMode);
  FileStat row = Row("/c", 1, 1, kLocalMtime, kLocalContent, kLocalMode, {1});
  EXPECT_TRUE(SyncFile::IsFileStatConsistent(abs, &row));
  FileStat other = row;
  other.length += 1;
  EXPECT_FALSE(SyncFile::IsFileStatConsistent(abs, &other));
  other = row;
  other.mtime += 1;
  EXPECT_FALSE(SyncFile::IsFileStatConsistent(abs, &other));
  other = row;
  other.attr = 0600;
  EXPECT_FALSE(SyncFile::IsFileStatConsistent(abs, &other));
  other = row;
  other.status = 2;
  EXPECT_FALSE(SyncFile::IsFileStatConsistent(abs, &other));
  // A null row stands for a path that is expected to be empty: inconsistent while the file exists,
  // consistent once nothing is there.
  EXPECT_FALSE(SyncFile::IsFileStatConsistent(abs, nullptr));
  EXPECT_TRUE(SyncFile::IsFileStatConsistent(abs + "-absent", nullptr));
  // At this point the copy still has status 2 from above; a removed row agrees with an absent
  // file, just as a null row does.
  EXPECT_TRUE(SyncFile::IsFileStatConsistent(abs + "-absent", &other));
  EXPECT_FALSE(SyncFile::IsFileStatConsistent(abs + "-absent", &row));
  EXPECT_TRUE(log_.Has(LOG_INFO, "File(" + abs + "-absent) should not be noent but is"));
  FileStat dir = Row("/", 2, 1, 0, "", 0755, {1});
  // The row says mtime 0, which the folder on disk cannot have, so this passes because the time of
  // a folder is not compared.
  EXPECT_TRUE(SyncFile::IsFileStatConsistent(a_.root, &dir));
  EXPECT_FALSE(SyncFile::IsFileStatConsistent(abs, &dir));
}

// Steps that set the source's time and mode on a local file, or move it to a conflict name, look
// at it first: a file written since the decision's row was read keeps its content, time and path,
// and the decision is not applied.
TEST_F(SyncFileTest, StepsOnALocalFileWrittenSinceTheDecisionLeaveIt) {
  struct Case {
    int mask;
    const char* name;
    // When false, a mask that needs a row gets a removed one, and 0x01 gets none at all. In both
    // cases the decision knows of no local file, yet one lies on disk.
    bool destination;  // a normal file row for the path
    bool uuid_greater;
  };
  const Case cases[] = {
      {0x01, "SYNC_FILE_FN_INSERT_META", false, false},
      {0x11, "SYNC_FILE_FR_FN_UPDATE_META", false, false},
      {0x15, "SYNC_FILE_FN_FN_UPDATE_META", true, false},
      {0x25, "SYNC_FILE_FN_FN_CONFLICT_META", true, false},
      {0x65, "SYNC_FILE_FN_FN_CONFLICT_DATA", true, false},
  };
  // Both the time and the length differ from what the rows name: 77 seconds later, and 13 bytes
  // instead of 5.
  const int64_t written_mtime = kLocalMtime + 77000;
  const std::string written = "written since";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree& tree = a_;
    const std::string path = "/w" + std::to_string(&c - cases);
    const bool conflict = (c.mask & SYNC_FILE_CONFLICT) != 0;
    const bool data = (c.mask & SYNC_FILE_DATA) != 0;
    FileStat destination =
        Row(path, 1, c.destination ? 1 : 2, kLocalMtime, c.destination ? kLocalContent : "",
            kLocalMode, conflict ? Slots{2, 1, 0} : Slots{1, 1, 4});
    // Metadata only: the source names the content the destination row names.
    const std::string source_content = data ? kRemoteContent : kLocalContent;
    // For 0x01 and 0x11 no present local row exists to compare with, so the content named by the
    // source is the yardstick. The table test passes for these masks with matching content and a
    // different mtime, so here it is the content that causes the refusal.
    FileStat source = Row(path, 1, 1, kRemoteMtime, source_content, kRemoteMode,
                          conflict ? Slots{1, 2, 5} : Slots{1, 2, 4});
    const bool has_row = (c.mask & (SYNC_FILE_UPDATE | SYNC_FILE_CONFLICT)) != 0;
    if (has_row) {
      ASSERT_NO_FATAL_FAILURE(Store(tree, &destination));
    }
    WriteFile(tree.root + path, written, written_mtime, kLocalMode);
    if (data) WriteFile(tree.tmp_root + path, kRemoteContent, kLocalMtime, 0600);

    std::unique_ptr<SyncFile> file = Decide(tree, c.uuid_greater ? "" : "ffffffff", c.mask,
                                            has_row ? &destination : nullptr, &source);
    ASSERT_NE(file, nullptr);
    OperationList list;
    file->Handle(&list, data ? tree.tmp_root.c_str() : nullptr);
    EXPECT_EQ(Apply(tree, list), 0);

    Disk disk = Look(tree.root + path);
    EXPECT_EQ(disk.content, written);
    EXPECT_EQ(disk.mtime, written_mtime);
    EXPECT_EQ(disk.mode, kLocalMode);
    EXPECT_EQ(Look(tree.root + path + ".conflict.1").kind, Disk::kNothing);
    FileStat row;
    if (has_row) {
      ASSERT_TRUE(Read(tree, path, &row));
      EXPECT_EQ(row.usn, destination.usn);
    } else {
      // For an insert the refusal must also leave the path without a row; otherwise the new
      // content would be recorded as the source's version.
      EXPECT_FALSE(Read(tree, path, &row));
    }
  }
}

}  // namespace
}  // namespace qv
