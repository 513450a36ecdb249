/*
 * Checks how syncs are stored, translated and reported. The SyncCodesTest cases need no database:
 * they compare stored codes with their message and info forms, including the fallbacks for unknown
 * values. The ModelTest cases put rows for devices, syncs, trees and shares into the database, run
 * one model operation, and load the result again through lookups such as GetByIdWhereStatusNormal,
 * so they see what was written and not what an object remembers. Throughout, device id 0 stands
 * for this device, and removed syncs and trees keep their rows under a removed status.
 */
#include "core/store/models/sync.h"

#include <gtest/gtest.h>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/api_records.h"
#include "core/store/models/tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_test_env.h"

namespace qv {
namespace {

using test::ModelTest;
using test::Uuid;

// The two info forms number the last permissions differently: a creator's deletion is 5 for a sync
// but 4 for a share, and a changed token is 4 for a sync but 5 for a share. The message form has
// no value for a changed token and sends it as SP_DISCONNECT, so that state is lost on the way.
TEST(SyncCodesTest, PermissionInItsFourForms) {
  struct Case {
    int32_t stored;
    MsgSyncPerm to_msg;
    int32_t sync_info;
    int32_t share_info;
  } const cases[] = {
      {TableSync::PERM_RDONLY, SP_RDONLY, 1, 1},
      {TableSync::PERM_WRONLY, SP_WRONLY, 2, 2},
      {TableSync::PERM_RDWR, SP_RDWR, 3, 3},
      {TableSync::PERM_CREATOR_DELETE, SP_CREATOR_DELETE, 5, 4},
      {TableSync::PERM_TOKEN_DIFF, SP_DISCONNECT, 4, 5},
      {TableSync::PERM_DISCONNECT, SP_DISCONNECT, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(c.to_msg, Sync::PermToMsgPerm(c.stored));
    EXPECT_EQ(c.sync_info, Sync::PermToSyncInfoPerm(c.stored));
    EXPECT_EQ(c.share_info, Sync::PermToShareSyncInfoPerm(c.stored));
    // A code with a wire form keeps it, whatever stands for unknown codes.
    EXPECT_EQ(c.to_msg, Sync::PermToMsgPerm(c.stored, SP_CREATOR_DELETE));
  }

  // Codes without a wire form: a sync's own permission reads as disconnected, a share permission
  // as the creator's deletion.
  for (int32_t stored : {-1, 0, 7}) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(SP_DISCONNECT, Sync::PermToMsgPerm(stored));
    EXPECT_EQ(SP_CREATOR_DELETE, Sync::PermToMsgPerm(stored, SP_CREATOR_DELETE));
  }

  // The way back is not an exact inverse. SP_DISCONNECT becomes PERM_DISCONNECT even if it was
  // sent for PERM_TOKEN_DIFF, and the unknown values 0 and 6 become PERM_CREATOR_DELETE, whereas
  // an unknown stored code goes out as SP_DISCONNECT by default.
  struct FromMsg {
    int msg;
    int32_t stored;
  } const from_msg[] = {
      {SP_RDONLY, TableSync::PERM_RDONLY},
      {SP_WRONLY, TableSync::PERM_WRONLY},
      {SP_RDWR, TableSync::PERM_RDWR},
      {SP_DISCONNECT, TableSync::PERM_DISCONNECT},
      {SP_CREATOR_DELETE, TableSync::PERM_CREATOR_DELETE},
      {0, TableSync::PERM_CREATOR_DELETE},
      {6, TableSync::PERM_CREATOR_DELETE},
  };
  for (const FromMsg& c : from_msg) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(c.stored, Sync::MsgPermToPerm(c.msg));
  }
}

TEST(SyncCodesTest, KindAndMode) {
  struct Kind {
    int32_t stored;
    MsgSyncType msg;
  } const kinds[] = {{TableSync::TYPE_NORMAL, ST_NORMAL},
                     {TableSync::TYPE_BACKUP, ST_BACKUP},
                     {TableSync::TYPE_SHARED, ST_SHARED}};
  for (const Kind& c : kinds) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(c.msg, Sync::TypeToMsgType(c.stored));
    EXPECT_EQ(c.stored, Sync::MsgTypeToType(c.msg));
  }
  // The fallbacks differ by direction: an unknown stored type goes out as shared, an unknown
  // message type comes in as normal. A value such as 9 therefore does not survive a round trip.
  EXPECT_EQ(ST_SHARED, Sync::TypeToMsgType(9));
  EXPECT_EQ(TableSync::TYPE_NORMAL, Sync::MsgTypeToType(9));

  struct Mode {
    int32_t stored;
    MsgSyncMode msg;
  } const modes[] = {
      {SYNC_MODE_AUTO, SM_AUTO}, {SYNC_MODE_MANUAL, SM_MANUAL}, {SYNC_MODE_TIMER, SM_TIMER}};
  for (const Mode& c : modes) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(c.msg, SyncModeToMsgMode(c.stored));
    EXPECT_EQ(c.stored, MsgModeToSyncMode(c.msg));
  }
  // Unknown modes fall back to manual both ways, so an unreadable mode does not start automatic
  // syncing.
  EXPECT_EQ(SM_MANUAL, SyncModeToMsgMode(7));
  EXPECT_EQ(SYNC_MODE_MANUAL, MsgModeToSyncMode(7));
}

TEST_F(ModelTest, SyncCreateNewReviveAndExisting) {
  NormalSync created;
  ASSERT_EQ(ERR_OK, created.Create("docs"));
  // No uuid was set, so Create makes one; 36 characters is the usual text form, 32 hex digits and
  // 4 hyphens.
  EXPECT_EQ(36u, created.uuid().size());
  std::unique_ptr<Sync> loaded = Sync::GetByIdWhereStatusNormal(created.id());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(TableSync::TYPE_NORMAL, loaded->type());
  EXPECT_EQ("docs", loaded->name());
  EXPECT_EQ(TableSync::LAST_SYNC_NONE, loaded->last_sync());
  EXPECT_EQ(0, loaded->device_id());
  EXPECT_EQ(TableSync::PERM_RDWR, loaded->permission());
  EXPECT_EQ(TableSync::RESTORE_SHARE_PERM_NULL, loaded->restore_share_perm());

  // A removed shared sync of another creator comes back as one created here, same row.
  int removed = InsertSync(Uuid(7), TableSync::TYPE_SHARED, TableSync::STATUS_REMOVE, 5,
                           TableSync::PERM_RDONLY);
  NormalSync revived;
  // A uuid set beforehand makes Create look for a row that already has it, instead of making a new
  // uuid.
  revived.set_uuid(Uuid(7));
  ASSERT_EQ(ERR_OK, revived.Create("again"));
  // Reusing the row keeps the id, while the rest is rewritten: the type goes from shared to
  // normal, the creator from device 5 to 0 and the permission from read-only to read-write.
  EXPECT_EQ(removed, revived.id());
  loaded = Sync::GetByUuid(Uuid(7));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(removed, loaded->id());
  EXPECT_TRUE(loaded->is_normal());
  EXPECT_EQ(TableSync::TYPE_NORMAL, loaded->type());
  EXPECT_EQ("again", loaded->name());
  EXPECT_EQ(0, loaded->device_id());
  EXPECT_EQ(TableSync::PERM_RDWR, loaded->permission());

  // A normal one is refused and left alone.
  NormalSync existing;
  existing.set_uuid(Uuid(7));
  EXPECT_EQ(ERR_SYNC_EXIST, existing.Create("third"));
  // Even a refused Create leaves the id of the existing row in the object, so the caller can find
  // the sync that stands in the way.
  EXPECT_EQ(removed, existing.id());
  EXPECT_EQ("again", Sync::GetByUuid(Uuid(7))->name());
}

// The class built for a row and the queries that filter on the type column treat an unknown type
// differently. Type 9 is built as a backup, and its object reports TYPE_BACKUP, yet the queries do
// not count it as one.
TEST_F(ModelTest, GenerateFollowsTheTypeColumn) {
  struct Case {
    int type;
    int32_t kind;
  } const cases[] = {{TableSync::TYPE_NORMAL, TableSync::TYPE_NORMAL},
                     {TableSync::TYPE_BACKUP, TableSync::TYPE_BACKUP},
                     {TableSync::TYPE_SHARED, TableSync::TYPE_SHARED},
                     {9, TableSync::TYPE_BACKUP}};
  int n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    int id = InsertSync(Uuid(++n), c.type, TableSync::STATUS_NORMAL, 0, TableSync::PERM_RDWR);
    std::unique_ptr<Sync> sync = Sync::GetByIdWhereStatusNormal(id);
    ASSERT_TRUE(sync);
    EXPECT_EQ(c.kind, sync->type());
  }
  std::vector<std::unique_ptr<Sync>> not_backups;
  Sync::QueryWhereStatusNormalTypeNotBackup(&not_backups);
  // Normal, shared and type 9 make three, because the filter leaves out only rows whose column
  // says backup.
  EXPECT_EQ(3u, not_backups.size());  // an unknown type is no backup here
  std::vector<std::unique_ptr<Backup>> backups;
  Backup::QueryWhereStatusNormal(&backups);
  ASSERT_EQ(1u, backups.size());
  // Looking up a sync of another type through Backup gives null, even though the id exists and is
  // normal.
  EXPECT_FALSE(Backup::GetByIdWhereStatusNormal(not_backups[0]->id()));
}

TEST_F(ModelTest, DeleteByIdRemovesTreesAndDisconnectsShares) {
  int sync_id = InsertSync(Uuid(1), TableSync::TYPE_NORMAL, TableSync::STATUS_NORMAL, 0,
                           TableSync::PERM_RDWR);
  int other_sync = InsertSync(Uuid(2), TableSync::TYPE_NORMAL, TableSync::STATUS_NORMAL, 0,
                              TableSync::PERM_RDWR);
  ASSERT_EQ(ERR_OK, SetShareSyncPerm(4, sync_id, TableSync::PERM_RDONLY));
  ASSERT_EQ(ERR_OK, SetShareSyncPerm(5, sync_id, TableSync::PERM_RDWR));
  // Device 4 has a share and a tree in both syncs, so the checks below fail if the deletion
  // selects by device instead of by sync.
  ASSERT_EQ(ERR_OK, SetShareSyncPerm(4, other_sync, TableSync::PERM_RDONLY));
  int remote = InsertTreeRow(Uuid(11), sync_id, 4, "/r");
  int kept = InsertTreeRow(Uuid(12), other_sync, 4, "/r");

  ASSERT_EQ(ERR_OK, Sync::DeleteById(sync_id));
  EXPECT_FALSE(Sync::ExistsWhereStatusNormal(sync_id));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeStatus(remote));
  EXPECT_EQ(TableTree::STATUS_NORMAL, TreeStatus(kept));
  int perm = 0;
  // The shares are not deleted: their rows stay readable and say disconnected.
  for (int device : {4, 5}) {
    ASSERT_EQ(ERR_OK, GetShareSyncPerm(device, sync_id, &perm));
    EXPECT_EQ(TableSync::PERM_DISCONNECT, perm);
  }
  ASSERT_EQ(ERR_OK, GetShareSyncPerm(4, other_sync, &perm));
  EXPECT_EQ(TableSync::PERM_RDONLY, perm);

  // The row still exists but is no longer normal, so a second deletion gives the same error as an
  // id that never existed.
  EXPECT_EQ(ERR_SYNC_NOENT, Sync::DeleteById(sync_id));
  EXPECT_EQ(ERR_SYNC_NOENT, Sync::DeleteById(999));
}

TEST_F(ModelTest, ShareSyncPermAndSyncMode) {
  int sync_id = InsertSync(Uuid(1), TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL, 3,
                           TableSync::PERM_WRONLY);
  int perm = 0;
  // For device 0 the answer is the permission of the sync's own row; for other devices it comes
  // from the share rows.
  ASSERT_EQ(ERR_OK, GetShareSyncPerm(0, sync_id, &perm));
  EXPECT_EQ(TableSync::PERM_WRONLY, perm);
  {
    // "Does it share?" is asked of every listed device: no share is an answer, not an error, and
    // the callers that treat it as one log it themselves. A sync of this device that is missing
    // stays an error.
    test::LogCapture logger;
    LogInitialize(&logger);
    EXPECT_EQ(ERR_SYNC_NOENT, GetShareSyncPerm(0, 999, &perm));
    // A null result pointer is accepted here: the caller only wants to know whether a share
    // exists.
    EXPECT_EQ(ERR_SHARESYNC_NOENT, GetShareSyncPerm(3, sync_id, nullptr));
    // The capture is a local object, so it must be detached from the log before its scope ends.
    LogInitialize(nullptr);
    EXPECT_TRUE(logger.Has(LOG_ERROR, "Noent ShareSync(0, 999)"));
    EXPECT_EQ(logger.Count("Noent ShareSync(3,"), 0);
  }
  ASSERT_EQ(ERR_OK, SetShareSyncPerm(3, sync_id, TableSync::PERM_RDONLY));
  ASSERT_EQ(ERR_OK, SetShareSyncPerm(3, sync_id, TableSync::PERM_RDWR));  // replaces
  ASSERT_EQ(ERR_OK, GetShareSyncPerm(3, sync_id, &perm));
  EXPECT_EQ(TableSync::PERM_RDWR, perm);

  // The value -1 marks an output that was not written, which lets the checks tell "left alone"
  // from a stored value.
  int mode = -1;
  int time = -1;
  // Nothing is stored yet, so the default depends on the tree's backup role: manual for a backup
  // source, automatic for a tree outside any backup.
  GetSyncMode(1, TableTree::BACKUP_SRC, 2, &mode, &time);
  EXPECT_EQ(SYNC_MODE_MANUAL, mode);
  GetSyncMode(1, TableTree::BACKUP_NONE, 2, &mode, &time);
  EXPECT_EQ(SYNC_MODE_AUTO, mode);
  EXPECT_EQ(-1, time);
  ASSERT_EQ(ERR_OK, SetSyncMode(1, 2, SYNC_MODE_TIMER, 600));
  GetSyncMode(1, TableTree::BACKUP_NONE, 2, &mode, &time);
  EXPECT_EQ(SYNC_MODE_TIMER, mode);
  EXPECT_EQ(600, time);
  ASSERT_EQ(ERR_OK, SetSyncMode(1, 2, SYNC_MODE_MANUAL, 900));
  // Cleared because the timed mode above left 600 in it. The 900 stored with the manual mode must
  // not appear either.
  time = -1;
  GetSyncMode(1, TableTree::BACKUP_NONE, 2, &mode, &time);
  EXPECT_EQ(SYNC_MODE_MANUAL, mode);
  EXPECT_EQ(-1, time);  // only a timed mode gives its time
}

TEST_F(ModelTest, ToSyncInfo) {
  // The creator of a sync made here is this device, whose name comes from the configuration and
  // not from a device row.
  Config::set_device_name("self");
  InsertDevice(3, Uuid(3), "mine-online", true, true);
  InsertDevice(4, Uuid(4), "mine-offline", false, true);
  InsertDevice(5, Uuid(5), "other-account", false, false);
  int sync_id = InsertSync(Uuid(1), TableSync::TYPE_NORMAL, TableSync::STATUS_NORMAL, 0,
                           TableSync::PERM_DISCONNECT);
  InsertTreeRow(Uuid(11), sync_id, 0, Mkdir("local"));
  InsertTreeRow(Uuid(13), sync_id, 3, "/on");
  InsertTreeRow(Uuid(14), sync_id, 4, "/off");
  InsertTreeRow(Uuid(15), sync_id, 3, "/gone", TableTree::STATUS_REMOVE);
  ASSERT_EQ(ERR_OK, SetShareSyncPerm(5, sync_id, TableSync::PERM_DISCONNECT));
  ASSERT_EQ(ERR_OK, SetShareSyncPerm(3, sync_id, TableSync::PERM_RDWR));  // own account: left out
  ASSERT_EQ(ERR_OK, SetShareSyncPerm(9, sync_id, TableSync::PERM_RDWR));  // no device row

  SyncInfo info;
  ASSERT_TRUE(Sync::GetByIdWhereStatusNormal(sync_id)->ToSyncInfo(&info));
  EXPECT_EQ(sync_id, info.sync_id);
  EXPECT_EQ(Uuid(1), info.sync_uuid);
  EXPECT_EQ(5, info.sync_perm);
  EXPECT_FALSE(info.is_share);
  EXPECT_EQ("self", info.creator.device_name);
  // Of the four tree rows, "/off" is left out because its device is offline and "/gone" because it
  // is removed. That leaves the local tree and "/on".
  ASSERT_EQ(2u, info.trees.size());
  EXPECT_TRUE(info.trees[0].is_local);
  EXPECT_EQ("/on", info.trees[1].tree_root);
  ASSERT_EQ(1u, info.share_syncs.size());
  // Device 5 is listed although it is offline and disconnected: unlike trees, shares are not
  // filtered by whether their device is online.
  EXPECT_EQ(5, info.share_syncs[0].device.device_id);
  EXPECT_EQ(5, info.share_syncs[0].sync_perm);

  // Shared with this device by another account; token changed.
  int shared = InsertSync(Uuid(2), TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL, 5,
                          TableSync::PERM_TOKEN_DIFF);
  ASSERT_EQ(ERR_OK, SetShareSyncPerm(4, shared, TableSync::PERM_RDWR));
  // The same info object is filled again. It still holds two trees and one share from the first
  // sync, so the empty lists below also show that ToSyncInfo resets them.
  ASSERT_TRUE(Sync::GetByIdWhereStatusNormal(shared)->ToSyncInfo(&info));
  EXPECT_EQ(4, info.sync_perm);
  EXPECT_TRUE(info.is_share);
  EXPECT_TRUE(info.trees.empty());
  EXPECT_TRUE(info.share_syncs.empty());  // only for syncs created here

  int orphan = InsertSync(Uuid(6), TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL, 77,
                          TableSync::PERM_RDONLY);
  // Device 77 has no row, so the creator cannot be described and the whole conversion fails.
  EXPECT_FALSE(Sync::GetByIdWhereStatusNormal(orphan)->ToSyncInfo(&info));
}

TEST_F(ModelTest, ToMsgSync) {
  InsertDevice(5, Uuid(5), "creator", false, false, 4);
  int with_creator = InsertSync(Uuid(1), TableSync::TYPE_SHARED, TableSync::STATUS_NORMAL, 5,
                                TableSync::PERM_TOKEN_DIFF);
  int unknown = InsertSync(Uuid(2), TableSync::TYPE_NORMAL, TableSync::STATUS_NORMAL, -1,
                           TableSync::PERM_RDWR);
  MsgSync msg;
  Sync::GetByIdWhereStatusNormal(with_creator)->ToMsgSync(&msg);
  EXPECT_EQ(Uuid(1), msg.uuid());
  EXPECT_EQ(ST_SHARED, msg.type());
  EXPECT_TRUE(msg.is_normal());
  // The changed token is sent as a disconnection, as the message form has no value of its own for
  // it.
  EXPECT_EQ(SP_DISCONNECT, msg.perm());
  ASSERT_TRUE(msg.has_creator());
  EXPECT_EQ(Uuid(5), msg.creator().uuid());
  EXPECT_EQ(DT_ANDROID, msg.creator().type());

  // A fresh message, so that a creator left over from the first conversion cannot hide a missing
  // one. With creator id -1 the field stays unset, while the other fields are still filled.
  MsgSync plain;
  Sync::GetByIdWhereStatusNormal(unknown)->ToMsgSync(&plain);
  EXPECT_FALSE(plain.has_creator());
  EXPECT_EQ(ST_NORMAL, plain.type());
}

TEST_F(ModelTest, BackupCreateAndInfo) {
  std::string root = Mkdir("photos");
  Backup backup;
  // Create makes both the sync and its source tree, which is why the info below already has a
  // source but no destinations.
  ASSERT_EQ(ERR_OK, backup.Create("photos", root));
  BackupInfo info;
  ASSERT_TRUE(Backup::GetByIdWhereStatusNormal(backup.id())->ToBackupInfo(&info));
  EXPECT_EQ("photos", info.backup_name);
  EXPECT_EQ(root, info.src_tree.tree_root);
  EXPECT_TRUE(info.dst_trees.empty());

  // A source tree that cannot be made takes its new sync with it.
  Backup failed;
  EXPECT_EQ(ERR_DIR_NOENT, failed.Create("nothing", dir_.Sub("missing")));
  // The lookup sees normal syncs only, so the check holds whether the failed Create deletes its
  // row or marks it removed.
  EXPECT_FALSE(Sync::ExistsWhereStatusNormal(failed.id()));

  // Without a source the destinations are still listed, whatever their device's status.
  InsertDevice(4, Uuid(4), "offline", false, true);
  int no_src = InsertSync(Uuid(9), TableSync::TYPE_BACKUP, TableSync::STATUS_NORMAL, 0,
                          TableSync::PERM_RDWR);
  InsertTreeRow(Uuid(19), no_src, 4, "/dst", TableTree::STATUS_NORMAL, TableTree::BACKUP_DST);
  // False reports the missing source, but the info is still filled as far as possible, so callers
  // can use its destinations after a failure.
  EXPECT_FALSE(Backup::GetByIdWhereStatusNormal(no_src)->ToBackupInfo(&info));
  ASSERT_EQ(1u, info.dst_trees.size());
  EXPECT_EQ("/dst", info.dst_trees[0].tree_root);
  // The offline destination appears with its state, whereas ToSyncInfo leaves out trees of offline
  // devices.
  EXPECT_FALSE(info.dst_trees[0].device.is_online);
}

}  // namespace
}  // namespace qv
