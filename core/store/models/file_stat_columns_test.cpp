/*
 * Writes File rows through the content resolver and reads them back through the cursor
 * constructors of FileStat, checking the plain fields and the version vector. Each row goes in
 * with AddRow and comes back with Read, whose flag picks the projection and must agree with the
 * constructor used on the cursor.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/syncbase/file_stat.h"
#include "tests/support/store/sync_store_fixture.h"

namespace qv {
namespace {

using Slots = std::vector<int32_t>;

class FileStatTest : public test::SyncStoreFixture {
 protected:
  void SetUp() override {
    SyncStoreFixture::SetUp();
    AddTree({1, 1, 0});
    uri_ = TableFile::GenUri(TreeUuid(1));
  }

  // A File row; a null blob leaves remote_vclock NULL.
  void AddRow(const std::string& path, int32_t local_vclock, const std::string* blob) {
    // The three attribute values differ, so reading one column in place of another shows up. The
    // length of 5000000000 and the mtime exceed 32 bits, so a narrowed read would fail as well.
    ContentValues v;
    v.Put(TableFile::COLUMN_TYPE, int32_t{1});
    v.Put(TableFile::COLUMN_STATUS, int32_t{2});
    v.Put(TableFile::COLUMN_MTIME, int64_t{1700000000123});
    v.Put(TableFile::COLUMN_LENGTH, int64_t{5000000000});
    v.Put(TableFile::COLUMN_USN, int64_t{77});
    v.Put(TableFile::COLUMN_SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    v.Put(TableFile::COLUMN_UNIX_ATTR, int32_t{0640});
    v.Put(TableFile::COLUMN_ANDROID_ATTR, int32_t{0644});
    v.Put(TableFile::COLUMN_WIN_ATTR, int32_t{0x20});
    v.Put(TableFile::COLUMN_LOCAL_VCLOCK, local_vclock);
    if (blob != nullptr) {
      v.Put(TableFile::COLUMN_REMOTE_VCLOCK, blob->data(), static_cast<int32_t>(blob->size()));
    }
    v.Put(TableFile::COLUMN_PATH, path);
    ASSERT_GT(GetContentResolver()->Insert(uri_, v, OP_ON_CONFLICT_NONE), 0);
  }

  std::unique_ptr<ICursor2> Read(const std::string& path, bool with_clock) {
    // The path is bound as an argument, so its space and non-ASCII letter need no quoting.
    Selection where("%s = ?", TableFile::COLUMN_PATH);
    where.Put(path);
    auto cursor =
        GetContentResolver()->sQuery(uri_,
                                     with_clock ? FileStat::file_projs_with_remote_vclock
                                                : FileStat::file_projs_without_remote_vclock,
                                     with_clock ? FileStat::file_projs_with_remote_vclock_len
                                                : FileStat::file_projs_without_remote_vclock_len,
                                     &where, nullptr);
    // Leaves the cursor on the row, as FileStat reads columns without moving. ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_TRUE(cursor->MoveToNext());
    return cursor;
  }

  Uri uri_ = TableFile::GenUri("");
};

TEST_F(FileStatTest, CursorFormsReadEveryColumnAndTheStoredVector) {
  const std::string blob = VectorClock(Slots{0, 1, 7}).RemoteBlob();
  AddRow("/a b/ü", 3, &blob);
  AddRow("/null", 4, nullptr);

  // The temporary cursor lives until the end of this statement, long enough for the constructor to
  // read it.
  FileStat plain(Read("/a b/ü", false).get());
  EXPECT_GT(plain.id, 0);
  EXPECT_EQ(plain.path, "/a b/ü");
  EXPECT_EQ(plain.type, 1);
  EXPECT_EQ(plain.status, TableFile::STATUS_REMOVE);
  EXPECT_EQ(plain.mtime, 1700000000123);
  EXPECT_EQ(plain.length, 5000000000);
  EXPECT_EQ(plain.usn, 77);
  EXPECT_EQ(plain.sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(plain.unix_attr, 0640);
  EXPECT_EQ(plain.attr, 0640);
  EXPECT_EQ(plain.android_attr, 0644);
  EXPECT_EQ(plain.win_attr, 0x20);
  EXPECT_EQ(plain.local_vclock, 3);
  EXPECT_TRUE(plain.vclock.empty());

  // Slot 0 of the blob was 0 and comes back as 3, the row's local_vclock.
  EXPECT_EQ(FileStat(Read("/a b/ü", true).get(), true).vclock.slots(), (Slots{3, 1, 7}));
  // Old slot 0 moves to 2, slot 1 to 0 and slot 2 to 1, so 3, 1, 7 turns into 1, 7, 3.
  FileStat remapped(Read("/a b/ü", true).get(), true, {2, 0, 1}, 3);
  EXPECT_EQ(remapped.vclock.slots(), (Slots{1, 7, 3}));
  EXPECT_EQ(remapped.local_vclock, 3);
  // With a NULL blob the vector holds the local slot alone.
  EXPECT_EQ(FileStat(Read("/null", true).get(), true).vclock.slots(), (Slots{4}));
}

}  // namespace
}  // namespace qv
