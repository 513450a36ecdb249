/*
 * Checks that the Config records of a tree's folder and of its mounts read back in their long and
 * short forms, and that DiskId::SameDisk tells disks apart by the right fields. The record tests
 * need the database of ModelTest: they write raw text with PutConfig for the hand-made forms and
 * go through the Save and Load functions for a round trip. The DiskId test needs no database and
 * runs from a table of pairs.
 */
#include "core/store/models/tree_folder_record.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "core/store/content/content_resolver.h"
#include "core/store/content/table_config.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/model_test_env.h"

namespace qv {
namespace {

using TreeFolderRecordTest = test::ModelTest;

// Both record names are built from this uuid, so the tests write to the same two Config rows.
constexpr char kTree[] = "00000000-0000-0000-0000-0000000000aa";

// Replaces any value under the same name, so each case starts from its own text. A failed ASSERT
// leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test as well.
void PutConfig(const std::string& name, const std::string& value) {
  ContentValues values;
  values.Put(TableConfig::COLUMN_NAME, name);
  values.Put(TableConfig::COLUMN_VALUE, value);
  ASSERT_TRUE(GetContentResolver()->InsertEx(TableConfig::URI, values, OP_ON_CONFLICT_REPLACE).ok);
}

// Records written by this version and by earlier ones read back as they were meant; a record that
// is not of either form is taken as none.
TEST_F(TreeFolderRecordTest, RecordsOfTheFolderOfEveryVersionRead) {
  // The initializers follow TreeFolderId: dev, fsid, ino, birth, type, blocks, uuid. DiskId, used
  // in the table further down, has type and blocks before ino and birth. A text may end after ino,
  // after birth or after the uuid. "5:7:9:11:61267" stops inside the last group, as no ':' closes
  // its type, and "ab:more" leaves text behind the uuid.
  struct Case {
    const char* text;
    bool readable;
    TreeFolderId id;
  } cases[] = {
      {"5:7:9", true, {5, 7, 9, 0, 0, 0, ""}},
      {"5:7:9:11", true, {5, 7, 9, 11, 0, 0, ""}},
      {"5:7:9:11:61267:4096:", true, {5, 7, 9, 11, 61267, 4096, ""}},
      {"5:7:9:11:61267:4096:a6a71e04-c354-40f6",
       true,
       {5, 7, 9, 11, 61267, 4096, "a6a71e04-c354-40f6"}},
      {"5:7", false, {}},
      {"5:7:x", false, {}},
      {"5:7:9:11:61267", false, {}},
      {"5:7:9:11:1:2:not a uuid", false, {}},
      {"5:7:9:11:1:2:ab:more", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_NO_FATAL_FAILURE(PutConfig(std::string("tree_folder:") + kTree, c.text));
    TreeFolderId read;
    ASSERT_EQ(LoadTreeFolderId(kTree, &read), c.readable);
    if (c.readable) EXPECT_TRUE(read == c.id);
  }
  // Every field holds another value, so two fields swapped between writing and reading would show.
  TreeFolderId full{1, 2, 3, 4, 5, 6, "0a-1B"};
  ASSERT_TRUE(SaveTreeFolderId(kTree, full));
  TreeFolderId read;
  ASSERT_TRUE(LoadTreeFolderId(kTree, &read));
  EXPECT_TRUE(read == full);
}

// The reader tells the two forms of a line by the leading '+', so both may stand in one record.
TEST_F(TreeFolderRecordTest, RecordsOfTheMountsOfEveryVersionRead) {
  // Any byte a path may hold is kept, a newline and the record's own separators too.
  TreeMount odd;
  odd.dev = 1;
  odd.fsid = 2;
  odd.type = 3;
  odd.blocks = 4;
  odd.ino = 5;
  odd.birth = 6;
  odd.uuid = "ab-cd";
  // The literal is split because a hex escape takes every hex digit that follows: "\xffc" would be
  // one escape too large for a char. The path has 12 bytes, so its line begins
  // "+1:2:3:4:5:6:ab-cd:12:" and the reader takes 12 bytes whatever they are.
  odd.path =
      "/+a:1:\n/b\x7f\xff"
      "c";
  // Fields left at their defaults are written as "+7:0:0:0:0:0::4:/sub"; the empty uuid still
  // needs its ':'.
  TreeMount plain;
  plain.dev = 7;
  plain.path = "/sub";
  ASSERT_TRUE(SaveTreeMounts(kTree, {odd, plain}));
  std::vector<TreeMount> read;
  ASSERT_TRUE(LoadTreeMounts(kTree, &read));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(read[0] == odd);
  EXPECT_TRUE(read[1] == plain);

  // An earlier version's lines, alone and beside this version's.
  ASSERT_NO_FATAL_FAILURE(PutConfig(std::string("tree_mounts:") + kTree,
                                    "5:7:4:/sub\n+1:2:3:4:5:6::2:/x\n1792:0:6:/a\nb/c\n"));
  // The third entry gives a length of 6, which covers "/a\nb/c" with its newline; only the newline
  // after those 6 bytes ends the entry.
  ASSERT_TRUE(LoadTreeMounts(kTree, &read));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].path, "/sub");
  EXPECT_EQ(read[0].dev, 5u);
  EXPECT_EQ(read[0].fsid, 7u);
  EXPECT_EQ(read[0].ino, 0u) << "unknown in an earlier version's record";
  EXPECT_EQ(read[1].path, "/x");
  EXPECT_EQ(read[1].birth, 6u);
  EXPECT_EQ(read[2].path, "/a\nb/c");
  // The first claims 40 bytes where 5 are left. The second has no uuid field, so "3" is taken for
  // the uuid and "/x" fails as the length. The third has a uuid that is not hex digits and dashes.
  for (const char* unreadable : {"5:7:40:/sub\n", "+1:2:3:4:5:6:3:/x\n", "+1:2:3:4:5:6:!:3:/x\n"}) {
    SCOPED_TRACE(unreadable);
    ASSERT_NO_FATAL_FAILURE(PutConfig(std::string("tree_mounts:") + kTree, unreadable));
    EXPECT_FALSE(LoadTreeMounts(kTree, &read));
  }
}

// Whether the disk found is the one recorded: a device number alone never proves it, what tells
// disks apart decides where both sides know it.
TEST(DiskIdTest, SameDiskOnlyByWhatTellsDisksApart) {
  const uint64_t loop0 = makedev(7, 0);
  const uint64_t loop1 = makedev(7, 1);
  const uint64_t anon = makedev(0, 41);
  // SameDisk compares types only for equality, and skips the comparison where one side is 0.
  const uint64_t ext4 = 0x61267;
  const uint64_t xfs = 0x58465342;
  const uint64_t tmpfs = 0x01021994;
  // An xfs gives its device number as its fsid.
  auto xfs_fsid = [](uint64_t dev) { return static_cast<uint64_t>(dev) << 32; };
  // The initializers follow DiskId: dev, fsid, type, blocks, ino, birth, uuid. In the xfs cases
  // the fsid is the device number with its words swapped, which tells nothing, so the uuid or
  // birth has to decide.
  struct Case {
    const char* name;
    DiskId recorded, now;
    bool same;
  } cases[] = {
      {"another ext4 on the same loop device",
       {loop0, 0xd7ac22c5b11623a7, ext4, 14073, 2, 5, ""},
       {loop0, 0x039011ee05778c7e, ext4, 14073, 2, 5, ""},
       false},
      {"the ext4 back on another loop device",
       {loop0, 0xd7ac22c5b11623a7, ext4, 14073, 2, 5, ""},
       {loop1, 0xd7ac22c5b11623a7, ext4, 14073, 2, 5, ""},
       true},
      {"another xfs on the same loop device, told by its UUID",
       {loop0, xfs_fsid(0x700), xfs, 60416, 128, 0, "a6a7"},
       {loop0, xfs_fsid(0x700), xfs, 60416, 128, 0, "b5b5"},
       false},
      {"the xfs back on another loop device",
       {loop0, xfs_fsid(0x700), xfs, 60416, 128, 9, "a6a7"},
       {loop1, xfs_fsid(0x701), xfs, 60416, 128, 9, "a6a7"},
       true},
      {"another xfs, no UUID known, told by its root's birth",
       {loop0, xfs_fsid(0x700), xfs, 60416, 128, 9, ""},
       {loop0, xfs_fsid(0x700), xfs, 60416, 128, 8, ""},
       false},
      {"a new tmpfs on the last one's number",
       {anon, 0x274d3fce4b9394cc, tmpfs, 256, 1, 7, ""},
       {anon, 0x8125b06c1842d6b5, tmpfs, 256, 1, 7, ""},
       false},
      {"another folder of the same disk bound there",
       {loop0, 0xd7ac22c5b11623a7, ext4, 9, 12, 5, ""},
       {loop0, 0xd7ac22c5b11623a7, ext4, 9, 13, 6, ""},
       false},
      {"a telling fsid on one side only",
       {loop0, 0xd7ac22c5b11623a7, 0, 0, 0, 0, ""},
       {loop0, 0, tmpfs, 256, 1, 0, ""},
       false},
      {"nothing that tells: the same number, type and size",
       {anon, 0, tmpfs, 256, 1, 0, ""},
       {anon, 0, tmpfs, 256, 1, 0, ""},
       true},
      {"nothing that tells: another size",
       {anon, 0, tmpfs, 256, 1, 0, ""},
       {anon, 0, tmpfs, 512, 1, 0, ""},
       false},
      {"nothing that tells: another number",
       {anon, 0, tmpfs, 256, 1, 0, ""},
       {makedev(0, 42), 0, tmpfs, 256, 1, 0, ""},
       false},
      {"an earlier version's record, its telling fsid found on another number",
       {loop0, 0xd7ac22c5b11623a7, 0, 0, 0, 0, ""},
       {loop1, 0xd7ac22c5b11623a7, ext4, 14073, 2, 5, ""},
       true},
      {"an earlier version's record without a telling fsid, the same number",
       {loop0, xfs_fsid(0x700), 0, 0, 0, 0, ""},
       {loop0, xfs_fsid(0x700), xfs, 60416, 128, 9, "a6"},
       true},
  };
  auto Tells = [](uint64_t dev, uint64_t fsid) {
    DiskId id;
    id.dev = dev;
    id.fsid = fsid;
    return id.FsidTells();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked both ways round, since the answer must not depend on which side is the record: a
    // telling fsid may be known on one side only.
    EXPECT_EQ(c.recorded.SameDisk(c.now), c.same);
    EXPECT_EQ(c.now.SameDisk(c.recorded), c.same);
  }
  // makedev(7, 0) is 0x700: an fsid equal to it, as it stands or with its 32-bit words swapped, is
  // only the device number again, and 0 means no fsid.
  EXPECT_FALSE(Tells(loop0, xfs_fsid(0x700)));
  EXPECT_FALSE(Tells(loop0, 0x700));
  EXPECT_FALSE(Tells(anon, 0));
  EXPECT_TRUE(Tells(loop0, 0xd7ac22c5b11623a7));
}

}  // namespace
}  // namespace qv
