// The operations of a started core: syncs, trees and favourites, device and settings, sharing
// and status, backups. Each case starts its own core inside the network namespace ctest gives it;
// stand-in inner and sync workers record what the operations hand to them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/messaging/worker.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_time.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/service/kernel_messages.h"
#include "core/service/kernel_settings.h"
#include "core/service/quorvel_kernel.h"
#include "core/service/worker_pools.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_dht_peer.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync.h"
#include "core/store/peers/remote_meta_store.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/tree_folder.h"
#include "core/sync/tree_mounts.h"
#include "tests/support/log_capture.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/private_netns.h"
#include "tests/support/service/kernel_test_fixture.h"
#include "tests/support/service/service_test_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

using test::HeldPort;

constexpr int kWaitMs = 10000;
constexpr int kQuietMs = 300;

// What the stand-in workers were handed: code and body bytes, in order of arrival.
struct Handed {
  int code;
  std::string body;
};
std::mutex handed_mutex;
std::vector<Handed> handed;  // guarded by handed_mutex

std::vector<Handed> HandedCopy() {
  std::lock_guard<std::mutex> lock(handed_mutex);
  return handed;
}
void ClearHanded() {
  std::lock_guard<std::mutex> lock(handed_mutex);
  handed.clear();
}
int CountHanded(int code) {
  int n = 0;
  for (const Handed& h : HandedCopy()) n += h.code == code ? 1 : 0;
  return n;
}
// Waits (bounded generously) for at least n requests of the code.
bool WaitHanded(int code, int n) {
  return test::WaitUntil([&] { return CountHanded(code) >= n; }, kWaitMs);
}
// Lets whatever is in flight arrive: a window in which nothing more may come (checks after it
// first wait for what must come).
void Settle() { usleep(kQuietMs * 1000); }

// Records the body and answers with the code's answer; sync requests get their tree ids back, as
// the router needs them to free the local tree.
template <typename Body>
class Recorder : public TypedMessageHandler<Body> {
 public:
  explicit Recorder(MsgCode code) : code_(code) {}
  err_t HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) override {
    {
      std::lock_guard<std::mutex> lock(handed_mutex);
      handed.push_back({code_, this->msg().SerializeAsString()});
    }
    if constexpr (std::is_same_v<Body, MsgSyncRequest>) {
      SyncResponse response;
      response.mutable_msg()->set_local_tree_id(this->msg().local_tree_id());
      response.mutable_msg()->set_remote_tree_id(this->msg().remote_tree_id());
      return response.SendTo(socket);
    } else {
      MsgHead head;
      head.set_version(1);
      head.set_code(static_cast<MsgCode>(code_ + 1));
      head.set_level(EL_NONE);
      head.set_uuid("");
      const std::string bytes = head.SerializeAsString();
      return zmq_send(socket.handle(), bytes.data(), bytes.size(), 0) < 0 ? ERR_ZMQ : ERR_OK;
    }
  }

 private:
  MsgCode code_;
};

class RecordingInnerWorker : public Worker {
 public:
  RecordingInnerWorker() : Worker("inner") {
    Add<MsgIssueDeviceInfoRequest>(MC_ISSUE_DEVICE_INFO_REQUEST);
    Add<MsgIssuePushDeviceInfoRequest>(MC_ISSUE_PUSH_DEVICE_INFO_REQUEST);
    Add<MsgIssuePushDeviceMetaRequest>(MC_ISSUE_PUSH_DEVICE_META_REQUEST);
    Add<MsgIssuePushSyncInfoRequest>(MC_ISSUE_PUSH_SYNC_INFO_REQUEST);
    Add<MsgIssuePushTreeInfoRequest>(MC_ISSUE_PUSH_TREE_INFO_REQUEST);
    Add<MsgIssueTokenChangedRequest>(MC_ISSUE_TOKEN_CHANGED_REQUEST);
    Add<MsgReportDataRequest>(MC_REPORT_DATA_REQUEST);
  }
  err_t Initialize() override {
    if (err_t rc = backend_socket().Connect(inner_backend_uri); rc != ERR_OK) return rc;
    return exit_socket().Connect(exit_uri);
  }

 private:
  template <typename Body>
  void Add(MsgCode code) {
    RegisterHandler(code, std::make_unique<Recorder<Body>>(code));
  }
};

class RecordingSyncWorker : public Worker {
 public:
  RecordingSyncWorker() : Worker("sync") {
    RegisterHandler(MC_SYNC_REQUEST, std::make_unique<Recorder<MsgSyncRequest>>(MC_SYNC_REQUEST));
  }
  err_t Initialize() override {
    if (err_t rc = backend_socket().Connect(sync_backend_uri); rc != ERR_OK) return rc;
    return exit_socket().Connect(exit_uri);
  }
};

// The sync requests handed over, as (local, remote) pairs.
std::multiset<std::pair<int, int>> SyncPairs() {
  std::multiset<std::pair<int, int>> pairs;
  for (const Handed& h : HandedCopy()) {
    if (h.code != MC_SYNC_REQUEST) continue;
    MsgSyncRequest request;
    if (request.ParseFromString(h.body))
      pairs.insert({request.local_tree_id(), request.remote_tree_id()});
  }
  return pairs;
}

// Waits (bounded generously) until every pair was handed over at least as often as listed. A
// case waits so for the syncs its setting up asks for (a new pair is synced once) before it
// clears the record: one still on its way would be counted as the case's own.
bool WaitPairs(const std::multiset<std::pair<int, int>>& pairs) {
  return test::WaitUntil(
      [&] {
        const std::multiset<std::pair<int, int>> got = SyncPairs();
        for (const auto& pair : pairs) {
          if (got.count(pair) < pairs.count(pair)) return false;
        }
        return true;
      },
      kWaitMs);
}

// A device of another account on loopback, as device discovery and a share offer reach it: it
// answers the device-meta question and, while share_answers is set, share offers.
class FakeSharePeer {
 public:
  explicit FakeSharePeer(int port, const std::string& host = "127.0.0.1")
      : port_(port), socket_(GetGlobalContext(), ZMQ_ROUTER, 0) {
    ok_ = socket_.Bind("tcp://" + host + ":" + std::to_string(port)) == ERR_OK;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeSharePeer() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::atomic<bool> share_answers{true};
  std::atomic<int> offers{0};
  MsgShareSyncRequest last_offer;  // written by the peer's thread before offers is counted

 private:
  MsgDevice Self() const {
    MsgDevice device;
    device.set_uuid(test::Uuid(400));
    device.set_name("stranger");
    device.set_data_port(9525);
    device.set_route_port(port_);
    device.set_type(DT_LINUX);
    return device;
  }
  void Serve() {
    while (!stop_) {
      test::FrameList frames;
      if (!test::RecvFrames(socket_, 100, &frames) || frames.size() < 3) continue;
      MsgHead head;
      if (!head.ParseFromString(frames[2])) continue;
      test::FrameList reply{frames[0], ""};
      if (head.code() == MC_DEVICE_META_REQUEST) {
        MsgDeviceMetaResponse meta;
        *meta.mutable_device() = Self();
        meta.set_token(std::string(40, 'a'));
        for (auto& f : test::MessageFrames(MC_DEVICE_META_RESPONSE, &meta)) reply.push_back(f);
      } else if (head.code() == MC_SHARE_SYNC_REQUEST) {
        if (frames.size() > 3) (void)last_offer.ParseFromString(frames[3]);
        ++offers;
        if (!share_answers) continue;
        MsgShareSyncResponse answer;
        *answer.mutable_device() = Self();
        for (auto& f : test::MessageFrames(MC_SHARE_SYNC_RESPONSE, &answer)) reply.push_back(f);
      } else {
        continue;
      }
      (void)test::SendFrames(socket_, reply);
    }
  }

  int port_;
  ZmqSocket socket_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void RecordDhtPeer(const std::string& host, int port) {
  ContentValues recorded;
  recorded.Put(TableDHTPeer::COLUMN_INFO_HASH, std::string(40, 'b'));
  recorded.Put(TableDHTPeer::COLUMN_PEER_HOST, host);
  recorded.Put(TableDHTPeer::COLUMN_PEER_PORT, static_cast<int32_t>(port));
  recorded.Put(TableDHTPeer::COLUMN_PEER_IS_LAN, true);
  recorded.Put(TableDHTPeer::COLUMN_PEER_IS_IPV6, false);
  ASSERT_GE(GetContentResolver()->Insert(TableDHTPeer::URI, recorded, OP_ON_CONFLICT_NONE), 0);
}

class QuorvelKernelApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_ASSERT_PRIVATE_NETNS();
    kernel_ = static_cast<QuorvelKernel*>(GetQuorvelKernel("actual"));
    ASSERT_NE(nullptr, kernel_);
    Config::ResetToDefaults();
    ClearHanded();
    LogInitialize(&log_);
    RegisterWorkerFactory(WORKER_INNER, [] { return std::make_unique<RecordingInnerWorker>(); });
    RegisterWorkerFactory(WORKER_SYNC, [] { return std::make_unique<RecordingSyncWorker>(); });
    // Cases make File rows by hand for folders that do not hold the files: no scan may undo them.
    RegisterWorkerFactory(WORKER_REFRESH, [] { return std::unique_ptr<Worker>(); });
    app_data_ = dir_.Sub("quorvel");
    ASSERT_EQ(0, OsCreateDirectory(app_data_, false));
    ASSERT_EQ(0, kernel_->Initialize(app_data_.c_str(), "user", "passwd1234", nullptr));
    ASSERT_EQ(0, Start());
  }

  void TearDown() override {
    if (kernel_ != nullptr) kernel_->Shutdown();
    RegisterWorkerFactory(WORKER_INNER, nullptr);
    RegisterWorkerFactory(WORKER_SYNC, nullptr);
    LogInitialize(nullptr);
    SetKernelSettings(KernelSettings());
  }

  int Start() { return kernel_->Startup(app_data_.c_str(), -1, nullptr, nullptr); }

  // A folder under the test's temporary folder, created.
  std::string Folder(const std::string& name) {
    const std::string path = dir_.Sub(name);
    EXPECT_EQ(0, OsCreateDirectory(path, true));
    return path;
  }

  // A new normal sync with a local tree at a new folder; the ids.
  std::pair<int, int> SyncWithLocalTree(const std::string& name) {
    SyncInfo sync;
    EXPECT_EQ(0, kernel_->CreateSync(name.c_str(), &sync));
    TreeInfo tree;
    EXPECT_EQ(0, kernel_->CreateTree(sync.sync_id, Folder(name).c_str(), &tree));
    return {sync.sync_id, tree.tree_id};
  }

  static void PutFileRow(const std::string& tree_uuid, const std::string& path, int type) {
    ContentValues v;
    v.Put(TableFile::COLUMN_PATH, path);
    v.Put(TableFile::COLUMN_TYPE, static_cast<int32_t>(type));
    v.Put(TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
    v.Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1));
    v.Put(TableFile::COLUMN_LENGTH, static_cast<int64_t>(0));
    v.Put(TableFile::COLUMN_USN, static_cast<int64_t>(1));
    v.Put(TableFile::COLUMN_SHA1, "");
    v.Put(TableFile::COLUMN_WIN_ATTR, static_cast<int32_t>(0));
    v.Put(TableFile::COLUMN_UNIX_ATTR, static_cast<int32_t>(0644));
    v.Put(TableFile::COLUMN_ANDROID_ATTR, static_cast<int32_t>(0));
    v.Put(TableFile::COLUMN_LOCAL_VCLOCK, static_cast<int32_t>(1));
    ASSERT_GE(GetContentResolver()->Insert(TableFile::GenUri(tree_uuid), v, OP_ON_CONFLICT_NONE), 0)
        << path;
  }
  // A peer of this account (device uuid n, tree uuid n + 1) with a tree of the sync whose rows
  // are stats, fetched just now, as a device that joined the sync sees its peer's copy. The
  // peer's device id.
  int AddFreshPeerCopy(int sync_id, int n,
                       const std::vector<std::pair<std::string, MsgFileType>>& stats) {
    MsgDevice report;
    report.set_uuid(test::Uuid(n));
    report.set_name("peer");
    report.set_data_port(9525);
    report.set_route_port(9527);
    report.set_type(DT_LINUX);
    MsgSync* sync = report.add_syncs();
    sync->set_uuid(SyncUuid(sync_id));
    sync->set_name("s");
    sync->set_type(ST_NORMAL);
    sync->set_is_normal(true);
    MsgTree* tree = sync->add_trees();
    tree->set_uuid(test::Uuid(n + 1));
    tree->set_root("/peer/s");
    tree->set_is_normal(true);
    const int device_id = StoreDeviceIntoDatabase(report, "10.78.0.9", true, false, false);
    if (device_id <= 0) return device_id;
    MsgRemoteMeta meta;
    meta.add_uuids(test::Uuid(n + 1));
    for (const auto& [path, type] : stats) {
      MsgStat* stat = meta.add_stats();
      stat->set_path(path);
      stat->set_type(type);
      stat->set_status(FS_NORMAL);
      stat->set_mtime(1);
      stat->set_length(0);
      stat->set_usn(1);
      stat->set_sha1("");
      stat->set_win_attr(0);
      stat->set_unix_attr(0644);
      stat->set_android_attr(0);
    }
    if (StoreRemoteMeta(sync_id, test::Uuid(n + 1).c_str(), meta) != ERR_OK) return -1;
    ContentValues fresh;
    fresh.Put(TableTree::COLUMN_LAST_FIND, static_cast<int64_t>(OsTimeInS()));
    if (GetContentResolver()->Update(TableTree::URI, fresh, "%s = %d", TableTree::COLUMN_DEVICE_ID,
                                     device_id) != 1) {
      return -1;
    }
    return device_id;
  }
  static int CountFileRows(const std::string& tree_uuid) {
    const char* columns[] = {TableFile::COLUMN_ID};
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->Query(TableFile::GenUri(tree_uuid), columns, 1, nullptr);
    int n = 0;
    while (cursor && cursor->MoveToNext()) ++n;
    return n;
  }
  static std::string TreeUuid(int tree_id) {
    return GetContentResolver()
        ->QueryString(TableTree::URI, TableTree::COLUMN_UUID, "%s = %d", TableTree::COLUMN_ID,
                      tree_id)
        .value_or("");
  }
  static std::string SyncUuid(int sync_id) {
    return GetContentResolver()
        ->QueryString(TableSync::URI, TableSync::COLUMN_UUID, "%s = %d", TableSync::COLUMN_ID,
                      sync_id)
        .value_or("");
  }

  // A device row (another account unless is_mine), online, of the stored type, with one address.
  static void InsertDevice(int id, bool is_mine, int type = 2, const char* ip = nullptr,
                           int route_port = 9527) {
    test::PutDevice(id, test::Uuid(100 + id), "peer" + std::to_string(id), is_mine, true, type,
                    route_port);
    if (ip != nullptr && !HasFatalFailure()) test::PutDeviceIp(id, ip);
  }
  // A tree row of another device (no database of its own); its id.
  static int InsertRemoteTree(int n, int sync_id, int device_id) {
    ContentValues v;
    v.Put(TableTree::COLUMN_UUID, test::Uuid(n));
    v.Put(TableTree::COLUMN_ROOT, "/remote/" + std::to_string(n));
    v.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    v.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
    v.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    v.Put(TableTree::COLUMN_LAST_FIND, static_cast<int64_t>(-1));
    v.Put(TableTree::COLUMN_BACKUP_TYPE, TableTree::BACKUP_NONE);
    v.Put(TableTree::COLUMN_IS_ENABLED, true);
    return GetContentResolver()->Insert(TableTree::URI, v, OP_ON_CONFLICT_NONE);
  }
  static void PutShare(int device_id, int sync_id, int perm) {
    ContentValues v;
    v.Put(TableShareSync::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    v.Put(TableShareSync::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
    v.Put(TableShareSync::COLUMN_SYNC_PERM, static_cast<int32_t>(perm));
    ASSERT_GE(GetContentResolver()->Insert(TableShareSync::URI, v, OP_ON_CONFLICT_REPLACE), 0);
  }
  static void SetSyncColumns(int sync_id, int type, int creator) {
    ContentValues v;
    v.Put(TableSync::COLUMN_TYPE, static_cast<int32_t>(type));
    v.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(creator));
    ASSERT_EQ(1, GetContentResolver()->Update(TableSync::URI, v, "%s = %d", TableSync::COLUMN_ID,
                                              sync_id));
  }
  static int TreeRowStatus(int tree_id) {
    return GetContentResolver()->QueryInt32(TableTree::URI, TableTree::COLUMN_STATUS, -1, "%s = %d",
                                            TableTree::COLUMN_ID, tree_id);
  }

  QuorvelKernel* kernel_ = nullptr;
  test::TempDir dir_;
  test::LogCapture log_;
  std::string app_data_;
};

// ---- Codes of each area ----

TEST_F(QuorvelKernelApiTest, RootsAndPathsThatLeaveTheirStartAreRefused) {
  auto [sync_id, tree_id] = SyncWithLocalTree("s");
  const std::string other = Folder("other");
  for (const char* bad : {"docs", "/../x", "/a/../../x", ""}) {
    SCOPED_TRACE(bad);
    TreeInfo tree;
    EXPECT_EQ(ERR_INVALID_PATH, kernel_->CreateTree(sync_id, bad, &tree));
    EXPECT_EQ(ERR_INVALID_PATH, kernel_->SetTreeRoot(tree_id, bad));
    EXPECT_EQ(ERR_INVALID_PATH, kernel_->AddFavorite(tree_id, bad));
    EXPECT_EQ(ERR_INVALID_PATH, kernel_->DelFavorite(tree_id, bad));
    EXPECT_EQ(0, kernel_->GetFavoriteStatus(tree_id, bad));
    BackupInfo backup;
    EXPECT_EQ(ERR_INVALID_PATH, kernel_->CreateBackup("b", bad, &backup));
    EXPECT_EQ(ERR_INVALID_PATH, kernel_->SetBackupRoot(bad));
    int task = -1;
    EXPECT_EQ(ERR_INVALID_PATH, kernel_->StartupDownload(sync_id, bad, other + "/f", &task));
    EXPECT_EQ(ERR_INVALID_PATH, kernel_->StartupDownload(sync_id, "/f", bad, &task));
  }
  EXPECT_TRUE(log_.Has(LOG_ERROR, "Invalid path of favorite(/../x)"));
  EXPECT_TRUE(log_.Has(LOG_ERROR, "Invalid path of tree_root(docs)"));
  // A ".." that stays beneath the start is normalised away.
  EXPECT_EQ(0, kernel_->AddFavorite(tree_id, "/a/../docs"));
  EXPECT_EQ(1, kernel_->GetFavoriteStatus(tree_id, "/docs"));
}

TEST_F(QuorvelKernelApiTest, MissingTreesSyncsAndDevicesGiveTheirCodes) {
  auto [sync_id, tree_id] = SyncWithLocalTree("s");
  const std::string root = Folder("r");
  const int kNoTree = 999;
  const int kNoSync = 998;
  TreeInfo tree_info;
  SyncInfo sync_info;
  TreeStatus status;
  TreePairStatus pair;
  int mode = -1;
  int time = -1;
  int perm = -1;
  int discover = -1;
  ListSyncResult listing;
  std::vector<std::string> waiting;
  struct Case {
    const char* what;
    int code;
    int expected;
  };
  const Case cases[] = {
      {"QueryTreeInfo", kernel_->QueryTreeInfo(kNoTree, &tree_info), ERR_TREE_NOENT},
      {"SetTreeRoot", kernel_->SetTreeRoot(kNoTree, root.c_str()), ERR_TREE_NOENT},
      {"DestroyTree", kernel_->DestroyTree(kNoTree), ERR_TREE_NOENT},
      {"EnableSync", kernel_->EnableSync(kNoTree), ERR_TREE_NOENT},
      {"DisableSync", kernel_->DisableSync(kNoTree), ERR_TREE_NOENT},
      {"QueryTreeStatus", kernel_->QueryTreeStatus(kNoTree, &status), ERR_TREE_NOENT},
      {"QueryFoldersWaitingForDisk", kernel_->QueryFoldersWaitingForDisk(kNoTree, &waiting),
       ERR_TREE_NOENT},
      {"QueryTreePairStatus", kernel_->QueryTreePairStatus(tree_id, kNoTree, &pair),
       ERR_TREE_NOENT},
      {"SetSyncMode", kernel_->SetSyncMode(kNoTree, tree_id, 1, 0), ERR_TREE_NOENT},
      {"GetSyncMode", kernel_->GetSyncMode(tree_id, kNoTree, &mode, &time), ERR_TREE_NOENT},
      {"AddFavorite", kernel_->AddFavorite(kNoTree, "/a"), ERR_TREE_NOENT},
      {"QuerySyncInfo", kernel_->QuerySyncInfo(kNoSync, &sync_info), ERR_SYNC_NOENT},
      {"DestroySync", kernel_->DestroySync(kNoSync), ERR_SYNC_NOENT},
      {"CreateTree", kernel_->CreateTree(kNoSync, root.c_str(), &tree_info), ERR_SYNC_NOENT},
      {"ListSync", kernel_->ListSync(kNoSync, "/", &listing), ERR_SYNC_NOENT},
      {"StartupDiscoverDevice", kernel_->StartupDiscoverDevice(kNoSync, &discover), ERR_SYNC_NOENT},
      {"DisconnectShareSync", kernel_->DisconnectShareSync(kNoSync), ERR_SYNC_NOENT},
      {"SetShareSyncPerm", kernel_->SetShareSyncPerm(5, kNoSync, 1), ERR_SYNC_NOENT},
      {"GetShareSyncPerm", kernel_->GetShareSyncPerm(0, kNoSync, &perm), ERR_SYNC_NOENT},
      {"GetShareSyncPerm(no share)", kernel_->GetShareSyncPerm(5, sync_id, &perm),
       ERR_SHARESYNC_NOENT},
      {"SetLocalDeviceAsCreator", kernel_->SetLocalDeviceAsCreator(kNoSync), ERR_SYNC_NOENT},
      {"ImportSync", kernel_->ImportSync("\xff\xff\xff", &sync_info), ERR_INVALID_SYNCBLOB},
      {"QueryTreeStatus(all)", kernel_->QueryTreeStatus(-1, &status), ERR_OK},
      {"QueryTreeStatus(local)", kernel_->QueryTreeStatus(tree_id, &status), ERR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, c.code);
  }
  EXPECT_EQ(0, status.num_file_to_download);
  EXPECT_FALSE(status.is_transfering);
  EXPECT_TRUE(log_.Has(LOG_ERROR, "Tree(999) does not exist"));
}

TEST_F(QuorvelKernelApiTest, CreatedSyncsAndTreesAreListedAndPushed) {
  auto [sync_id, tree_id] = SyncWithLocalTree("docs");
  ASSERT_TRUE(WaitHanded(MC_ISSUE_PUSH_SYNC_INFO_REQUEST, 1));
  ASSERT_TRUE(WaitHanded(MC_ISSUE_PUSH_TREE_INFO_REQUEST, 1));
  TreeInfo tree;
  ASSERT_EQ(0, kernel_->QueryTreeInfo(tree_id, &tree));
  EXPECT_EQ(dir_.Sub("docs"), tree.tree_root);
  EXPECT_TRUE(tree.is_local);
  EXPECT_TRUE(tree.is_sync_enabled);
  // The cache rebuilds on its own thread.
  SyncInfo sync;
  EXPECT_TRUE(test::WaitUntil([&, id = sync_id] { return kernel_->QuerySyncInfo(id, &sync) == 0; },
                              kWaitMs));
  EXPECT_EQ("docs", sync.sync_name);
  ASSERT_EQ(1u, sync.trees.size());
  EXPECT_EQ(tree_id, sync.trees[0].tree_id);
  QuerySyncInfoResult all;
  EXPECT_EQ(0, kernel_->QuerySyncInfo(&all));
  EXPECT_EQ(1u, all.sync_infos.size());
  // Roots already used, nested, or missing.
  TreeInfo again;
  EXPECT_EQ(ERR_TREE_EXIST, kernel_->CreateTree(sync_id, dir_.Sub("docs").c_str(), &again));
  EXPECT_EQ(ERR_NESTED_TREE, kernel_->CreateTree(sync_id, Folder("docs/in").c_str(), &again));
  EXPECT_EQ(ERR_DIR_NOENT, kernel_->CreateTree(sync_id, dir_.Sub("none").c_str(), &again));

  std::string blob = "unchanged";
  EXPECT_EQ(0, kernel_->ExportSync(sync_id, &blob));
  EXPECT_EQ("unchanged", blob);
  MsgSyncBlob good;
  good.set_sync_uuid(test::Uuid(7));
  good.set_sync_name("x");
  SyncInfo untouched;
  EXPECT_EQ(0, kernel_->ImportSync(good.SerializeAsString(), &untouched));
  EXPECT_TRUE(untouched.sync_uuid.empty());

  EXPECT_EQ(0, kernel_->DestroySync(sync_id));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeRowStatus(tree_id));
  // Gone from the lists as the call returns: a list read right after the delete (the user
  // interface reads one for every change it hears of) does not bring the sync back.
  EXPECT_EQ(ERR_SYNC_NOENT, kernel_->QuerySyncInfo(sync_id, &sync));
  EXPECT_EQ(0, kernel_->QuerySyncInfo(&all));
  EXPECT_TRUE(all.sync_infos.empty());
  EXPECT_TRUE(WaitHanded(MC_ISSUE_PUSH_SYNC_INFO_REQUEST, 2));
}

TEST_F(QuorvelKernelApiTest, FavouritesReplaceCoverAndReportTheirStatus) {
  auto [sync_id, tree_id] = SyncWithLocalTree("s");
  (void)sync_id;
  // "/" covers everything.
  EXPECT_EQ(0, kernel_->AddFavorite(tree_id, "/"));
  EXPECT_EQ(ERR_FAVOURITE_EXIST, kernel_->AddFavorite(tree_id, "/docs"));
  EXPECT_EQ(2, kernel_->GetFavoriteStatus(tree_id, "/docs"));
  EXPECT_EQ(1, kernel_->GetFavoriteStatus(tree_id, "/"));
  EXPECT_EQ(0, kernel_->DelFavorite(tree_id, "/"));

  // "/" after /docs replaces it.
  EXPECT_EQ(0, kernel_->AddFavorite(tree_id, "/docs"));
  EXPECT_EQ(0, kernel_->AddFavorite(tree_id, "/"));
  EXPECT_EQ(ERR_FAVOURITE_NOENT, kernel_->DelFavorite(tree_id, "/docs"));
  EXPECT_EQ(0, kernel_->DelFavorite(tree_id, "/"));

  EXPECT_EQ(0, kernel_->AddFavorite(tree_id, "/a"));
  const struct {
    const char* path;
    int status;
  } statuses[] = {{"/a/b", 2}, {"/a", 1}, {"/", 0}, {"/ab", 0}, {"/c", 0}};
  for (const auto& s : statuses) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(s.status, kernel_->GetFavoriteStatus(tree_id, s.path));
  }
  EXPECT_EQ(ERR_FAVOURITE_NOENT, kernel_->DelFavorite(tree_id, "/c"));
}

// The folders inside a tree that wait for their disk are named as the scan reports them: a wait
// begins, another joins it, one ends, the last ends. While the tree's own folder is missing the
// status speaks of the whole folder, and no folder inside is named.
TEST_F(QuorvelKernelApiTest, FoldersWaitingForTheirDiskAreNamedAsTheScanReportsThem) {
  auto [sync_id, tree_id] = SyncWithLocalTree("s");
  (void)sync_id;
  const std::string uuid = TreeUuid(tree_id);
  const std::string root = dir_.Sub("s");
  const struct {
    std::vector<std::string> reported;
    int status;
  } steps[] = {
      {{"/sub"}, ERR_FOLDER_NOT_MOUNTED},
      {{"/sub", "/照片/\xff disk"}, ERR_FOLDER_NOT_MOUNTED},
      {{"/照片/\xff disk"}, ERR_FOLDER_NOT_MOUNTED},
      {{}, ERR_OK},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.reported.size());
    ReportFoldersWaitingForDisk(tree_id, uuid, root, step.reported);
    std::vector<std::string> named = {"stale"};
    EXPECT_EQ(ERR_OK, kernel_->QueryFoldersWaitingForDisk(tree_id, &named));
    EXPECT_EQ(step.reported, named);
    TreeStatus status;
    EXPECT_EQ(step.status, kernel_->QueryTreeStatus(tree_id, &status));
  }
  // The tree's own folder gone while /sub waits, and back.
  ReportFoldersWaitingForDisk(tree_id, uuid, root, {"/sub"});
  ReportTreeFolder(tree_id, uuid, root, ERR_FOLDER_NOT_MOUNTED, "gone for the test");
  std::vector<std::string> named;
  EXPECT_EQ(ERR_OK, kernel_->QueryFoldersWaitingForDisk(tree_id, &named));
  EXPECT_TRUE(named.empty());
  TreeStatus status;
  EXPECT_EQ(ERR_FOLDER_NOT_MOUNTED, kernel_->QueryTreeStatus(tree_id, &status));
  ReportTreeFolder(tree_id, uuid, root, ERR_OK, "");
  EXPECT_EQ(ERR_OK, kernel_->QueryFoldersWaitingForDisk(tree_id, &named));
  EXPECT_EQ(std::vector<std::string>{"/sub"}, named);
  ReportFoldersWaitingForDisk(tree_id, uuid, root, {});
  EXPECT_EQ(ERR_GENERAL, kernel_->QueryFoldersWaitingForDisk(tree_id, nullptr));
}

TEST_F(QuorvelKernelApiTest, SetTreeRootKeepsRowsForItsOwnRootAndEmptiesThemForANewOne) {
  auto [sync_id, tree_id] = SyncWithLocalTree("s");
  (void)sync_id;
  const std::string uuid = TreeUuid(tree_id);
  PutFileRow(uuid, "/a", 1);
  EXPECT_EQ(0, kernel_->SetTreeRoot(tree_id, dir_.Sub("s").c_str()));
  EXPECT_EQ(0, kernel_->SetTreeRoot(tree_id, (dir_.Sub("s") + "/").c_str()));
  EXPECT_EQ(1, CountFileRows(uuid));
  EXPECT_EQ(ERR_DIR_NOENT, kernel_->SetTreeRoot(tree_id, dir_.Sub("missing").c_str()));
  EXPECT_EQ(1, CountFileRows(uuid));
  const std::string moved = Folder("moved");
  ClearHanded();
  EXPECT_EQ(0, kernel_->SetTreeRoot(tree_id, moved.c_str()));
  EXPECT_EQ(0, CountFileRows(uuid));
  TreeInfo tree;
  ASSERT_EQ(0, kernel_->QueryTreeInfo(tree_id, &tree));
  EXPECT_EQ(moved, tree.tree_root);
  EXPECT_TRUE(WaitHanded(MC_ISSUE_PUSH_TREE_INFO_REQUEST, 1));
}

// The tree's own path given again as its root: a folder there that is not the one recorded (the
// real one is lost, and the user takes what stands there) becomes the tree's folder, recorded at
// once, and its rows start again from its first scan, as for any new root. The recorded folder
// itself is left as it is.
TEST_F(QuorvelKernelApiTest, SetTreeRootOnItsOwnPathTakesTheFolderStandingThere) {
  auto [sync_id, tree_id] = SyncWithLocalTree("s");
  (void)sync_id;
  const std::string uuid = TreeUuid(tree_id);
  const std::string root = dir_.Sub("s");
  PutFileRow(uuid, "/a", 1);
  TreeFolderId real;
  ASSERT_EQ(ERR_OK, ReadTreeFolderId(root, &real));
  ASSERT_TRUE(SaveTreeFolderId(uuid, real));
  EXPECT_EQ(0, kernel_->SetTreeRoot(tree_id, root.c_str()));
  EXPECT_EQ(1, CountFileRows(uuid)) << "the recorded folder is the tree's already";

  ASSERT_EQ(0, rename(root.c_str(), (root + ".lost").c_str()));
  EXPECT_EQ(ERR_DIR_NOENT, kernel_->SetTreeRoot(tree_id, root.c_str()));
  EXPECT_EQ(1, CountFileRows(uuid));
  Folder("s");
  std::ofstream(root + "/other.txt") << "not the tree's";
  EXPECT_EQ(0, kernel_->SetTreeRoot(tree_id, root.c_str()));
  EXPECT_EQ(0, CountFileRows(uuid));
  TreeFolderId now, recorded;
  ASSERT_EQ(ERR_OK, ReadTreeFolderId(root, &now));
  ASSERT_TRUE(LoadTreeFolderId(uuid, &recorded));
  EXPECT_EQ(now, recorded);
  EXPECT_NE(real, recorded);
}

TEST_F(QuorvelKernelApiTest, EnableDisableAndSyncOnceAskForThePairsOfEnabledLocalTrees) {
  auto [sync_id, local] = SyncWithLocalTree("s");
  InsertDevice(5, true);
  InsertDevice(6, true);
  const int remote_a = InsertRemoteTree(40, sync_id, 5);
  const int remote_b = InsertRemoteTree(41, sync_id, 6);
  const std::multiset<std::pair<int, int>> both{{local, remote_a}, {local, remote_b}};
  ASSERT_TRUE(WaitPairs(both)) << "each new pair is synced once";
  ClearHanded();
  EXPECT_EQ(0, kernel_->SyncOnce(sync_id));
  EXPECT_TRUE(WaitPairs(both));
  Settle();
  EXPECT_EQ(both, SyncPairs());

  EXPECT_EQ(0, kernel_->DisableSync(local));
  TreeInfo tree;
  ASSERT_EQ(0, kernel_->QueryTreeInfo(local, &tree));
  EXPECT_FALSE(tree.is_sync_enabled);
  ClearHanded();
  EXPECT_EQ(0, kernel_->SyncOnce(sync_id));
  Settle();
  EXPECT_TRUE(SyncPairs().empty());
  // Only local trees are switched.
  EXPECT_EQ(ERR_TREE_NOENT, kernel_->EnableSync(remote_a));
  EXPECT_EQ(0, kernel_->EnableSync(local));
}

TEST_F(QuorvelKernelApiTest, SyncModeBackToAutomaticAsksForOneSyncOfThePair) {
  auto [sync_id, local] = SyncWithLocalTree("s");
  InsertDevice(5, true);
  const int remote = InsertRemoteTree(40, sync_id, 5);
  int mode = -1;
  int time = -1;
  EXPECT_EQ(0, kernel_->GetSyncMode(local, remote, &mode, &time));
  EXPECT_EQ(0, mode);
  ASSERT_TRUE(WaitPairs({{local, remote}})) << "a new pair is synced once";
  ASSERT_TRUE(WaitHanded(MC_ISSUE_PUSH_SYNC_INFO_REQUEST, 1)) << "the new sync is pushed";
  ClearHanded();
  EXPECT_EQ(0, kernel_->SetSyncMode(local, remote, 2, 90));
  EXPECT_EQ(0, kernel_->GetSyncMode(local, remote, &mode, &time));
  EXPECT_EQ(2, mode);
  EXPECT_EQ(90, time);
  EXPECT_EQ(0, kernel_->SetSyncMode(local, remote, 1, 0));
  EXPECT_EQ(0, kernel_->SetSyncMode(local, remote, 0, 0));
  EXPECT_EQ(0, kernel_->SetSyncMode(local, remote, 0, 0));
  EXPECT_TRUE(WaitHanded(MC_ISSUE_PUSH_SYNC_INFO_REQUEST, 4));
  EXPECT_TRUE(test::WaitUntil([&] { return !SyncPairs().empty(); }, kWaitMs));
  Settle();
  EXPECT_EQ((std::multiset<std::pair<int, int>>{{local, remote}}), SyncPairs());
  // The remote tree's device hears of every change.
  EXPECT_EQ(4, CountHanded(MC_ISSUE_PUSH_SYNC_INFO_REQUEST));
  EXPECT_EQ(ERR_TREE_NOENT, kernel_->SetSyncMode(remote, local, 0, 0));
}

// ---- Favourites' local copies ----

TEST_F(QuorvelKernelApiTest, DelFavoriteRemovesTheLocalCopyButNothingOutsideTheRoot) {
  auto [sync_id, tree_id] = SyncWithLocalTree("s");
  (void)sync_id;
  const std::string root = dir_.Sub("s");
  const std::string outside = Folder("outside");
  ASSERT_EQ(0, OsCreateDirectory(outside + "/keep", true));
  ASSERT_EQ(0, OsCreateDirectory(root + "/docs/sub", true));
  auto write = [](const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("x", f);
    fclose(f);
  };
  write(outside + "/file");
  write(outside + "/keep/inner");
  write(root + "/docs/sub/f");
  write(root + "/other");
  ASSERT_EQ(0, symlink(outside.c_str(), (root + "/docs/to_dir").c_str()));
  ASSERT_EQ(0, symlink((outside + "/file").c_str(), (root + "/docs/to_file").c_str()));
  const std::string uuid = TreeUuid(tree_id);
  for (const char* path : {"/docs", "/docs/sub", "/docs/sub/f", "/docs2", "/other"})
    PutFileRow(uuid, path, std::string(path) == "/docs" ? 2 : 1);

  ASSERT_EQ(0, kernel_->AddFavorite(tree_id, "/docs"));
  ASSERT_EQ(0, kernel_->DelFavorite(tree_id, "/docs"));
  struct stat st;
  EXPECT_NE(0, lstat((root + "/docs").c_str(), &st));
  EXPECT_EQ(0, stat((outside + "/file").c_str(), &st));
  EXPECT_EQ(0, stat((outside + "/keep/inner").c_str(), &st));
  EXPECT_EQ(0, stat((root + "/other").c_str(), &st));
  // Rows of the favourite and beneath it go; a sibling sharing its first letters stays.
  EXPECT_EQ(2, CountFileRows(uuid));

  // A favourite reached through a link leaves the disk alone.
  ASSERT_EQ(0, symlink(outside.c_str(), (root + "/via").c_str()));
  ASSERT_EQ(0, kernel_->AddFavorite(tree_id, "/via/keep"));
  ASSERT_EQ(0, kernel_->DelFavorite(tree_id, "/via/keep"));
  EXPECT_EQ(0, stat((outside + "/keep/inner").c_str(), &st));

  // A favourite that is itself a link goes as a link.
  ASSERT_EQ(0, kernel_->AddFavorite(tree_id, "/via"));
  ASSERT_EQ(0, kernel_->DelFavorite(tree_id, "/via"));
  EXPECT_NE(0, lstat((root + "/via").c_str(), &st));
  EXPECT_EQ(0, stat((outside + "/keep/inner").c_str(), &st));

  // "/" empties the root, keeps it, and leaves what links inside point at.
  ASSERT_EQ(0, symlink(outside.c_str(), (root + "/again").c_str()));
  ASSERT_EQ(0, kernel_->AddFavorite(tree_id, "/"));
  ASSERT_EQ(0, kernel_->DelFavorite(tree_id, "/"));
  EXPECT_EQ(0, stat(root.c_str(), &st));
  EXPECT_NE(0, lstat((root + "/other").c_str(), &st));
  EXPECT_NE(0, lstat((root + "/again").c_str(), &st));
  EXPECT_EQ(0, stat((outside + "/file").c_str(), &st));
  EXPECT_EQ(0, stat((outside + "/keep/inner").c_str(), &st));
  EXPECT_EQ(0, CountFileRows(uuid));
}

// ---- Listings ----

TEST_F(QuorvelKernelApiTest, ListSyncMergesAFreshPeerCopyWithTheLocalTree) {
  auto [sync_id, local] = SyncWithLocalTree("s");
  const std::string local_uuid = TreeUuid(local);
  PutFileRow(local_uuid, "/a", 2);
  PutFileRow(local_uuid, "/a/b", 1);
  PutFileRow(local_uuid, "/c", 1);
  PutFileRow(local_uuid, "/ab", 1);

  // A peer of this account with a tree of the sync, merged as its report says.
  const int device_id = AddFreshPeerCopy(
      sync_id, 300, {{"/a", FT_DIR}, {"/p", FT_REG}, {"/q", FT_DIR}, {"/q/r", FT_REG}});
  ASSERT_GT(device_id, 0);

  auto names = [&, sync_id = sync_id](const char* path) {
    ListSyncResult result;
    EXPECT_EQ(0, kernel_->ListSync(sync_id, path, &result));
    std::vector<std::pair<std::string, int>> out;
    for (const FileMeta& f : result.files) out.push_back({f.name, f.type});
    return out;
  };
  // The peer's names first, then the local ones it lacks; each name once, in path order.
  EXPECT_EQ(
      (std::vector<std::pair<std::string, int>>{{"a", 1}, {"p", 0}, {"q", 1}, {"ab", 0}, {"c", 0}}),
      names("/"));
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"b", 0}}), names("/a"));
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"r", 0}}), names("/q/"));

  // A phone's copy never serves a listing; stale or not, it is not asked either (no address).
  ContentValues phone;
  phone.Put(TableDevice::COLUMN_TYPE, static_cast<int32_t>(5));
  ASSERT_EQ(1, GetContentResolver()->Update(TableDevice::URI, phone, "%s = %d",
                                            TableDevice::COLUMN_ID, device_id));
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"a", 1}, {"ab", 0}, {"c", 0}}), names("/"));
  // A stopped core has no sync to list.
  kernel_->Shutdown();
  ListSyncResult result;
  EXPECT_EQ(ERR_SYNC_NOENT, kernel_->ListSync(sync_id, "/", &result));
}

// A folder lists its direct children only, whatever script its name and its parents' names are
// in, on the device that holds the files and on one that lists them from a peer's copy.
TEST_F(QuorvelKernelApiTest, ListSyncGivesDirectChildrenForNamesInAnyScript) {
  std::string long_name;
  for (int i = 0; i < 85; ++i) long_name += "\u4e2d";       // 255 bytes of 3-byte characters
  const std::string names[] = {"\u6587\u6863\u8d44\u6599",  // 文档资料
                               "\U0001f4c1",                // 📁
                               "caf\u00e9",                 // precomposed accent
                               "cafe\u0301",                // combining accent
                               long_name,
                               "100%",
                               "a_b",
                               "back\\slash",
                               "plain"};
  using Listing = std::set<std::pair<std::string, int>>;
  std::vector<std::pair<std::string, MsgFileType>> rows;
  std::vector<std::pair<std::string, Listing>> expected = {{"/", {}}};
  for (const std::string& n : names) {
    const std::string top = "/" + n, mid = top + "/" + n, year = mid + "/2024";
    for (const auto& row :
         std::vector<std::pair<std::string, MsgFileType>>{{top, FT_DIR},
                                                          {top + "/h.txt", FT_REG},
                                                          {mid, FT_DIR},
                                                          {mid + "/f.txt", FT_REG},
                                                          {year, FT_DIR},
                                                          {year + "/g.txt", FT_REG},
                                                          {year + "/" + n, FT_DIR},
                                                          {year + "/" + n + "/i.txt", FT_REG}}) {
      rows.push_back(row);
    }
    expected[0].second.insert({n, 1});
    expected.push_back({top, {{"h.txt", 0}, {n, 1}}});
    expected.push_back({mid, {{"f.txt", 0}, {"2024", 1}}});
    expected.push_back({year, {{"g.txt", 0}, {n, 1}}});
    expected.push_back({year + "/" + n, {{"i.txt", 0}}});
  }
  // The creator: the rows are its own tree's.
  auto [own_sync, own_tree] = SyncWithLocalTree("own");
  const std::string own_uuid = TreeUuid(own_tree);
  for (const auto& [path, type] : rows) PutFileRow(own_uuid, path, type == FT_DIR ? 2 : 1);
  // A joining device: its own tree is still empty, the rows are its peer's.
  auto [joined_sync, joined_tree] = SyncWithLocalTree("joined");
  ASSERT_GT(AddFreshPeerCopy(joined_sync, 400, rows), 0);
  for (int sync_id : {own_sync, joined_sync}) {
    for (const auto& [folder, listing] : expected) {
      SCOPED_TRACE(folder);
      ListSyncResult result;
      ASSERT_EQ(0, kernel_->ListSync(sync_id, folder, &result));
      Listing got;
      for (const FileMeta& f : result.files) got.insert({f.name, f.type});
      EXPECT_EQ(got, listing);
    }
  }
}

// ---- Device, account and settings ----

TEST_F(QuorvelKernelApiTest, PortSettersShareOnePattern) {
  struct Setter {
    const char* name;
    int (QuorvelKernel::*set)(int);
    int (QuorvelKernel::*get)();
    int type;
  };
  const Setter setters[] = {
      {"data", &QuorvelKernel::SetDataPort, &QuorvelKernel::GetDataPort, SOCK_STREAM},
      {"route", &QuorvelKernel::SetRoutePort, &QuorvelKernel::GetRoutePort, SOCK_STREAM},
      {"discover", &QuorvelKernel::SetDiscoverPort, &QuorvelKernel::GetDiscoverPort, SOCK_DGRAM},
  };
  int next_free = 20100;
  for (const Setter& s : setters) {
    SCOPED_TRACE(s.name);
    const int current = (kernel_->*s.get)();
    ClearHanded();
    EXPECT_EQ(0, (kernel_->*s.set)(current));
    EXPECT_EQ(ERR_INVALID_PORT, (kernel_->*s.set)(80));
    EXPECT_EQ(ERR_INVALID_PORT, (kernel_->*s.set)(65536));
    {
      HeldPort held(s.type, 20000);
      ASSERT_TRUE(held.ok());
      EXPECT_EQ(ERR_ADDRINUSE, (kernel_->*s.set)(20000));
    }
    EXPECT_EQ(current, (kernel_->*s.get)());
    const int port = next_free++;
    EXPECT_EQ(0, (kernel_->*s.set)(port));
    EXPECT_EQ(port, (kernel_->*s.get)());
    // The new port is taken by the core: nobody else can bind it now.
    EXPECT_FALSE(HeldPort(s.type, port).ok());
    if (s.type == SOCK_STREAM) {
      EXPECT_TRUE(WaitHanded(MC_ISSUE_PUSH_DEVICE_META_REQUEST, 1));
    } else {
      Settle();
      EXPECT_EQ(0, CountHanded(MC_ISSUE_PUSH_DEVICE_META_REQUEST));
    }
  }
  EXPECT_TRUE(log_.Has(LOG_ERROR, "Invalid port(80)"));
  EXPECT_TRUE(log_.Has(LOG_ERROR, "Port(20000) has been used."));
  // Saved: the local device row and the next start hold the new ports.
  EXPECT_EQ(20100, GetContentResolver()->QueryInt32(TableDevice::URI, TableDevice::COLUMN_DATA_PORT,
                                                    -1, "%s = 0", TableDevice::COLUMN_ID));
  kernel_->Shutdown();
  ASSERT_EQ(0, Start());
  EXPECT_EQ(20100, kernel_->GetDataPort());
  EXPECT_EQ(20101, kernel_->GetRoutePort());
  EXPECT_EQ(20102, kernel_->GetDiscoverPort());
}

TEST_F(QuorvelKernelApiTest, SettingsAreStoredAndPlaceholdersKeepNothing) {
  EXPECT_EQ(0, kernel_->SetDeviceName("box"));
  EXPECT_EQ("box", kernel_->GetDeviceName());
  EXPECT_TRUE(WaitHanded(MC_ISSUE_PUSH_DEVICE_META_REQUEST, 1));
  EXPECT_EQ(0, kernel_->SetSyncInterval(1800));
  EXPECT_EQ(1800, kernel_->GetSyncInterval());
  const int discover = kernel_->GetDiscoverPort();

  const std::string backup_root = Folder("backups");
  InsertDevice(5, true);
  ClearHanded();
  EXPECT_EQ(0, kernel_->SetBackupRoot(backup_root + "/"));
  EXPECT_EQ(backup_root, kernel_->GetBackupRoot());
  EXPECT_EQ(backup_root + "/peer5",
            GetContentResolver()
                ->QueryString(TableDevice::URI, TableDevice::COLUMN_BACKUP_ROOT, "%s = 5",
                              TableDevice::COLUMN_ID)
                .value_or(""));
  EXPECT_TRUE(WaitHanded(MC_ISSUE_PUSH_DEVICE_META_REQUEST, 1));
  ClearHanded();
  EXPECT_EQ(0, kernel_->SetBackupRoot(backup_root));
  Settle();
  EXPECT_EQ(0, CountHanded(MC_ISSUE_PUSH_DEVICE_META_REQUEST));

  EXPECT_EQ(0, kernel_->SetTransferThreadCount(8));
  EXPECT_EQ(0, kernel_->GetTransferThreadCount());
  EXPECT_EQ(0, kernel_->SetUploadLimit(100));
  EXPECT_EQ(0, kernel_->SetDownloadLimit(100));
  EXPECT_EQ(0, kernel_->GetUploadLimit());
  EXPECT_EQ(0, kernel_->GetDownloadLimit());

  kernel_->Shutdown();
  ASSERT_EQ(0, Start());
  EXPECT_EQ("box", kernel_->GetDeviceName());
  EXPECT_EQ(1800, kernel_->GetSyncInterval());
  EXPECT_EQ(discover, kernel_->GetDiscoverPort());
  EXPECT_EQ(backup_root, kernel_->GetBackupRoot());
  kernel_->Shutdown();
  for (int64_t placeholder :
       {static_cast<int64_t>(kernel_->GetTransferThreadCount()), kernel_->GetUploadLimit(),
        kernel_->GetDownloadLimit(), static_cast<int64_t>(kernel_->SetUploadLimit(1))}) {
    EXPECT_EQ(1, placeholder);
  }
}

TEST_F(QuorvelKernelApiTest, SameAccountAfterARestartIsNoTokenChange) {
  // After a restart the password is no longer held in memory; what is stored decides.
  kernel_->Shutdown();
  Config::ResetToDefaults();  // a new process holds nothing in memory
  ASSERT_EQ(0, Start());
  ClearHanded();
  EXPECT_EQ(0, kernel_->SetAccount("user", "passwd1234"));
  Settle();
  EXPECT_EQ(0, CountHanded(MC_ISSUE_TOKEN_CHANGED_REQUEST));
  EXPECT_TRUE(log_.Has(LOG_INFO, "SetAccount OK"));

  EXPECT_EQ(0, kernel_->SetAccount("user", "another1234"));
  ASSERT_TRUE(WaitHanded(MC_ISSUE_TOKEN_CHANGED_REQUEST, 1));
  EXPECT_EQ(0, kernel_->SetAccount("other", "another1234"));
  ASSERT_TRUE(WaitHanded(MC_ISSUE_TOKEN_CHANGED_REQUEST, 2));
  std::vector<std::string> origins;
  for (const Handed& h : HandedCopy()) {
    MsgIssueTokenChangedRequest request;
    if (h.code == MC_ISSUE_TOKEN_CHANGED_REQUEST && request.ParseFromString(h.body))
      origins.push_back(request.origin_token());
  }
  EXPECT_EQ((std::vector<std::string>{"user", "user"}), origins);
  EXPECT_EQ("other", kernel_->GetAccountName());
}

// ---- Sharing ----

// What an earlier build kept of other devices' offers beyond the bounds (a store flooded with
// offered folders, as it carries them over) is dropped at the next start, by the rule that holds
// for new offers: the sender holding the most loses its oldest offers first, and a new contact's
// small offer stays; an offer naming more folders than one sync may hold beside this device's
// own goes, as such an offer now changes nothing.
TEST_F(QuorvelKernelApiTest, AStartDropsOffersAnEarlierBuildKeptBeyondTheBounds) {
  struct Offer {
    int folders;
    bool kept;
  };
  const struct Case {
    const char* name;
    std::vector<std::vector<Offer>> senders;  // each sender's offers, oldest first
  } cases[] = {
      {"a host's flood beside a contact's offer",
       {{{2, true}},
        {{2000, false}, {2000, false}, {2000, false}, {2000, false}, {2000, true}, {2000, true}}}},
      {"one offer of more folders than a sync holds", {{{kMaxSyncFoldersOfOthers + 1, false}}}},
      {"one offer of as many as a sync holds", {{{kMaxSyncFoldersOfOthers, true}}}},
  };
  int n = 600000;
  auto add_device = [&](const std::string& ip) {
    ContentValues device;
    device.Put(TableDevice::COLUMN_UUID, test::Uuid(n++));
    device.Put(TableDevice::COLUMN_NAME, "offering");
    device.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(9527));
    device.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(9525));
    device.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE);
    device.Put(TableDevice::COLUMN_TYPE, static_cast<int32_t>(2));
    device.Put(TableDevice::COLUMN_IS_MINE, false);
    const InsertResult added =
        GetContentResolver()->InsertEx(TableDevice::URI, device, OP_ON_CONFLICT_NONE);
    EXPECT_TRUE(added.ok);
    ContentValues address;
    address.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(added.row_id));
    address.Put(TableDeviceIP::COLUMN_IP, ip);
    address.Put(TableDeviceIP::COLUMN_IS_IPV6, false);
    address.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, static_cast<int64_t>(-1));
    EXPECT_TRUE(
        GetContentResolver()->InsertEx(TableDeviceIP::URI, address, OP_ON_CONFLICT_NONE).ok);
    return static_cast<int>(added.row_id);
  };
  // An offer of the device with the folders; the sync's uuid.
  auto add_offer = [&](int device_id, int folders) {
    const std::string uuid = test::Uuid(n++);
    ContentValues sync;
    sync.Put(TableSync::COLUMN_UUID, uuid);
    sync.Put(TableSync::COLUMN_NAME, "offered");
    sync.Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
    sync.Put(TableSync::COLUMN_TYPE, TableSync::TYPE_SHARED);
    sync.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
    sync.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    sync.Put(TableSync::COLUMN_PERM, TableSync::PERM_RDWR);
    const InsertResult added =
        GetContentResolver()->InsertEx(TableSync::URI, sync, OP_ON_CONFLICT_NONE);
    EXPECT_TRUE(added.ok);
    OperationList trees;
    for (int i = 0; i < folders; ++i) {
      ContentValues* tree =
          trees.NewInsert(TableTree::URI, OP_ON_CONFLICT_NONE)->GetContentValues();
      tree->Put(TableTree::COLUMN_UUID, test::Uuid(n++));
      tree->Put(TableTree::COLUMN_ROOT, "/offered");
      tree->Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
      tree->Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(added.row_id));
      tree->Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
      tree->Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
      tree->Put(TableTree::COLUMN_BACKUP_TYPE, TableTree::BACKUP_NONE);
    }
    EXPECT_EQ(folders, GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, trees));
    return uuid;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_->Shutdown();
    Config::SetHomeDir(app_data_.c_str());
    ASSERT_EQ(ERR_OK, StartupContentFramework(Config::database_dir()));
    std::vector<std::pair<std::string, bool>> stored;  // uuid, kept
    int kept_folders = 0;
    for (const std::vector<Offer>& offers : c.senders) {
      const int sender = add_device("10.0.60." + std::to_string(n % 250 + 1));
      for (const Offer& offer : offers) {
        stored.emplace_back(add_offer(sender, offer.folders), offer.kept);
        if (offer.kept) kept_folders += offer.folders;
      }
    }
    ShutdownContentFramework();

    ASSERT_EQ(0, Start());
    const int offered = GetContentResolver()->QueryInt32(
        TableTree::URI, "COUNT(*)", -1, "%s IN (SELECT %s FROM %s WHERE %s)",
        TableTree::COLUMN_SYNC_ID, TableSync::COLUMN_ID, TableSync::NAME,
        UntakenOfferCondition().c_str());
    EXPECT_EQ(kept_folders, offered);
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i].second, Sync::GetByUuid(stored[i].first) != nullptr) << "offer " << i;
    }
    // Forgotten, so that the next case's start meets only what that case stores.
    for (const auto& [uuid, kept] : stored) {
      const std::unique_ptr<Sync> sync = Sync::GetByUuid(uuid);
      if (sync == nullptr) continue;
      GetContentResolver()->Delete(TableTree::URI, "%s = %d", TableTree::COLUMN_SYNC_ID,
                                   sync->id());
      GetContentResolver()->Delete(TableSync::URI, "%s = %d", TableSync::COLUMN_ID, sync->id());
    }
  }
}

TEST_F(QuorvelKernelApiTest, SetShareSyncPermCodes) {
  auto [sync_id, local] = SyncWithLocalTree("s");
  (void)local;
  InsertDevice(5, false);
  InsertDevice(6, true);
  InsertDevice(7, false);
  PutShare(5, sync_id, TableSync::PERM_RDWR);
  const int foreign_tree = InsertRemoteTree(50, sync_id, 5);
  SetSyncColumns(sync_id, TableSync::TYPE_SHARED, 0);
  ASSERT_TRUE(WaitHanded(MC_ISSUE_PUSH_SYNC_INFO_REQUEST, 1)) << "the new sync is pushed";
  ClearHanded();
  struct Case {
    const char* what;
    int device;
    int perm;
    int expected;
  };
  const Case cases[] = {
      {"this device", 0, 1, ERR_DEVICE_NOENT},
      {"own device", 6, 1, ERR_DEVICE_NOENT},
      {"unknown device", 77, 1, ERR_DEVICE_NOENT},
      {"no share", 7, 1, ERR_SHARESYNC_NOENT},
      {"same value", 5, 3, ERR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, kernel_->SetShareSyncPerm(c.device, sync_id, c.perm));
  }
  Settle();
  EXPECT_EQ(0, CountHanded(MC_ISSUE_PUSH_SYNC_INFO_REQUEST));
  int perm = -1;
  EXPECT_EQ(0, kernel_->SetShareSyncPerm(5, sync_id, 1));
  EXPECT_EQ(0, kernel_->GetShareSyncPerm(5, sync_id, &perm));
  EXPECT_EQ(1, perm);
  // Cancelling disconnects for good and takes the device's trees out of the sync.
  EXPECT_EQ(0, kernel_->CancelShareSync(5, sync_id));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeRowStatus(foreign_tree));
  EXPECT_EQ(ERR_SHARESYNC_DISCONNECT, kernel_->SetShareSyncPerm(5, sync_id, 3));
  EXPECT_EQ(0, kernel_->SetShareSyncPerm(5, sync_id, 6));
  ASSERT_TRUE(WaitHanded(MC_ISSUE_PUSH_SYNC_INFO_REQUEST, 2));
  for (const Handed& h : HandedCopy()) {
    MsgIssuePushSyncInfoRequest request;
    if (h.code != MC_ISSUE_PUSH_SYNC_INFO_REQUEST || !request.ParseFromString(h.body)) continue;
    EXPECT_EQ(sync_id, request.sync_id());
    EXPECT_EQ(5, request.device_id());
  }
  EXPECT_EQ(0, kernel_->GetShareSyncPerm(0, sync_id, &perm));
  EXPECT_EQ(TableSync::PERM_RDWR, perm);
  // A sync created elsewhere is not this device's to share.
  SetSyncColumns(sync_id, TableSync::TYPE_SHARED, 7);
  EXPECT_EQ(ERR_NOT_SYNC_CREATOR, kernel_->SetShareSyncPerm(5, sync_id, 1));
}

TEST_F(QuorvelKernelApiTest, DisconnectShareSyncCodes) {
  auto [created_here, local_a] = SyncWithLocalTree("mine");
  (void)local_a;
  auto [from_other, local_b] = SyncWithLocalTree("theirs");
  auto [from_own, local_c] = SyncWithLocalTree("own");
  (void)local_c;
  InsertDevice(5, false);
  InsertDevice(6, true);
  // Not shared at all.
  EXPECT_EQ(ERR_SYNC_NOENT, kernel_->DisconnectShareSync(created_here));
  SetSyncColumns(created_here, TableSync::TYPE_SHARED, 0);
  EXPECT_EQ(ERR_IS_SYNC_CREATOR, kernel_->DisconnectShareSync(created_here));
  SetSyncColumns(from_own, TableSync::TYPE_SHARED, 6);
  EXPECT_EQ(ERR_SYNC_NOENT, kernel_->DisconnectShareSync(from_own));
  SetSyncColumns(from_other, TableSync::TYPE_SHARED, 5);
  ASSERT_TRUE(WaitHanded(MC_ISSUE_PUSH_SYNC_INFO_REQUEST, 3)) << "each new sync is pushed";
  ClearHanded();
  EXPECT_EQ(0, kernel_->DisconnectShareSync(from_other));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeRowStatus(local_b));
  EXPECT_EQ(0, kernel_->DisconnectShareSync(from_other));
  ASSERT_TRUE(WaitHanded(MC_ISSUE_PUSH_SYNC_INFO_REQUEST, 1));
  Settle();
  EXPECT_EQ(1, CountHanded(MC_ISSUE_PUSH_SYNC_INFO_REQUEST));
  int perm = -1;
  EXPECT_EQ(0, kernel_->GetShareSyncPerm(0, from_other, &perm));
  EXPECT_EQ(TableSync::PERM_DISCONNECT, perm);
}

TEST_F(QuorvelKernelApiTest, ShareSyncOffersTheSyncToADiscoveredDevice) {
  auto [sync_id, local] = SyncWithLocalTree("s");
  (void)local;
  FakeSharePeer peer(20300);
  ASSERT_TRUE(peer.ok());
  ContentValues recorded;
  recorded.Put(TableDHTPeer::COLUMN_INFO_HASH, std::string(40, 'b'));
  recorded.Put(TableDHTPeer::COLUMN_PEER_HOST, "127.0.0.1");
  recorded.Put(TableDHTPeer::COLUMN_PEER_PORT, static_cast<int32_t>(20300));
  recorded.Put(TableDHTPeer::COLUMN_PEER_IS_LAN, true);
  recorded.Put(TableDHTPeer::COLUMN_PEER_IS_IPV6, false);
  ASSERT_GE(GetContentResolver()->Insert(TableDHTPeer::URI, recorded, OP_ON_CONFLICT_NONE), 0);

  int discover = -1;
  ASSERT_EQ(0, kernel_->StartupDiscoverDevice(sync_id, &discover));
  DiscoverDeviceResult found;
  EXPECT_TRUE(test::WaitUntil(
      [&] { return kernel_->GetDiscoveredDevice(discover, &found) == 0 && !found.devices.empty(); },
      kWaitMs));
  ASSERT_EQ(1u, found.devices.size());
  EXPECT_EQ("stranger", found.devices[0].device_name);
  EXPECT_EQ(ERR_DEVICE_NOENT, kernel_->ShareSync(discover, 5, 3));

  // Not this device's to share: a backup, or a sync created elsewhere.
  SetSyncColumns(sync_id, TableSync::TYPE_BACKUP, 0);
  EXPECT_EQ(ERR_SYNC_NOENT, kernel_->ShareSync(discover, 0, 3));
  InsertDevice(7, false);
  SetSyncColumns(sync_id, TableSync::TYPE_NORMAL, 7);
  EXPECT_EQ(ERR_NOT_SYNC_CREATOR, kernel_->ShareSync(discover, 0, 3));
  EXPECT_EQ(0, peer.offers.load());

  SetSyncColumns(sync_id, TableSync::TYPE_NORMAL, 0);
  ASSERT_EQ(0, kernel_->ShareSync(discover, 0, TableSync::PERM_RDONLY));
  ASSERT_EQ(1, peer.offers.load());
  ASSERT_EQ(1, peer.last_offer.device().syncs_size());
  const MsgSync& offered = peer.last_offer.device().syncs(0);
  EXPECT_EQ(SyncUuid(sync_id), offered.uuid());
  EXPECT_EQ(ST_SHARED, offered.type());
  EXPECT_EQ(SP_RDONLY, offered.perm());
  EXPECT_EQ(1, offered.trees_size());
  EXPECT_EQ(TableSync::TYPE_SHARED,
            GetContentResolver()->QueryInt32(TableSync::URI, TableSync::COLUMN_TYPE, -1, "%s = %d",
                                             TableSync::COLUMN_ID, sync_id));
  Selection by_uuid("%s = ?", TableDevice::COLUMN_UUID);
  by_uuid.Put(test::Uuid(400));
  const int stranger =
      GetContentResolver()->sQueryInt32(TableDevice::URI, TableDevice::COLUMN_ID, -1, by_uuid);
  ASSERT_GT(stranger, 0);
  int perm = -1;
  EXPECT_EQ(0, kernel_->GetShareSyncPerm(stranger, sync_id, &perm));
  EXPECT_EQ(TableSync::PERM_RDONLY, perm);

  // A device that went silent after its discovery: the offer waits its whole time.
  peer.share_answers = false;
  EXPECT_EQ(ERR_TIMEOUT, kernel_->ShareSync(discover, 0, TableSync::PERM_RDWR));
  EXPECT_EQ(0, kernel_->ShutdownDiscoverDevice(discover));
  EXPECT_EQ(ERR_DISCOVER_ID_NOENT, kernel_->ShutdownDiscoverDevice(discover));
}

// Two hosts answer as one device: the offer goes to neither until the list that shows both, each
// with its address, has been read; then it goes to the one picked, and only to it.
TEST_F(QuorvelKernelApiTest, ShareSyncWaitsForAChoiceBetweenTwoHostsAnsweringAsOneDevice) {
  auto [sync_id, local] = SyncWithLocalTree("s");
  (void)local;
  FakeSharePeer first(20302);
  FakeSharePeer second(20302, "127.0.0.2");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  ASSERT_NO_FATAL_FAILURE(RecordDhtPeer("127.0.0.1", 20302));
  ASSERT_NO_FATAL_FAILURE(RecordDhtPeer("127.0.0.2", 20302));

  int discover = -1;
  ASSERT_EQ(0, kernel_->StartupDiscoverDevice(sync_id, &discover));
  // Picked before any list was read: whichever answered first, the other was never shown. (Until
  // one has answered there is no entry to pick.)
  int picked_blind = ERR_DEVICE_NOENT;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        picked_blind = kernel_->ShareSync(discover, 0, TableSync::PERM_RDWR);
        return picked_blind != ERR_DEVICE_NOENT;
      },
      kWaitMs, 20));
  EXPECT_EQ(ERR_DEVICE_AMBIGUOUS, picked_blind);
  EXPECT_EQ(0, first.offers.load() + second.offers.load());
  EXPECT_EQ(TableSync::TYPE_NORMAL,
            GetContentResolver()->QueryInt32(TableSync::URI, TableSync::COLUMN_TYPE, -1, "%s = %d",
                                             TableSync::COLUMN_ID, sync_id));

  DiscoverDeviceResult found;
  ASSERT_EQ(0, kernel_->GetDiscoveredDevice(discover, &found));
  ASSERT_TRUE(found.is_done);
  ASSERT_EQ(2u, found.devices.size());
  int at_second = -1;
  for (const DeviceInfo& device : found.devices) {
    EXPECT_EQ("stranger", device.device_name);
    if (device.host == "127.0.0.2") at_second = device.device_id;
  }
  ASSERT_NE(-1, at_second);
  EXPECT_NE(found.devices[0].host, found.devices[1].host);
  ASSERT_EQ(0, kernel_->ShareSync(discover, at_second, TableSync::PERM_RDWR));
  EXPECT_EQ(0, first.offers.load());
  EXPECT_EQ(1, second.offers.load());
  EXPECT_EQ(0, kernel_->ShutdownDiscoverDevice(discover));
}

// A device that shares a sync with this one is recorded at the address it answered the share
// from. Sharing another sync with an entry of it at an address where it is not recorded, while it
// still answers at its recorded one, is refused with a code that says so (not "permission
// denied"), and the log names the address it is recorded at.
TEST_F(QuorvelKernelApiTest, ShareSyncAtAnAddressNotRecordedForTheDeviceSaysWhereItIs) {
  auto [first_sync, first_tree] = SyncWithLocalTree("first");
  auto [second_sync, second_tree] = SyncWithLocalTree("second");
  (void)first_tree;
  (void)second_tree;
  FakeSharePeer at_one(20304);
  FakeSharePeer at_two(20304, "127.0.0.2");
  ASSERT_TRUE(at_one.ok());
  ASSERT_TRUE(at_two.ok());
  ASSERT_NO_FATAL_FAILURE(RecordDhtPeer("127.0.0.1", 20304));
  ASSERT_NO_FATAL_FAILURE(RecordDhtPeer("127.0.0.2", 20304));

  // Shares sync_id with the entry at host once the whole list has been read; the code.
  auto share_at = [&](int sync_id, const std::string& host) {
    int discover = -1;
    EXPECT_EQ(0, kernel_->StartupDiscoverDevice(sync_id, &discover));
    DiscoverDeviceResult found;
    EXPECT_TRUE(test::WaitUntil(
        [&] { return kernel_->GetDiscoveredDevice(discover, &found) == 0 && found.is_done; },
        kWaitMs));
    int index = -1;
    for (const DeviceInfo& device : found.devices) {
      if (device.host == host) index = device.device_id;
    }
    EXPECT_NE(-1, index) << "no entry at " << host;
    const int rc = kernel_->ShareSync(discover, index, TableSync::PERM_RDWR);
    EXPECT_EQ(0, kernel_->ShutdownDiscoverDevice(discover));
    return rc;
  };
  ASSERT_EQ(0, share_at(first_sync, "127.0.0.2"));
  EXPECT_EQ(ERR_DEVICE_RECORDED_ELSEWHERE, share_at(second_sync, "127.0.0.1"));
  EXPECT_STRNE("Permission deny", quorvel_strerror(ERR_DEVICE_RECORDED_ELSEWHERE));
  EXPECT_EQ(1, log_.Count("recorded at (127.0.0.2)")) << "the log does not say where it is";
  Selection by_uuid("%s = ?", TableDevice::COLUMN_UUID);
  by_uuid.Put(test::Uuid(400));
  const int device =
      GetContentResolver()->sQueryInt32(TableDevice::URI, TableDevice::COLUMN_ID, -1, by_uuid);
  int perm = -1;
  EXPECT_EQ(0, kernel_->GetShareSyncPerm(device, first_sync, &perm));
  EXPECT_EQ(ERR_SHARESYNC_NOENT, kernel_->GetShareSyncPerm(device, second_sync, &perm));
}

// ---- Backups ----

TEST_F(QuorvelKernelApiTest, BackupCodes) {
  auto [sync_id, local] = SyncWithLocalTree("s");
  (void)local;
  BackupInfo info;
  EXPECT_EQ(ERR_TREE_EXIST, kernel_->CreateBackup("b", dir_.Sub("s").c_str(), &info));
  const std::string source = Folder("photos");
  BackupInfo backup;
  ASSERT_EQ(0, kernel_->CreateBackup("photos", source.c_str(), &backup));
  EXPECT_EQ(source, backup.src_tree.tree_root);
  BackupInfo again;
  EXPECT_EQ(ERR_BACKUP_SRC_EXIST, kernel_->CreateBackup("photos", source.c_str(), &again));
  EXPECT_EQ(backup.backup_id, again.backup_id);
  EXPECT_EQ("photos", again.backup_name);

  TreeInfo tree;
  EXPECT_EQ(ERR_DEVICE_NOENT, kernel_->AddBackupTargetDevice(backup.backup_id, 77, &tree, nullptr));
  EXPECT_EQ(ERR_SYNC_NOENT, kernel_->AddBackupTargetDevice(sync_id, 0, &tree, nullptr));
  EXPECT_EQ(ERR_INVALID_PATH, kernel_->AddBackupTarget(backup.backup_id, 0, &tree, "rel"));
  EXPECT_EQ(0, kernel_->DelBackupTargetDevice(backup.backup_id, 5));
  EXPECT_EQ(ERR_TREE_NOENT, kernel_->DelBackupTarget(backup.src_tree.tree_id));

  // A destination on this device, then its removal.
  const std::string target = dir_.Sub("copies");
  ASSERT_EQ(0, kernel_->AddBackupTarget(backup.backup_id, 0, &tree, target.c_str()));
  EXPECT_EQ(target, tree.tree_root);
  EXPECT_EQ(ERR_BACKUP_DST_EXIST, kernel_->CreateBackup("x", target.c_str(), &again));
  ListBackupTargetDeviceResult devices;
  EXPECT_EQ(0, kernel_->ListBackupTargetDevice(backup.backup_id, &devices));
  ASSERT_EQ(1u, devices.devices.size());
  EXPECT_EQ(0, devices.devices[0].device_id);
  EXPECT_TRUE(devices.devices[0].is_backup);
  EXPECT_EQ(0, kernel_->DelBackupTargetDevice(backup.backup_id, 0));
  EXPECT_EQ(TableTree::STATUS_REMOVE, TreeRowStatus(tree.tree_id));

  EXPECT_EQ(ERR_SYNC_CREATOR_EXIST, kernel_->SetLocalDeviceAsCreator(sync_id));
  EXPECT_EQ(0, kernel_->DestroyBackup(backup.backup_id));
  EXPECT_EQ(ERR_SYNC_NOENT, kernel_->DestroyBackup(backup.backup_id));
}

TEST_F(QuorvelKernelApiTest, BackupTargetsListNoPhonesAndOfflineDevicesOnlyWithADestination) {
  const std::string source = Folder("photos");
  BackupInfo backup;
  ASSERT_EQ(0, kernel_->CreateBackup("photos", source.c_str(), &backup));
  InsertDevice(5, true, 2);   // Linux, online
  InsertDevice(6, true, 4);   // Android, online: never
  InsertDevice(7, true, 3);   // Windows, offline, no destination: not listed
  InsertDevice(8, true, 1);   // Mac, offline, holding a destination
  InsertDevice(9, false, 2);  // another account
  ContentValues offline;
  offline.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE);
  ASSERT_EQ(2, GetContentResolver()->Update(TableDevice::URI, offline, "%s IN (7, 8)",
                                            TableDevice::COLUMN_ID));
  const int dst = InsertRemoteTree(60, backup.backup_id, 8);
  ContentValues as_dst;
  as_dst.Put(TableTree::COLUMN_BACKUP_TYPE, TableTree::BACKUP_DST);
  ASSERT_EQ(1, GetContentResolver()->Update(TableTree::URI, as_dst, "%s = %d", TableTree::COLUMN_ID,
                                            dst));
  ListBackupTargetDeviceResult result;
  ASSERT_EQ(0, kernel_->ListBackupTargetDevice(backup.backup_id, &result));
  std::vector<std::pair<int, bool>> listed;
  for (const DeviceInfo& d : result.devices) listed.push_back({d.device_id, d.is_backup});
  EXPECT_EQ((std::vector<std::pair<int, bool>>{{0, false}, {5, false}, {8, true}}), listed);
  EXPECT_EQ(API_DEVICE_MAC_LINUX, result.devices[2].device_type);
}

TEST_F(QuorvelKernelApiTest, SetLocalDeviceAsCreatorGivesForeignTreesTheirShares) {
  auto [sync_id, local] = SyncWithLocalTree("s");
  (void)local;
  SetSyncColumns(sync_id, TableSync::TYPE_SHARED, TableDevice::NULL_DEVICE_ID);
  InsertDevice(5, false);
  InsertDevice(6, false);
  InsertDevice(7, true);
  InsertRemoteTree(50, sync_id, 5);
  const int removed = InsertRemoteTree(51, sync_id, 6);
  InsertRemoteTree(52, sync_id, 7);
  ContentValues gone;
  gone.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_REMOVE);
  ASSERT_EQ(1, GetContentResolver()->Update(TableTree::URI, gone, "%s = %d", TableTree::COLUMN_ID,
                                            removed));
  ASSERT_EQ(0, kernel_->SetLocalDeviceAsCreator(sync_id));
  int perm = -1;
  EXPECT_EQ(0, kernel_->GetShareSyncPerm(5, sync_id, &perm));
  EXPECT_EQ(TableSync::PERM_RDWR, perm);
  EXPECT_EQ(0, kernel_->GetShareSyncPerm(6, sync_id, &perm));
  EXPECT_EQ(TableSync::PERM_CREATOR_DELETE, perm);
  EXPECT_EQ(ERR_SHARESYNC_NOENT, kernel_->GetShareSyncPerm(7, sync_id, &perm));
  EXPECT_EQ(ERR_SYNC_CREATOR_EXIST, kernel_->SetLocalDeviceAsCreator(sync_id));
}

// A destination on a device whose addresses stay silent: the offer waits its whole time and
// fails; meanwhile a Shutdown waits for the write lock, and a CancelShareSync made then still
// completes instead of hanging behind it.
TEST_F(QuorvelKernelApiTest, SilentBackupTargetTimesOutAndLockUsersDoNotHangBehindShutdown) {
  const std::string source = Folder("photos");
  BackupInfo backup;
  ASSERT_EQ(0, kernel_->CreateBackup("photos", source.c_str(), &backup));
  // An address of the namespace whose route port takes connections and never says a word; the
  // offer's connection shows that it holds the API's read lock.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(20999);
  address.sin_addr.s_addr = htonl(0x0a4e0001);  // 10.78.0.1
  ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(silent, 4));
  InsertDevice(5, true, 2, "10.78.0.1", 20999);
  auto offer = std::async(std::launch::async, [&] {
    TreeInfo tree;
    return kernel_->AddBackupTarget(backup.backup_id, 5, &tree, nullptr);
  });
  int offered = -1;
  ASSERT_TRUE(
      test::WaitUntil([&] { return (offered = accept(silent, nullptr, nullptr)) >= 0; }, kWaitMs));
  auto stop = std::async(std::launch::async, [&] { kernel_->Shutdown(); });
  // The cancel comes while the stop waits for the write lock or after it: either is fine, so the
  // pause only makes the first case likely and races with nothing.
  usleep(300 * 1000);
  auto cancel = std::async(std::launch::async, [&] { return kernel_->CancelShareSync(5, 1); });
  ASSERT_EQ(std::future_status::ready, offer.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(ERR_TIMEOUT, offer.get());
  ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(60)));
  ASSERT_EQ(std::future_status::ready, cancel.wait_for(std::chrono::seconds(60)));
  // Before or after the stop, as the lock lets it in: device 5 is one of this account's.
  const int cancelled = cancel.get();
  EXPECT_TRUE(cancelled == ERR_KERNEL_NOT_STARTUP || cancelled == ERR_DEVICE_NOENT) << cancelled;
  EXPECT_TRUE(log_.Has(LOG_ERROR,
                       "PushBackupInfoReq fail : " + std::string(quorvel_strerror(ERR_TIMEOUT))));
  close(offered);
  close(silent);
}

}  // namespace
}  // namespace qv
