#include "core/service/outer_worker.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/sha1.h"
#include "core/service/outer_file_handlers.h"
#include "core/service/peer_messages.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/tree_folder_record.h"
#include "core/store/models/tree_manager.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/content_values.h"
#include "core/sync/landing.h"
#include "core/sync/refresh_task.h"
#include "core/sync/tree_mounts.h"
#include "tests/support/fake_peer.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/service/kernel_test_fixture.h"
#include "tests/support/small_disk.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

constexpr char kLoopback[] = "127.0.0.1";
// The namespace's own address on its veth end: local, but not loopback. It is recorded for the
// device of this account.
constexpr char kOther[] = "10.78.0.1";
// More addresses of the namespace's link, one per sender: the stranger's, a third device's, and
// one recorded for no device.
constexpr char kStrangerAddress[] = "10.78.0.201";
constexpr char kThirdAddress[] = "10.78.0.203";
constexpr char kNobody[] = "10.78.0.202";

constexpr int kOwnDevice = 5;
constexpr int kStranger = 6;
constexpr int kSilentPort = 9;

class OuterWorkerTest : public test::StartedKernelTest {
 protected:
  void SetUp() override {
    StartedKernelTest::SetUp();
    if (!started_) return;
    // Their recorded addresses are this namespace's own: a route port where nobody listens
    // keeps this core's own passes from reaching itself as another device.
    InsertDevice(kOwnDevice, test::Uuid(kOwnDevice), true, true, kSilentPort);
    InsertDevice(kStranger, test::Uuid(kStranger), false, true, kSilentPort);
    InsertIp(kOwnDevice, kOther);
    for (const char* ip : {kStrangerAddress, kThirdAddress, kNobody}) {
      ASSERT_TRUE(AddLinkAddress(ip)) << ip;
    }
    sync_ = InsertSync(test::Uuid(50), TableSync::TYPE_NORMAL, 0, TableSync::PERM_RDWR);
    local_ = CreateLocalTree(sync_, "local", &local_uuid_);
    own_tree_ = InsertTree(sync_, kOwnDevice, test::Uuid(51), TableTree::STATUS_NORMAL);
    InsertTree(sync_, kOwnDevice, test::Uuid(52), TableTree::STATUS_REMOVE);
    InsertTree(sync_, -1, test::Uuid(53), TableTree::STATUS_VCLOCK);
    AddFavorite(local_, "/fav");
  }

  err_t Find(const std::string& host, const std::string& asked, const std::string& asking,
             const std::string& sync_uuid, int64_t since, int32_t limit, MsgFindResponse* out) {
    FindRequest request;
    MsgFindRequest* body = request.mutable_msg();
    body->set_sync_uuid(sync_uuid);
    body->set_local_tree_uuid(asking);
    body->set_remote_tree_uuid(asked);
    body->set_since(since);
    body->set_limit(limit);
    FindResponse response;
    err_t rc = test::AskPeer(host, Config::route_port(), &request, &response);
    if (out != nullptr) *out = response.msg();
    return rc;
  }
  err_t FindFile(const std::string& host, const std::string& asked, const std::string& asking,
                 const std::string& path, MsgFindFileResponse* out) {
    FindFileRequest request;
    request.mutable_msg()->set_sync_uuid("x");
    request.mutable_msg()->set_local_tree_uuid(asking);
    request.mutable_msg()->set_remote_tree_uuid(asked);
    request.mutable_msg()->set_path(path);
    FindFileResponse response;
    err_t rc = test::AskPeer(host, Config::route_port(), &request, &response);
    if (out != nullptr) *out = response.msg();
    return rc;
  }
  err_t Filter(const std::string& host, const std::string& tree,
               const std::vector<std::string>& paths, std::vector<std::string>* kept) {
    FilterPushSyncMetaRequest request;
    request.mutable_msg()->set_local_tree_uuid(tree);
    for (const std::string& p : paths) {
      MsgStat* stat = request.mutable_msg()->add_stats();
      stat->set_path(p);
      stat->set_type(FT_REG);
      stat->set_status(FS_NORMAL);
      stat->set_mtime(1);
      stat->set_length(2);
      stat->set_usn(3);
      stat->set_sha1("s");
      stat->set_win_attr(0);
      stat->set_unix_attr(0);
      stat->set_android_attr(0);
    }
    FilterPushSyncMetaResponse response;
    err_t rc = test::AskPeer(host, Config::route_port(), &request, &response);
    if (kept != nullptr) {
      kept->clear();
      for (const MsgStat& s : response.msg().stats()) kept->push_back(s.path());
    }
    return rc;
  }

  int sync_ = 0;
  int local_ = 0;
  int own_tree_ = 0;
  std::string local_uuid_;
};

TEST_F(OuterWorkerTest, FindRefusals) {
  const int other_sync = InsertSync(test::Uuid(70), TableSync::TYPE_NORMAL, 0, 3);
  InsertTree(other_sync, kOwnDevice, test::Uuid(71), TableTree::STATUS_NORMAL);
  const int disconnected = InsertSync(test::Uuid(80), TableSync::TYPE_NORMAL, 0, 6);
  std::string disc_local;
  CreateLocalTree(disconnected, "disc", &disc_local);
  InsertTree(disconnected, kOwnDevice, test::Uuid(81), TableTree::STATUS_NORMAL);
  struct Case {
    const char* name;
    std::string asked, asking, sync_uuid;
    err_t expected;
  } cases[] = {
      {"unknown asked tree", test::Uuid(99), test::Uuid(51), test::Uuid(50), ERR_TREE_NOENT},
      {"unknown asking tree", local_uuid_, test::Uuid(98), test::Uuid(50), ERR_TREE_NOENT},
      {"removed asking tree", local_uuid_, test::Uuid(52), test::Uuid(50), ERR_TREE_NOENT},
      {"asking tree of another sync", local_uuid_, test::Uuid(71), test::Uuid(50), ERR_TREE_NOENT},
      {"disconnected sync", disc_local, test::Uuid(81), test::Uuid(80), ERR_TREE_NOENT},
      {"other sync uuid", local_uuid_, test::Uuid(51), test::Uuid(70), ERR_SYNCDIR_MISMATCH},
      {"served", local_uuid_, test::Uuid(51), test::Uuid(50), ERR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Find(kOther, c.asked, c.asking, c.sync_uuid, 0, 10, nullptr));
  }
}

TEST_F(OuterWorkerTest, FindUuidOrderAndVclockBound) {
  InsertFiles(local_uuid_, {{"/fav/a", 1, false, false, 5, 7, {1, 2, 3, 4, 5}},
                            {"/fav/b", 2, false, true, 0, 8, {9}},
                            {"/fav/d", 3, true, false, 0, 9, {}}});
  MsgFindResponse answer;
  ASSERT_EQ(ERR_OK, Find(kOther, local_uuid_, test::Uuid(51), test::Uuid(50), 0, 10, &answer));
  const auto& meta = answer.remote_meta();
  ASSERT_EQ(4, meta.uuids_size());
  EXPECT_EQ(local_uuid_, meta.uuids(0));
  EXPECT_EQ(test::Uuid(51), meta.uuids(1));
  EXPECT_EQ(test::Uuid(52), meta.uuids(2));
  EXPECT_EQ(test::Uuid(53), meta.uuids(3));
  ASSERT_EQ(3, meta.stats_size());
  EXPECT_EQ((std::vector<int32_t>{7, 1, 2, 3}),
            std::vector<int32_t>(meta.stats(0).vclock().begin(), meta.stats(0).vclock().end()));
  EXPECT_EQ(FS_REMOVE, meta.stats(1).status());
  EXPECT_EQ((std::vector<int32_t>{8, 9}),
            std::vector<int32_t>(meta.stats(1).vclock().begin(), meta.stats(1).vclock().end()));
  EXPECT_EQ(FT_DIR, meta.stats(2).type());
  EXPECT_EQ(1, meta.stats(2).vclock_size());
  // Since the second row's usn only the third comes.
  ASSERT_EQ(ERR_OK, Find(kOther, local_uuid_, test::Uuid(51), test::Uuid(50), 2, 10, &answer));
  ASSERT_EQ(1, answer.remote_meta().stats_size());
  EXPECT_EQ("/fav/d", answer.remote_meta().stats(0).path());
}

TEST_F(OuterWorkerTest, FindLimitsAndRowsOutsideFavouritesAhead) {
  std::vector<test::FileSpec> files;
  for (int i = 1; i <= 10050; ++i) files.push_back({"/out/" + std::to_string(i), i});
  files.push_back({"/fav/first", 10051});
  for (int i = 0; i < 10001; ++i) {
    files.push_back({"/fav/k" + std::to_string(i), 20000 + i});
  }
  InsertFiles(local_uuid_, files);
  struct Case {
    int32_t limit;
    int expected;
  } cases[] = {{0, 0}, {1, 1}, {-1, kFindPageMax}, {20000, kFindPageMax}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    MsgFindResponse answer;
    ASSERT_EQ(ERR_OK,
              Find(kOther, local_uuid_, test::Uuid(51), test::Uuid(50), 0, c.limit, &answer));
    EXPECT_EQ(4, answer.remote_meta().uuids_size());
    ASSERT_EQ(c.expected, answer.remote_meta().stats_size());
    if (c.expected > 0) {
      EXPECT_EQ("/fav/first", answer.remote_meta().stats(0).path());
    }
  }
}

TEST_F(OuterWorkerTest, FindFileAndFilterTables) {
  InsertFiles(local_uuid_, {{"/fav/a", 1, false, false, 5, 7, {1}},
                            {"/fav/gone", 2, false, true, 0, 8, {}},
                            {"/out/x", 3}});
  MsgFindFileResponse found;
  ASSERT_EQ(ERR_OK, FindFile(kOther, local_uuid_, test::Uuid(51), "/fav/a", &found));
  EXPECT_EQ(5, found.stat().length());
  EXPECT_EQ(0, found.stat().vclock_size());
  ASSERT_EQ(ERR_OK, FindFile(kOther, local_uuid_, test::Uuid(51), "/fav/gone", &found));
  EXPECT_EQ(FS_REMOVE, found.stat().status());
  EXPECT_EQ(ERR_FILE_NOENT, FindFile(kOther, local_uuid_, test::Uuid(51), "/fav/none", nullptr));
  EXPECT_EQ(ERR_TREE_NOENT, FindFile(kOther, test::Uuid(99), test::Uuid(51), "/fav/a", nullptr));
  EXPECT_EQ(ERR_TREE_NOENT, FindFile(kOther, local_uuid_, test::Uuid(52), "/fav/a", nullptr));

  std::vector<std::string> kept;
  ASSERT_EQ(ERR_OK, Filter(kOther, local_uuid_, {"/fav/1", "/out/2", "/fav/3"}, &kept));
  EXPECT_EQ((std::vector<std::string>{"/fav/1", "/fav/3"}), kept);
  ASSERT_EQ(ERR_OK, Filter(kOther, local_uuid_, {}, &kept));
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(ERR_TREE_NOENT, Filter(kOther, test::Uuid(51) + "x", {"/fav/1"}, nullptr));
  // A disabled tree is refused, and so is a write-only sync.
  ContentValues v;
  v.Put(TableTree::COLUMN_IS_ENABLED, false);
  ASSERT_EQ(1, GetContentResolver()->Update(TableTree::URI, v, "id = %d", local_));
  EXPECT_EQ(ERR_TREE_NOENT, Filter(kOther, local_uuid_, {"/fav/1"}, nullptr));
  const int wronly = InsertSync(test::Uuid(90), TableSync::TYPE_SHARED, kStranger, 2);
  std::string wronly_local;
  CreateLocalTree(wronly, "wronly", &wronly_local);
  EXPECT_EQ(ERR_PERMISSION_DENY, Filter(kOther, wronly_local, {"/fav/1"}, nullptr));
}

// A file whose path, or that of its copy in a received push's temporary folder beneath the root
// (".qvtm" and six characters), would be longer than this device takes is not wanted: this
// device's own sync judges it, and names it, without the push bringing it first.
TEST_F(OuterWorkerTest, FilterWantsNoFileTooLongForThisDevice) {
  const size_t copy = dir_.Sub("local").size() + std::string("/.qvtm123456").size();
  auto path_of = [](size_t length) {
    std::string path = "/fav";
    while (path.size() + 1 < length) {
      path += "/" + std::string(std::min<size_t>(length - path.size() - 1, 200), 'x');
    }
    return path;
  };
  const std::string fits = path_of(PATH_MAX - 1 - copy);
  const std::string too_long = path_of(PATH_MAX - copy);
  ASSERT_EQ(fits.size() + 1, too_long.size());
  std::vector<std::string> kept;
  ASSERT_EQ(ERR_OK, Filter(kOther, local_uuid_, {fits, too_long}, &kept));
  std::vector<size_t> wanted;
  for (const std::string& path : kept) wanted.push_back(path.size());
  EXPECT_EQ((std::vector<size_t>{fits.size()}), wanted) << "the lengths of the paths wanted";
}

// Offers into a folder of the tree whose disk is away (a disk the tree's scan recorded, not mounted
// now) are turned away and counted as files of the pair that wait for that disk: the pair does not
// read as in step, and its wait may end once the disk is back, whether or not a scan saw it away;
// the filter that finds the disk back says so at once.
TEST_F(OuterWorkerTest, OffersTurnedAwayForADiskAwayWaitInThePair) {
  const std::string sub = dir_.Sub("local") + "/fav/sub";
  const std::string content = dir_.Sub("disk") + "/content";
  test::SmallDisk disk(dir_.Sub("disk"), 4);
  if (!disk.ok()) GTEST_SKIP() << "no tmpfs (not root)";
  ASSERT_EQ(mkdir(content.c_str(), 0755), 0);
  ASSERT_EQ(0, OsCreateDirectory(sub, true));
  bool bound = false;
  auto bind = [&](bool on) {
    ASSERT_EQ(on ? mount(content.c_str(), sub.c_str(), nullptr, MS_BIND, nullptr)
                 : umount2(sub.c_str(), MNT_DETACH),
              0);
    bound = on;
  };
  const std::shared_ptr<void> unbind(nullptr, [&](void*) {
    if (bound) (void)umount2(sub.c_str(), MNT_DETACH);
    // The folders said to wait belong to this core: the next test's tree reuses the id.
    ReportFoldersWaitingForDisk(local_, local_uuid_, dir_.Sub("local"), {});
  });
  ASSERT_NO_FATAL_FAILURE(bind(true));
  // This core runs no scans of its own (no refresh workers): the test scans once.
  {
    RefreshTask scan(local_uuid_, dir_.Sub("local"), local_, ReadFsTask::TYPE_NORMAL);
    ASSERT_EQ(ERR_OK, scan.Run());
    std::vector<TreeMount> mounts;
    ASSERT_TRUE(LoadTreeMounts(local_uuid_, &mounts));
    ASSERT_EQ(1u, mounts.size()) << "the scan did not record the disk";
  }
  ASSERT_NO_FATAL_FAILURE(bind(false));

  std::vector<std::string> kept;
  ASSERT_EQ(ERR_OK, Filter(kOther, local_uuid_, {"/fav/sub/a", "/fav/sub/in/b", "/fav/c"}, &kept));
  EXPECT_EQ((std::vector<std::string>{"/fav/c"}), kept);
  TreePairStatus pair;
  EXPECT_EQ(ERR_OK, GetTreeManager()->QueryTreePairStatus(local_, own_tree_, &pair));
  EXPECT_EQ(2, pair.static_num_file_to_download);
  EXPECT_EQ(4, pair.static_num_byte_to_download);
  TreeStatus tree;
  EXPECT_EQ(ERR_FOLDER_NOT_MOUNTED, GetTreeManager()->QueryTreeStatus(local_, &tree));
  EXPECT_GE(tree.num_file_to_download, 2);
  EXPECT_FALSE(WaitMayHaveEnded(local_, own_tree_));

  // The disk back, the next offer finds it so and says so at once.
  ASSERT_NO_FATAL_FAILURE(bind(true));
  ASSERT_EQ(ERR_OK, Filter(kOther, local_uuid_, {"/fav/sub/a"}, &kept));
  EXPECT_EQ((std::vector<std::string>{"/fav/sub/a"}), kept);
  EXPECT_EQ(ERR_OK, GetTreeManager()->QueryTreeStatus(local_, &tree));
  EXPECT_TRUE(WaitMayHaveEnded(local_, own_tree_));
}

// A sync created here and shared with a device of another account: reads need 1 or 3, writes
// 2 or 3; no row, 6 or another value refuses everything.
TEST_F(OuterWorkerTest, SharePermissionDecidesForAnotherAccount) {
  const int shared = InsertSync(test::Uuid(60), TableSync::TYPE_SHARED, 0, 3);
  std::string shared_local;
  const int shared_local_id = CreateLocalTree(shared, "shared", &shared_local);
  InsertTree(shared, kStranger, test::Uuid(61), TableTree::STATUS_NORMAL);
  AddFavorite(shared_local_id, "/f");
  InsertFiles(shared_local, {{"/f/a", 1}});
  InsertIp(kStranger, kStrangerAddress);
  struct Case {
    int perm;  // -1: no share row
    bool read, write;
  } cases[] = {
      {1, true, false}, {2, false, true}, {3, true, true}, {6, false, false}, {-1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perm);
    (void)GetContentResolver()->Delete(TableShareSync::URI, nullptr);
    if (c.perm != -1) SetShare(kStranger, shared, c.perm);
    const err_t read = c.read ? ERR_OK : ERR_PERMISSION_DENY;
    const err_t write = c.write ? ERR_OK : ERR_PERMISSION_DENY;
    EXPECT_EQ(read,
              Find(kStrangerAddress, shared_local, test::Uuid(61), test::Uuid(60), 0, 10, nullptr));
    EXPECT_EQ(read, FindFile(kStrangerAddress, shared_local, test::Uuid(61), "/f/a", nullptr));
    EXPECT_EQ(write, Filter(kStrangerAddress, shared_local, {"/f/b"}, nullptr));
  }
}

TEST_F(OuterWorkerTest, SyncSharedWithThisDeviceServesOnlyItsCreator) {
  constexpr int kThird = 7;
  InsertDevice(kThird, test::Uuid(kThird), false, true, kSilentPort);
  const int shared = InsertSync(test::Uuid(62), TableSync::TYPE_SHARED, kStranger, 3);
  std::string local;
  CreateLocalTree(shared, "theirs", &local);
  InsertTree(shared, kStranger, test::Uuid(63), TableTree::STATUS_NORMAL);
  InsertTree(shared, kThird, test::Uuid(64), TableTree::STATUS_NORMAL);
  InsertIp(kStranger, kStrangerAddress);
  InsertIp(kThird, kThirdAddress);
  EXPECT_EQ(ERR_OK, Find(kStrangerAddress, local, test::Uuid(63), test::Uuid(62), 0, 10, nullptr));
  EXPECT_EQ(ERR_PERMISSION_DENY,
            Find(kThirdAddress, local, test::Uuid(64), test::Uuid(62), 0, 10, nullptr));
}

TEST_F(OuterWorkerTest, LocalAskingTreeOnlyFromLoopback) {
  std::string second;
  CreateLocalTree(sync_, "second", &second);
  EXPECT_EQ(ERR_PERMISSION_DENY, Find(kOther, local_uuid_, second, test::Uuid(50), 0, 10, nullptr));
  EXPECT_EQ(ERR_OK, Find(kLoopback, local_uuid_, second, test::Uuid(50), 0, 10, nullptr));
  EXPECT_EQ(ERR_PERMISSION_DENY, FindFile(kOther, local_uuid_, second, "/fav/a", nullptr));
}

// A tree uuid names a tree and proves nothing: every request acting for another device's tree,
// of this account or a sharing one, is served only from an address recorded for that device.
TEST_F(OuterWorkerTest, TreeRequestsOnlyFromTheAskingDevicesAddress) {
  const int shared = InsertSync(test::Uuid(60), TableSync::TYPE_SHARED, 0, 3);
  std::string shared_local;
  AddFavorite(CreateLocalTree(shared, "shared", &shared_local), "/f");
  InsertTree(shared, kStranger, test::Uuid(61), TableTree::STATUS_NORMAL);
  SetShare(kStranger, shared, 3);
  InsertIp(kStranger, kStrangerAddress);
  InsertFiles(local_uuid_, {{"/fav/a", 1}});
  InsertFiles(shared_local, {{"/f/a", 1}});
  struct Case {
    const char* name;
    const char* sender;
    bool shared;  // the sharing device's tree, else the own device's
    err_t expected;
  } cases[] = {
      {"own device from its address", kOther, false, ERR_OK},
      {"own device's tree from nobody's address", kNobody, false, ERR_PERMISSION_DENY},
      {"own device's tree from the stranger", kStrangerAddress, false, ERR_PERMISSION_DENY},
      {"sharing device from its address", kStrangerAddress, true, ERR_OK},
      {"sharing device's tree from nobody's address", kNobody, true, ERR_PERMISSION_DENY},
      {"sharing device's tree from the own device", kOther, true, ERR_PERMISSION_DENY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& asked = c.shared ? shared_local : local_uuid_;
    const std::string asking = test::Uuid(c.shared ? 61 : 51);
    const std::string refusal = "Refuse a request for the tree of device(" +
                                std::to_string(c.shared ? kStranger : kOwnDevice) + ") from (" +
                                c.sender + ")";
    const int logged = log_.Count(LOG_WARNING, refusal);
    MsgFindResponse page;
    EXPECT_EQ(c.expected,
              Find(c.sender, asked, asking, test::Uuid(c.shared ? 60 : 50), 0, 10, &page));
    EXPECT_EQ(c.expected == ERR_OK ? 1 : 0, page.remote_meta().stats_size());
    // One line names the refused address.
    EXPECT_EQ(c.expected == ERR_OK ? logged : logged + 1, log_.Count(LOG_WARNING, refusal));
    MsgFindFileResponse file;
    EXPECT_EQ(c.expected, FindFile(c.sender, asked, asking, c.shared ? "/f/a" : "/fav/a", &file));
    EXPECT_EQ(c.expected == ERR_OK, file.has_stat());
    // The push filter names no tree of the pusher: the sender's address names the device.
    const err_t filtered = Filter(c.sender, asked, {c.shared ? "/f/b" : "/fav/b"}, nullptr);
    if (std::string(c.sender) == kNobody) {
      EXPECT_EQ(ERR_PERMISSION_DENY, filtered);
    }
  }
}

// A device that lost its tree's database asks for this device's copy of that tree, naming it as
// both ends: a device of this account, from its own address, gets every row of the copy (no
// favourite list here filters a copy), with the vectors in this device's slot order; nobody else
// gets any.
TEST_F(OuterWorkerTest, APeersOwnTreeAsBothEndsGivesThisDevicesWholeCopyToThatDeviceOnly) {
  const int shared = InsertSync(test::Uuid(60), TableSync::TYPE_SHARED, 0, 3);
  std::string shared_local;
  AddFavorite(CreateLocalTree(shared, "shared", &shared_local), "/f");
  InsertTree(shared, kStranger, test::Uuid(61), TableTree::STATUS_NORMAL);
  SetShare(kStranger, shared, 3);
  InsertIp(kStranger, kStrangerAddress);
  for (int copy : {51, 61}) {
    ASSERT_EQ(ERR_OK, OpenTreeDatabase(Config::database_dir(), test::Uuid(copy)));
    InsertFiles(test::Uuid(copy), {{"/fav/a", 4, false, false, 5, 3, {1, 2, 7}},
                                   {"/out/b", 6, false, true, 0, 4, {2}},
                                   {"/f/c", 9}});
  }
  struct Case {
    const char* name;
    const char* sender;
    int tree;  // asked and asking
    int sync;
    err_t expected;
  } cases[] = {
      {"this account's device from its address", kOther, 51, 50, ERR_OK},
      {"this account's device's tree from nobody's address", kNobody, 51, 50, ERR_PERMISSION_DENY},
      {"a sharing device of another account", kStrangerAddress, 61, 60, ERR_PERMISSION_DENY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgFindResponse page;
    EXPECT_EQ(c.expected, Find(c.sender, test::Uuid(c.tree), test::Uuid(c.tree), test::Uuid(c.sync),
                               0, 10, &page));
    if (c.expected != ERR_OK) {
      EXPECT_EQ(0, page.remote_meta().stats_size());
      continue;
    }
    const auto& meta = page.remote_meta();
    ASSERT_EQ(4, meta.uuids_size());
    EXPECT_EQ(test::Uuid(51), meta.uuids(0));
    EXPECT_EQ(local_uuid_, meta.uuids(1));
    ASSERT_EQ(3, meta.stats_size());
    EXPECT_EQ("/fav/a", meta.stats(0).path());
    EXPECT_EQ((std::vector<int32_t>{3, 1, 2, 7}),
              std::vector<int32_t>(meta.stats(0).vclock().begin(), meta.stats(0).vclock().end()));
    EXPECT_EQ("/out/b", meta.stats(1).path());
    EXPECT_EQ(FS_REMOVE, meta.stats(1).status());
    EXPECT_EQ("/f/c", meta.stats(2).path());
  }
  EXPECT_EQ(1, log_.Count("Refuse device(" + std::to_string(kStranger) + ") a copy of its tree " +
                          test::Uuid(61)));
}

// A device of this account asking from an address not recorded for it may have moved: the
// refusal asks that address, at the device's route port, who it is.
TEST_F(OuterWorkerTest, RefusalAsksTheUnrecordedAddressWhoItIs) {
  test::FakePeer peer;
  ASSERT_TRUE(peer.Start(kNobody));
  ContentValues v;
  v.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(peer.port()));
  ASSERT_EQ(1, GetContentResolver()->Update(TableDevice::URI, v, "id = %d", kOwnDevice));
  EXPECT_EQ(ERR_PERMISSION_DENY,
            Find(kNobody, local_uuid_, test::Uuid(51), test::Uuid(50), 0, 10, nullptr));
  EXPECT_TRUE(test::WaitUntil([&] { return peer.Count(MC_DEVICE_INFO_REQUEST) > 0; }));
  const std::vector<test::PeerRequest> asked = peer.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(EL_ENCRYPT_WITH_ACCOUNT, asked[0].head.level());
}

bool IsMine(int id) {
  return GetContentResolver()->QueryInt32(TableDevice::URI, TableDevice::COLUMN_IS_MINE, -1,
                                          "id = %d", id) == 1;
}
int Status(int id) {
  return GetContentResolver()->QueryInt32(TableDevice::URI, TableDevice::COLUMN_STATUS, -1,
                                          "id = %d", id);
}

TEST_F(OuterWorkerTest, AnnouncementsActOnlyFromTheDevicesOwnAddress) {
  AnnounceTokenChangedRequest token;
  token.mutable_msg()->set_device_uuid(test::Uuid(kOwnDevice));
  token.mutable_msg()->set_new_token(std::string(40, 'a'));
  AnnounceTokenChangedResponse token_answer;
  EXPECT_EQ(ERR_OK, test::AskPeer(kLoopback, Config::route_port(), &token, &token_answer));
  EXPECT_TRUE(IsMine(kOwnDevice));

  AnnounceExitRequest exit_request;
  exit_request.mutable_msg()->set_device_uuid(test::Uuid(kOwnDevice));
  AnnounceExitResponse exit_answer;
  // Refused as for an unknown device; 5 travels as the general error.
  EXPECT_EQ(ERR_GENERAL,
            test::AskPeer(kLoopback, Config::route_port(), &exit_request, &exit_answer));
  EXPECT_EQ(TableDevice::STATUS_ONLINE, Status(kOwnDevice));
  EXPECT_EQ(ERR_OK, test::AskPeer(kOther, Config::route_port(), &exit_request, &exit_answer));
  EXPECT_EQ(TableDevice::STATUS_OFFLINE, Status(kOwnDevice));

  // This device's own token changes nothing, from anywhere.
  token.mutable_msg()->set_new_token(Config::token_sha1());
  EXPECT_EQ(ERR_OK, test::AskPeer(kOther, Config::route_port(), &token, &token_answer));
  EXPECT_TRUE(IsMine(kOwnDevice));
  token.mutable_msg()->set_new_token(std::string(40, 'a'));
  EXPECT_EQ(ERR_OK, test::AskPeer(kOther, Config::route_port(), &token, &token_answer));
  EXPECT_FALSE(IsMine(kOwnDevice));
}

// What this account's devices say about syncs counts only sealed with the account key: a plain
// report from an address recorded for one of them (anyone who holds that address could send it)
// passes on no creator's deletion, changes no permission and brings no new sync.
TEST_F(OuterWorkerTest, ThisAccountsDevicesSpeakOfSyncsOnlySealed) {
  const int theirs = InsertSync(test::Uuid(70), TableSync::TYPE_SHARED, kStranger, 3);
  const int tree = CreateLocalTree(theirs, "theirs", nullptr);
  MsgDevice creator;
  creator.set_uuid(test::Uuid(kStranger));
  creator.set_name("creator");
  creator.set_route_port(kSilentPort);
  creator.set_data_port(kSilentPort);
  creator.set_type(DT_LINUX);
  MsgDevice own = creator;
  own.set_uuid(test::Uuid(kOwnDevice));
  own.set_name("own");
  MsgSync* deleted = own.add_syncs();
  deleted->set_uuid(test::Uuid(70));
  deleted->set_name("theirs");
  deleted->set_type(ST_SHARED);
  deleted->set_is_normal(true);
  deleted->set_perm(SP_CREATOR_DELETE);
  *deleted->mutable_creator() = creator;
  MsgSync* fresh = own.add_syncs();
  fresh->set_uuid(test::Uuid(71));
  fresh->set_name("new");
  fresh->set_type(ST_NORMAL);
  fresh->set_is_normal(true);
  PushDeviceInfoRequest push;
  *push.mutable_msg()->mutable_device() = own;
  PushDeviceInfoResponse answer;
  (void)test::AskPeer(kOther, Config::route_port(), &push, &answer);
  ShareSyncRequest offer;
  *offer.mutable_msg()->mutable_device() = own;
  ShareSyncResponse offered;
  (void)test::AskPeer(kOther, Config::route_port(), &offer, &offered);
  EXPECT_EQ(TableSync::PERM_RDWR,
            GetContentResolver()->QueryInt32(TableSync::URI, TableSync::COLUMN_PERM, -1, "%s = %d",
                                             TableSync::COLUMN_ID, theirs));
  EXPECT_EQ(TableTree::STATUS_NORMAL,
            GetContentResolver()->QueryInt32(TableTree::URI, TableTree::COLUMN_STATUS, -1,
                                             "%s = %d", TableTree::COLUMN_ID, tree));
  EXPECT_EQ(-1, GetContentResolver()->QueryInt32(TableSync::URI, TableSync::COLUMN_ID, -1,
                                                 "uuid = '%s'", test::Uuid(71).c_str()));
}

TEST_F(OuterWorkerTest, DeviceRequestsLevels) {
  DeviceInfoRequest info;
  info.mutable_msg()->set_device_uuid(test::Uuid(kOwnDevice));
  DeviceInfoResponse info_answer;
  EXPECT_EQ(ERR_PERMISSION_DENY, test::AskPeer(kOther, Config::route_port(), &info, &info_answer));
  ASSERT_EQ(ERR_OK, test::AskPeer(kOther, Config::route_port(), &info, &info_answer, true));
  EXPECT_EQ(Config::device_uuid(), info_answer.msg().device().uuid());
  EXPECT_EQ(1, info_answer.msg().device().syncs_size());

  PushBackupInfoRequest backup;
  info_answer.msg().device();
  *backup.mutable_msg()->mutable_device() = info_answer.msg().device();
  PushBackupInfoResponse backup_answer;
  EXPECT_EQ(ERR_PERMISSION_DENY,
            test::AskPeer(kOther, Config::route_port(), &backup, &backup_answer));
  EXPECT_EQ(ERR_GENERAL,
            test::AskPeer(kOther, Config::route_port(), &backup, &backup_answer, true));

  DeviceMetaRequest meta;
  DeviceMetaResponse meta_answer;
  ASSERT_EQ(ERR_OK, test::AskPeer(kOther, Config::route_port(), &meta, &meta_answer));
  EXPECT_EQ(Config::token_sha1(), meta_answer.msg().token());

  // A push naming this device itself is refused.
  PushDeviceInfoRequest push;
  *push.mutable_msg()->mutable_device() = meta_answer.msg().device();
  PushDeviceInfoResponse push_answer;
  EXPECT_EQ(ERR_PERMISSION_DENY, test::AskPeer(kOther, Config::route_port(), &push, &push_answer));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(OuterWorkerTest, SharedSyncQuestionsAndShares) {
  const int shared = InsertSync(test::Uuid(60), TableSync::TYPE_SHARED, 0, 3);
  CreateLocalTree(shared, "shared", nullptr);
  SetShare(kStranger, shared, 1);
  InsertIp(kStranger, kStrangerAddress);
  DeviceInfoRequest ask;
  ask.mutable_msg()->set_sync_uuid(test::Uuid(60));
  ask.mutable_msg()->set_device_uuid(test::Uuid(kStranger));
  DeviceInfoResponse answer;
  ASSERT_EQ(ERR_OK, test::AskPeer(kStrangerAddress, Config::route_port(), &ask, &answer));
  ASSERT_EQ(1, answer.msg().device().syncs_size());
  EXPECT_EQ(SP_RDONLY, answer.msg().device().syncs(0).perm());
  EXPECT_EQ(1, answer.msg().device().syncs(0).trees_size());
  // Without a share row the device learns who this is and nothing of the sync; a normal sync is
  // not asked about this way.
  (void)GetContentResolver()->Delete(TableShareSync::URI, nullptr);
  ASSERT_EQ(ERR_OK, test::AskPeer(kStrangerAddress, Config::route_port(), &ask, &answer));
  EXPECT_EQ(0, answer.msg().device().syncs_size());
  ask.mutable_msg()->set_sync_uuid(test::Uuid(50));
  EXPECT_EQ(ERR_GENERAL, test::AskPeer(kStrangerAddress, Config::route_port(), &ask, &answer));

  // A level-0 push and a share store their device as one of another account.
  MsgDevice device;
  device.set_uuid(test::Uuid(8));
  device.set_name("visitor");
  device.set_data_port(1);
  device.set_route_port(2);
  device.set_type(DT_LINUX);
  PushDeviceInfoRequest push;
  *push.mutable_msg()->mutable_device() = device;
  PushDeviceInfoResponse pushed;
  ASSERT_EQ(ERR_OK, test::AskPeer(kOther, Config::route_port(), &push, &pushed));
  EXPECT_EQ(0, GetContentResolver()->QueryInt32(TableDevice::URI, TableDevice::COLUMN_IS_MINE, -1,
                                                "route_port = 2"));
  ShareSyncRequest share;
  device.set_uuid(test::Uuid(9));
  device.set_route_port(3);
  MsgSync* sync = device.add_syncs();
  sync->set_uuid(test::Uuid(65));
  sync->set_name("theirs");
  sync->set_type(ST_SHARED);
  sync->set_is_normal(true);
  sync->set_perm(SP_RDWR);
  *share.mutable_msg()->mutable_device() = device;
  ShareSyncResponse shared_answer;
  ASSERT_EQ(ERR_OK, test::AskPeer(kOther, Config::route_port(), &share, &shared_answer));
  EXPECT_EQ(Config::device_uuid(), shared_answer.msg().device().uuid());
  EXPECT_EQ(0, shared_answer.msg().device().syncs_size());
  EXPECT_EQ(0, GetContentResolver()->QueryInt32(TableDevice::URI, TableDevice::COLUMN_IS_MINE, -1,
                                                "route_port = 3"));

  // An offer never brings back a sync the user removed: the sender's own is listed among the
  // offers again, under the name the user knew, from wherever it comes, and nothing of this
  // device's takes part until the user adds a folder; offering this device's own removed sync in
  // its stead changes nothing.
  const int removed_here =
      InsertSync(test::Uuid(66), TableSync::TYPE_SHARED, 0, 3, TableSync::STATUS_REMOVE);
  MsgDevice self = device;
  self.clear_syncs();
  *sync->mutable_creator() = self;
  *share.mutable_msg()->mutable_device() = device;
  ASSERT_EQ(ERR_OK, test::AskPeer(kOther, Config::route_port(), &share, &shared_answer));
  Selection by_uuid("%s = ?", TableDevice::COLUMN_UUID);
  by_uuid.Put(test::Uuid(9));
  const int sender =
      GetContentResolver()->sQueryInt32(TableDevice::URI, TableDevice::COLUMN_ID, -1, by_uuid);
  ASSERT_GT(sender, 0);
  ASSERT_FALSE(HasAddresses(sender));
  struct Case {
    const char* name;
    std::string uuid;
    const char* from;
    bool recorded;   // kThirdAddress is recorded for the sender first
    int32_t status;  // after the offer
  };
  const Case cases[] = {
      {"the sender's own sync, no address recorded for it", test::Uuid(65), kOther, false,
       TableSync::STATUS_NORMAL},
      {"the sender's own sync from another address", test::Uuid(65), kOther, true,
       TableSync::STATUS_REMOVE},
      {"the sender's own sync from its address", test::Uuid(65), kThirdAddress, true,
       TableSync::STATUS_NORMAL},
      {"this device's sync", test::Uuid(66), kThirdAddress, true, TableSync::STATUS_REMOVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.recorded && !IsAddressOfDevice(sender, kThirdAddress)) InsertIp(sender, kThirdAddress);
    ContentValues removed;
    removed.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_REMOVE);
    ASSERT_EQ(1,
              GetContentResolver()->Update(TableSync::URI, removed, "uuid = '%s'", c.uuid.c_str()));
    sync->set_uuid(c.uuid);
    sync->set_name("RENAMED-BY-X");
    *share.mutable_msg()->mutable_device() = device;
    // Once the sender has a recorded address, an offer from another is refused outright.
    (void)test::AskPeer(c.from, Config::route_port(), &share, &shared_answer);
    EXPECT_EQ(c.status, GetContentResolver()->QueryInt32(TableSync::URI, TableSync::COLUMN_STATUS,
                                                         -1, "uuid = '%s'", c.uuid.c_str()));
    std::string name;
    ASSERT_TRUE(GetContentResolver()->QueryString(TableSync::URI, TableSync::COLUMN_NAME, &name,
                                                  "uuid = '%s'", c.uuid.c_str()));
    EXPECT_NE("RENAMED-BY-X", name);
    EXPECT_EQ(
        0, GetContentResolver()->QueryInt32(
               TableTree::URI, "COUNT(*)", -1,
               "%s = %d AND %s = %d AND %s = (SELECT id FROM Sync WHERE uuid = '%s')",
               TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID, TableTree::COLUMN_STATUS,
               TableTree::STATUS_NORMAL, TableTree::COLUMN_SYNC_ID, c.uuid.c_str()));
  }
  EXPECT_EQ(TableSync::STATUS_REMOVE,
            GetContentResolver()->QueryInt32(TableSync::URI, TableSync::COLUMN_STATUS, -1,
                                             "%s = %d", TableSync::COLUMN_ID, removed_here));
}

// A new contact's pending offer (a device this one never shared with, recorded at the address it
// answered from) stays while one stranger host, recorded at its own address, offers a sync of 10
// folders and then the same sync naming the most folders one message may carry: the host that
// holds the most loses its own offer, never the contact's.
TEST_F(OuterWorkerTest, AHostsReOfferNeverPushesOutANewContactsOffer) {
  auto offer = [](int device, int sync, int folders, int* n) {
    ShareSyncRequest share;
    MsgDevice* sender = share.mutable_msg()->mutable_device();
    sender->set_uuid(test::Uuid(device));
    sender->set_name("offering");
    sender->set_data_port(1);
    sender->set_route_port(2);  // no question goes back to it
    sender->set_type(DT_LINUX);
    MsgSync* offered = sender->add_syncs();
    offered->set_uuid(test::Uuid(sync));
    offered->set_name("holiday-photos");
    offered->set_type(ST_SHARED);
    offered->set_is_normal(true);
    offered->set_perm(SP_RDWR);
    MsgDevice* creator = offered->mutable_creator();
    creator->CopyFrom(*sender);
    creator->clear_syncs();
    for (int i = 0; i < folders; ++i) {
      MsgTree* tree = offered->add_trees();
      tree->set_uuid(test::Uuid((*n)++));
      tree->set_root("/f");
      tree->set_is_normal(true);
    }
    return share;
  };
  auto device_id = [](int n) {
    Selection by_uuid("%s = ?", TableDevice::COLUMN_UUID);
    by_uuid.Put(test::Uuid(n));
    return GetContentResolver()->sQueryInt32(TableDevice::URI, TableDevice::COLUMN_ID, -1, by_uuid);
  };
  auto folders_of = [](int sync) {
    return GetContentResolver()->QueryInt32(TableTree::URI, "COUNT(*)", -1,
                                            "%s = (SELECT id FROM Sync WHERE uuid = '%s')",
                                            TableTree::COLUMN_SYNC_ID, test::Uuid(sync).c_str());
  };
  constexpr int kContact = 70;
  constexpr int kContactSync = 71;
  constexpr int kHost = 72;
  constexpr int kHostSync = 73;
  int n = 1000;
  ShareSyncResponse answer;
  ShareSyncRequest contact = offer(kContact, kContactSync, 2, &n);
  ASSERT_EQ(ERR_OK, test::AskPeer(kThirdAddress, Config::route_port(), &contact, &answer));
  ASSERT_GT(device_id(kContact), 0);
  InsertIp(device_id(kContact), kThirdAddress);  // it answered as itself there
  ShareSyncRequest small = offer(kHost, kHostSync, 10, &n);
  ASSERT_EQ(ERR_OK, test::AskPeer(kNobody, Config::route_port(), &small, &answer));
  ASSERT_GT(device_id(kHost), 0);
  InsertIp(device_id(kHost), kNobody);
  // An offer of the most folders takes a while to store on a loaded machine: only a hang fails.
  constexpr int kLargeOfferMs = 120000;
  ShareSyncRequest large = offer(kHost, kHostSync, kMaxSyncFoldersOfOthers, &n);
  ASSERT_EQ(ERR_OK,
            test::AskPeer(kNobody, Config::route_port(), &large, &answer, false, kLargeOfferMs));
  EXPECT_EQ(2, folders_of(kContactSync));
  EXPECT_LE(folders_of(kHostSync), kMaxStrangerOfferFolders - 2);
  // And again, as the host repeats it.
  ASSERT_EQ(ERR_OK,
            test::AskPeer(kNobody, Config::route_port(), &large, &answer, false, kLargeOfferMs));
  EXPECT_EQ(2, folders_of(kContactSync));
}

// A question naming a shared sync by its hash (all that discovery announces), or by its uuid in
// clear (as devices that predate the hash ask, or a host that learnt the uuid), is answered with
// the sync only to a device taking part in it, asking from an address recorded for it; anyone
// else learns this device's identity and nothing of the sync, its uuid least of all. Even the
// device told learns its trees' uuids and states, not where this device keeps their folders.
TEST_F(OuterWorkerTest, ASyncQuestionByHashTellsTheSyncOnlyToThoseTakingPart) {
  const int shared = InsertSync(test::Uuid(60), TableSync::TYPE_SHARED, 0, 3);
  std::string tree_uuid;
  CreateLocalTree(shared, "shared", &tree_uuid);
  SetShare(kStranger, shared, 1);
  InsertIp(kStranger, kStrangerAddress);
  std::string hash;
  ASSERT_EQ(ERR_OK, Sha1Hex(test::Uuid(60), &hash));
  struct Case {
    const char* name;
    std::string from;
    std::string asker;
    bool told;
  };
  const Case cases[] = {
      {"the device it is shared with, at its address", kStrangerAddress, test::Uuid(kStranger),
       true},
      {"that device's uuid from another address", kThirdAddress, test::Uuid(kStranger), false},
      {"a device it is not shared with", kThirdAddress, test::Uuid(77), false},
  };
  for (const std::string& named : {hash, test::Uuid(60)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", named " + named);
      DeviceInfoRequest ask;
      ask.mutable_msg()->set_sync_uuid(named);
      ask.mutable_msg()->set_device_uuid(c.asker);
      DeviceInfoResponse answer;
      ASSERT_EQ(ERR_OK, test::AskPeer(c.from, Config::route_port(), &ask, &answer));
      EXPECT_EQ(Config::device_uuid(), answer.msg().device().uuid());
      ASSERT_EQ(c.told ? 1 : 0, answer.msg().device().syncs_size());
      if (c.told) {
        const MsgSync& told = answer.msg().device().syncs(0);
        EXPECT_EQ(test::Uuid(60), told.uuid());
        EXPECT_EQ(SP_RDONLY, told.perm());
        ASSERT_EQ(1, told.trees_size());
        EXPECT_EQ(tree_uuid, told.trees(0).uuid());
        EXPECT_EQ("", told.trees(0).root()) << "a folder path told to another account";
      }
    }
  }
}

}  // namespace
}  // namespace qv
