/*
 * Checks how a FileStat is built from a scanned entry and how a row survives the trip into a
 * MsgStat and back. The scan test derives rows from OsFileStat values and a root prefix. The wire
 * tests fill a row, write it out with ToMsgStat and hand the message to FromPeer, which either
 * yields a row with its version vector remapped or returns an error and leaves the output alone.
 */
#include "core/syncbase/file_stat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/os/os_file.h"
#include "kernel.pb.h"

namespace qv {
namespace {

using Slots = std::vector<int32_t>;

// Values of the File table's status column.
constexpr int32_t kNormal = 1;
constexpr int32_t kRemoved = 2;

TEST(FileStatScanTest, ScannedEntries) {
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
    // With root "/root/1" the path "/root/1/dir/f.txt" becomes "/dir/f.txt"; with an empty root
    // nothing is cut.
    FileStat s(c.stat, c.root);
    EXPECT_EQ(s.id, -1);
    EXPECT_EQ(s.usn, -1);
    EXPECT_EQ(s.status, kNormal);
    EXPECT_EQ(s.type, c.stat.type);
    EXPECT_EQ(s.mtime, 1234);
    EXPECT_EQ(s.length, 56);
    EXPECT_EQ(s.attr, c.stat.unix_attr);
    EXPECT_EQ(s.unix_attr, c.stat.unix_attr);
    EXPECT_EQ(s.android_attr, c.android_attr);
    EXPECT_EQ(s.win_attr, c.win_attr);
    EXPECT_TRUE(s.sha1.empty());
    EXPECT_TRUE(s.vclock.empty());
    // The counter is expected to be 1 even though the vector is empty, so on a scanned row
    // local_vclock does not mirror vclock.
    EXPECT_EQ(s.local_vclock, 1);
    EXPECT_EQ(s.path, c.path);
  }
}

TEST(FileStatWireTest, RowsTravelAndComeBackRemapped) {
  FileStat row;
  row.type = 2;
  row.status = kRemoved;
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
  // IsInitialized is false while a required protobuf field is unset, so this catches a field that
  // ToMsgStat leaves out.
  ASSERT_TRUE(wire.IsInitialized());
  EXPECT_EQ(wire.type(), FT_DIR);
  EXPECT_EQ(wire.status(), FS_REMOVE);
  EXPECT_EQ(std::vector<int32_t>(wire.vclock().begin(), wire.vclock().end()), (Slots{5, 0, 2}));

  // The receiver's layout puts the sender's slots 0, 1, 2 at 1, 2, 0.
  FileStat back;
  ASSERT_EQ(FileStat::FromPeer(wire, {1, 2, 0}, 3, &back), ERR_OK);
  EXPECT_EQ(back.id, -1);
  EXPECT_EQ(back.type, 2);
  EXPECT_EQ(back.status, kRemoved);
  EXPECT_EQ(back.usn, 41);
  EXPECT_EQ(back.attr, 0755);
  // The counter in sender slot i lands in slot map[i]: 5 moves to slot 1, 0 to slot 2 and 2 to
  // slot 0. Slot 0 then supplies local_vclock, hence 2.
  EXPECT_EQ(back.vclock.slots(), (Slots{2, 5, 0}));
  EXPECT_EQ(back.local_vclock, 2);
  EXPECT_EQ(back.path, "/d");

  // Set-id and sticky bits from a peer are dropped: only permission bits reach the disk.
  wire.set_unix_attr(07755);
  ASSERT_EQ(FileStat::FromPeer(wire, {1, 2, 0}, 3, &back), ERR_OK);
  EXPECT_EQ(back.unix_attr, 0755);
  EXPECT_EQ(back.attr, 0755);

  wire.set_type(FT_REG);
  wire.set_status(FS_NORMAL);
  // Built through the constructor directly, with an identity map, to cover the regular-file and
  // normal values that the directory row above does not.
  FileStat unchecked(wire, {0, 1, 2}, 3);
  EXPECT_EQ(unchecked.type, 1);
  EXPECT_EQ(unchecked.status, kNormal);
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
    // A marker value: if it survives the call, the refused row was not partly written to the
    // output.
    out.path = "untouched";
    // With n = 2 the valid slots are 0 and 1, so a map entry of 3 is out of range.
    EXPECT_EQ(FileStat::FromPeer(wire, c.map, 2, &out), c.expected);
    EXPECT_EQ(out.path, "untouched");
  }
}

}  // namespace
}  // namespace qv
