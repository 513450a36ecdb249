#include "core/syncbase/file_stat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/os_file.h"
#include "core/store/sync_store_fixture.h"
#include "kernel.pb.h"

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
    Selection where("%s = ?", TableFile::COLUMN_PATH);
    where.Put(path);
    auto cursor =
        GetContentResolver()->sQuery(uri_,
                                     with_clock ? FileStat::file_projs_with_remote_vclock
                                                : FileStat::file_projs_without_remote_vclock,
                                     with_clock ? FileStat::file_projs_with_remote_vclock_len
                                                : FileStat::file_projs_without_remote_vclock_len,
                                     &where, nullptr);
    EXPECT_TRUE(cursor->MoveToNext());
    return cursor;
  }

  Uri uri_ = TableFile::GenUri("");
};

TEST_F(FileStatTest, CursorFormsReadEveryColumnAndTheStoredVector) {
  const std::string blob = VectorClock(Slots{0, 1, 7}).RemoteBlob();
  AddRow("/a b/ü", 3, &blob);
  AddRow("/null", 4, nullptr);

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

  EXPECT_EQ(FileStat(Read("/a b/ü", true).get(), true).vclock.slots(), (Slots{3, 1, 7}));
  FileStat remapped(Read("/a b/ü", true).get(), true, {2, 0, 1}, 3);
  EXPECT_EQ(remapped.vclock.slots(), (Slots{1, 7, 3}));
  EXPECT_EQ(remapped.local_vclock, 3);
  EXPECT_EQ(FileStat(Read("/null", true).get(), true).vclock.slots(), (Slots{4}));
}

TEST_F(FileStatTest, ScannedEntries) {
  OsFileStat file;
  file.type = OS_FILE_TYPE_FILE;
  file.path = "/root/1/dir/f.txt";
  file.mtime = 1234;
  file.length = 56;
  file.unix_attr = 0600;
  OsFileStat dir = file;
  dir.type = OS_FILE_TYPE_DIR;
  dir.path = "/root/1/dir";
  dir.unix_attr = 0755;

  struct Case {
    OsFileStat stat;
    std::string root, path;
    int32_t android_attr, win_attr;
  } cases[] = {
      {file, "/root/1", "/dir/f.txt", 0644, 0},
      {dir, "/root/1", "/dir", 0775, 0x10},
      {dir, "", "/root/1/dir", 0775, 0x10},  // a tree at "/" has an empty prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat.path);
    FileStat s(c.stat, c.root);
    EXPECT_EQ(s.id, -1);
    EXPECT_EQ(s.usn, -1);
    EXPECT_EQ(s.status, TableFile::STATUS_NORMAL);
    EXPECT_EQ(s.type, c.stat.type);
    EXPECT_EQ(s.mtime, 1234);
    EXPECT_EQ(s.length, 56);
    EXPECT_EQ(s.attr, c.stat.unix_attr);
    EXPECT_EQ(s.unix_attr, c.stat.unix_attr);
    EXPECT_EQ(s.android_attr, c.android_attr);
    EXPECT_EQ(s.win_attr, c.win_attr);
    EXPECT_TRUE(s.sha1.empty());
    EXPECT_TRUE(s.vclock.empty());
    EXPECT_EQ(s.local_vclock, 1);
    EXPECT_EQ(s.path, c.path);
  }
}

TEST(FileStatWireTest, RowsTravelAndComeBackRemapped) {
  FileStat row;
  row.type = 2;
  row.status = TableFile::STATUS_REMOVE;
  row.mtime = 9;
  row.length = 0;
  row.usn = 41;
  row.sha1 = "";
  row.unix_attr = row.attr = 0755;
  row.android_attr = 0775;
  row.win_attr = 0x10;
  row.vclock = VectorClock(Slots{5, 0, 2});
  row.path = "/d";

  MsgStat wire;
  row.ToMsgStat(&wire);
  ASSERT_TRUE(wire.IsInitialized());
  EXPECT_EQ(wire.type(), FT_DIR);
  EXPECT_EQ(wire.status(), FS_REMOVE);
  EXPECT_EQ(std::vector<int32_t>(wire.vclock().begin(), wire.vclock().end()), (Slots{5, 0, 2}));

  // The receiver's layout puts the sender's slots 0, 1, 2 at 1, 2, 0.
  FileStat back;
  ASSERT_EQ(FileStat::FromPeer(wire, {1, 2, 0}, 3, &back), ERR_OK);
  EXPECT_EQ(back.id, -1);
  EXPECT_EQ(back.type, 2);
  EXPECT_EQ(back.status, TableFile::STATUS_REMOVE);
  EXPECT_EQ(back.usn, 41);
  EXPECT_EQ(back.attr, 0755);
  EXPECT_EQ(back.vclock.slots(), (Slots{2, 5, 0}));
  EXPECT_EQ(back.local_vclock, 2);
  EXPECT_EQ(back.path, "/d");

  wire.set_type(FT_REG);
  wire.set_status(FS_NORMAL);
  FileStat unchecked(wire, {0, 1, 2}, 3);
  EXPECT_EQ(unchecked.type, 1);
  EXPECT_EQ(unchecked.status, TableFile::STATUS_NORMAL);
}

TEST(FileStatWireTest, PeerRowsThatNoHonestPeerSendsAreRefused) {
  struct Case {
    const char* name;
    std::string path;
    Slots vclock;
    std::vector<int32_t> map;
    err_t expected;
  } cases[] = {
      {"climbing path", "/../x", {1}, {0}, ERR_INVALID_PATH},
      {"temporary folder", "/.qvtm/x", {1}, {0}, ERR_INVALID_PATH},
      {"relative path", "x", {1}, {0}, ERR_INVALID_PATH},
      {"counters outnumber uuids", "/x", {1, 2}, {0}, ERR_INVALID_MSG},
      {"map outside the slots", "/x", {1}, {3}, ERR_INVALID_MSG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgStat wire;
    FileStat row;
    row.path = c.path;
    row.vclock = VectorClock(c.vclock);
    row.ToMsgStat(&wire);
    FileStat out;
    out.path = "untouched";
    EXPECT_EQ(FileStat::FromPeer(wire, c.map, 2, &out), c.expected);
    EXPECT_EQ(out.path, "untouched");
  }
}

}  // namespace
}  // namespace qv
