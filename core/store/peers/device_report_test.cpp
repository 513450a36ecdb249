/*
 * Fills the database with devices, syncs, trees, shares and sync modes, runs the report builders
 * and compares the messages with what each kind of peer should hear. The fixture provides this
 * device, one device of the same account and one of another account. Rows that must stay out are
 * inserted beside those that must go out, so a missing filter shows up as an extra entry. Uuids
 * are derived from small numbers, which lets an expectation name the exact row it is about.
 */
#include "core/store/peers/device_report.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>

#include "core/foundation/account/config.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/model_test_env.h"

namespace qv {
namespace {

using test::ModelTest;
using test::Uuid;

// Row ids. Trees and syncs inserted with 0 count as this device's own; SetUp adds device rows for
// the other two.
constexpr int kMe = 0;
constexpr int kMine = 5;
constexpr int kStranger = 6;

// The values point into the report, which must outlive the map and stay unchanged. Two syncs with
// one uuid would collapse into the later one. Looking up an absent uuid with [] inserts a null
// pointer, so tests check count first.
std::map<std::string, const MsgSync*> ByUuid(const MsgDevice& report) {
  std::map<std::string, const MsgSync*> syncs;
  for (const MsgSync& sync : report.syncs()) syncs[sync.uuid()] = &sync;
  return syncs;
}

class DeviceReportTest : public ModelTest {
 protected:
  void SetUp() override {
    // The base fixture goes first; the identity and the device rows are then put on top of it.
    ModelTest::SetUp();
    Config::set_device_uuid(Uuid(1000));
    Config::set_device_name("me");
    // The last argument separates the two devices: true for the one in this account, false for the
    // stranger.
    InsertDevice(kMine, Uuid(kMine), "mine", true, true);
    InsertDevice(kStranger, Uuid(kStranger), "stranger", true, false);
  }
};

TEST_F(DeviceReportTest, IdentityIsThisDeviceOnThisPlatform) {
  MsgDevice report;
  SetDeviceMetaInMsgDevice(&report);
  EXPECT_EQ(Uuid(1000), report.uuid());
  EXPECT_EQ("me", report.name());
  // A fixed value, so this expectation holds only in a Linux build, while the ports and version
  // are compared with whatever Config holds.
  EXPECT_EQ(DT_LINUX, report.type());
  EXPECT_EQ(Config::route_port(), report.route_port());
  EXPECT_EQ(Config::data_port(), report.data_port());
  EXPECT_EQ(Config::version(), report.version());
  // True only when all required fields are set, which shows that the identity alone makes a
  // message fit to send.
  EXPECT_TRUE(report.IsInitialized());
  SetBackupRootInMsgDevice(kMine, &report);
  EXPECT_FALSE(report.has_backup_root());
}

// What this account's devices hear: syncs with a known creator, those of another account as
// removed, nothing suspended or disconnected, and this device's trees whatever their status.
TEST_F(DeviceReportTest, ReportForThisAccountsDevices) {
  struct Case {
    const char* name;
    int creator;
    int perm;
    int status;
    bool sent;
    // Checked only for cases that are sent.
    bool is_normal;
    bool folder = true;  // this device keeps a tree in it (normal or removed, by position)
  };
  const Case cases[] = {
      {"created here", kMe, TableSync::PERM_RDWR, TableSync::STATUS_NORMAL, true, true},
      {"created here, removed", kMe, TableSync::PERM_RDWR, TableSync::STATUS_REMOVE, true, false},
      {"another account's", kStranger, TableSync::PERM_RDONLY, TableSync::STATUS_NORMAL, true,
       false},
      {"creator row missing", 77, TableSync::PERM_RDWR, TableSync::STATUS_NORMAL, false, false},
      {"suspended", kMine, TableSync::PERM_TOKEN_DIFF, TableSync::STATUS_NORMAL, false, false},
      {"disconnected", kStranger, TableSync::PERM_DISCONNECT, TableSync::STATUS_NORMAL, false,
       false},
      // What a stranger offered and this device never took up is not this device's to report:
      // 64 such offers would name more devices than a report may carry.
      {"another account's offer never taken up", kStranger, TableSync::PERM_RDWR,
       TableSync::STATUS_NORMAL, false, false, false},
  };
  // The position gives each case its own uuids: case 2 uses 12 for the sync, 102 for the local
  // tree and 202 for the remote one.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    int id = InsertSync(Uuid(10 + i), TableSync::TYPE_NORMAL, c.status, c.creator, c.perm);
    // The untaken offer gets no local tree but still gets the remote one below, so a peer's tree
    // alone must not make it count as taken up.
    if (c.folder) {
      InsertTreeRow(Uuid(100 + i), id, kMe, "/local" + std::to_string(i),
                    i % 2 == 0 ? TableTree::STATUS_NORMAL : TableTree::STATUS_REMOVE);
    }
    // A peer's tree in every sync. It must not reach the report, which the tree count of 1 further
    // down confirms.
    InsertTreeRow(Uuid(200 + i), id, kMine, "/remote");
  }
  // Backups belong to AddBackupInMsgDevice, so this one must be absent although it is normal and
  // created here.
  InsertSync(Uuid(99), TableSync::TYPE_BACKUP, TableSync::STATUS_NORMAL, kMe, TableSync::PERM_RDWR);

  MsgDevice report;
  SetMsgDeviceForMyDevice(&report);
  ASSERT_TRUE(report.IsInitialized());
  std::map<std::string, const MsgSync*> syncs = ByUuid(report);
  EXPECT_EQ(0u, syncs.count(Uuid(99)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.sent ? 1u : 0u, syncs.count(Uuid(10 + i)));
    // Without this, the lookup below would insert a null pointer for an absent sync and
    // dereference it.
    if (!c.sent) continue;
    const MsgSync& sync = *syncs[Uuid(10 + i)];
    EXPECT_EQ(c.is_normal, sync.is_normal());
    EXPECT_EQ(Sync::PermToMsgPerm(c.perm), sync.perm());
    ASSERT_TRUE(sync.has_creator());
    // This device's creator entry carries the uuid set in Config, 1000, and not one made from its
    // row id 0.
    EXPECT_EQ(c.creator == kMe ? Uuid(1000) : Uuid(c.creator), sync.creator().uuid());
    ASSERT_EQ(1, sync.trees_size());  // this device's tree only
    EXPECT_EQ(Uuid(100 + i), sync.trees(0).uuid());
    EXPECT_EQ(i % 2 == 0, sync.trees(0).is_normal());
  }
}

// The source side of a backup created here: a removed source goes out as removed with no modes;
// a normal one stays out and carries the modes of the destination's normal trees.
TEST_F(DeviceReportTest, BackupCreatedHere) {
  for (bool source_removed : {false, true}) {
    SCOPED_TRACE(source_removed);
    // Both passes share one database, so the second shifts its uuids by 50: sync 10 becomes 60 and
    // trees 20 to 22 become 70 to 72.
    const int base = source_removed ? 50 : 0;
    int backup = InsertSync(Uuid(10 + base), TableSync::TYPE_BACKUP, TableSync::STATUS_NORMAL, kMe,
                            TableSync::PERM_RDWR);
    int src = InsertTreeRow(Uuid(20 + base), backup, kMe, "/src",
                            source_removed ? TableTree::STATUS_REMOVE : TableTree::STATUS_NORMAL,
                            TableTree::BACKUP_SRC);
    int dst = InsertTreeRow(Uuid(21 + base), backup, kMine, "/dst", TableTree::STATUS_NORMAL,
                            TableTree::BACKUP_DST);
    InsertTreeRow(Uuid(22 + base), backup, kMine, "/gone", TableTree::STATUS_REMOVE,
                  TableTree::BACKUP_DST);
    // Set in both passes, so the missing mode in the second can only come from the source being
    // removed.
    ASSERT_EQ(ERR_OK, SetSyncMode(src, dst, SYNC_MODE_TIMER, 3600));

    MsgSync sync;
    ASSERT_EQ(ERR_OK, SetTreesAndSyncModeInMsgSyncBackupSrc(backup, kMine, &sync));
    std::map<std::string, bool> trees;
    for (const MsgTree& tree : sync.trees()) trees[tree.uuid()] = tree.is_normal();
    // The removed destination is listed either way. The normal destination appears only through
    // its mode, and a normal source not at all.
    std::map<std::string, bool> expected = {{Uuid(22 + base), false}};
    if (source_removed) expected[Uuid(20 + base)] = false;
    EXPECT_EQ(expected, trees);
    if (source_removed) {
      EXPECT_EQ(0, sync.sync_mode_size());
    } else {
      ASSERT_EQ(1, sync.sync_mode_size());
      EXPECT_EQ(Uuid(21 + base), sync.sync_mode(0).uuid());
      EXPECT_EQ(SM_TIMER, sync.sync_mode(0).mode());
      EXPECT_EQ(3600, sync.sync_mode(0).sync_time());
    }
  }
  MsgSync none;
  // A backup without any tree, for the early return that must leave the message untouched.
  int empty = InsertSync(Uuid(90), TableSync::TYPE_BACKUP, TableSync::STATUS_NORMAL, kMe,
                         TableSync::PERM_RDWR);
  EXPECT_EQ(ERR_TREE_NOENT, SetTreesAndSyncModeInMsgSyncBackupSrc(empty, kMine, &none));
  EXPECT_EQ(0, none.trees_size());
}

TEST_F(DeviceReportTest, BackupCreatedElsewhereListsOnlyRemovedLocalTrees) {
  int backup = InsertSync(Uuid(10), TableSync::TYPE_BACKUP, TableSync::STATUS_NORMAL, kMine,
                          TableSync::PERM_RDWR);
  // The source tree sits on the other device, so it must not be listed as one of this device's.
  InsertTreeRow(Uuid(20), backup, kMine, "/src", TableTree::STATUS_NORMAL, TableTree::BACKUP_SRC);
  InsertTreeRow(Uuid(21), backup, kMe, "/dst", TableTree::STATUS_NORMAL, TableTree::BACKUP_DST);
  InsertTreeRow(Uuid(22), backup, kMe, "/old", TableTree::STATUS_REMOVE, TableTree::BACKUP_DST);
  MsgDevice report;
  SetDeviceMetaInMsgDevice(&report);
  // The creator is not this device, so the destination branch runs and the device id passed here
  // has no effect.
  AddBackupInMsgDevice(&report, kMine);
  ASSERT_TRUE(report.IsInitialized());
  ASSERT_EQ(1, report.syncs_size());
  const MsgSync& sync = report.syncs(0);
  EXPECT_EQ(ST_BACKUP, sync.type());
  // The sync itself is normal; only the tree in it is marked as removed.
  EXPECT_TRUE(sync.is_normal());
  ASSERT_EQ(1, sync.trees_size());
  EXPECT_EQ(Uuid(22), sync.trees(0).uuid());
  EXPECT_FALSE(sync.trees(0).is_normal());
}

// What a device of another account hears: the syncs it has a share of (with that share's
// permission, removed ones left out) and the syncs it created, even when removed here.
TEST_F(DeviceReportTest, ReportForAnotherAccount) {
  int shared = InsertSync(Uuid(10), TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL, kMe,
                          TableSync::PERM_RDWR);
  InsertTreeRow(Uuid(20), shared, kMe, "/shared");
  // Deliberately different from the sync's own PERM_RDWR, so the SP_RDONLY expected below can only
  // come from the share row.
  ASSERT_EQ(ERR_OK, SetShareSyncPerm(kStranger, shared, TableSync::PERM_RDONLY));
  int removed = InsertSync(Uuid(11), TableSync::TYPE_SHARED, TableSync::STATUS_REMOVE, kMe,
                           TableSync::PERM_RDWR);
  // The share exists, so only the removed status of the sync can keep it out.
  ASSERT_EQ(ERR_OK, SetShareSyncPerm(kStranger, removed, TableSync::PERM_RDWR));
  // Also removed, but created by the peer, so it must be sent and marked as not normal.
  int theirs = InsertSync(Uuid(12), TableSync::TYPE_SHARED, TableSync::STATUS_REMOVE, kStranger,
                          TableSync::PERM_WRONLY);
  InsertTreeRow(Uuid(21), theirs, kMe, "/theirs");
  // Neither shared with the stranger nor created by it. The total of 2 below proves that it and
  // the removed share stayed out.
  InsertSync(Uuid(13), TableSync::TYPE_NORMAL, TableSync::STATUS_NORMAL, kMe, TableSync::PERM_RDWR);

  MsgDevice report;
  SetDeviceMetaInMsgDevice(&report);
  AddShareSyncInMsgDevice(&report, kStranger);
  ASSERT_TRUE(report.IsInitialized());
  std::map<std::string, const MsgSync*> syncs = ByUuid(report);
  ASSERT_EQ(2u, syncs.size());
  ASSERT_EQ(1u, syncs.count(Uuid(10)));
  EXPECT_EQ(SP_RDONLY, syncs[Uuid(10)]->perm());
  EXPECT_EQ(Uuid(1000), syncs[Uuid(10)]->creator().uuid());
  ASSERT_EQ(1, syncs[Uuid(10)]->trees_size());
  ASSERT_EQ(1u, syncs.count(Uuid(12)));
  EXPECT_FALSE(syncs[Uuid(12)]->is_normal());
  EXPECT_EQ(SP_WRONLY, syncs[Uuid(12)]->perm());
  EXPECT_FALSE(syncs[Uuid(12)]->has_creator());
}

}  // namespace
}  // namespace qv
