#include "core/service/transfer_adapters.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/tmp_name_tag.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/service/local_work_hooks.h"
#include "core/service/peer_messages.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/sync/issue_find_request.h"
#include "core/syncbase/tree_mutex.h"
#include "core/transfer/tar.h"
#include "core/transfer/tar_stream_callbacks.h"
#include "core/transfer/transfer_head.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/service/kernel_test_fixture.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

constexpr int kOwnDevice = 5;
constexpr int kStranger = 6;
constexpr int kSilentPort = 9;
// Addresses of the namespace's link, one per sender.
constexpr char kStrangerAddress[] = "10.78.0.1";
constexpr char kOwnAddress[] = "10.78.0.201";
constexpr char kNobody[] = "10.78.0.202";

// A one-entry tar stream: the push metadata file naming the pair, then the end blocks.
std::string PushTar(const std::string& receiving, const std::string& pushing) {
  MsgPushSyncMeta meta;
  meta.set_local_tree_uuid(receiving);
  meta.set_remote_tree_uuid(pushing);
  std::string data = meta.SerializePartialAsString();
  std::ostringstream stream;
  TarCallbacks callbacks = TarClientWriteCallbacks();
  TAR* t = nullptr;
  if (tar_open_raw(&t, &callbacks, TAR_GNU, O_WRONLY, &stream) != 0) return std::string();
  (void)TarWriteEntryHeader(t, "/.quorvel.meta", 0644, false, static_cast<int64_t>(data.size()));
  (void)tar_close_raw(t);
  std::string tar = stream.str();
  tar += data;
  tar.append((512 - data.size() % 512) % 512, '\0');
  tar.append(1024, '\0');
  return tar;
}

// One transfer request (a PUT carries a push of nothing but its metadata), the write side
// closed, and the first line of the answer.
std::string TransferStatus(const std::string& host, const char* method, const std::string& tree,
                           const std::string& peer_tree) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct timeval timeout = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(Config::data_port()));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  std::string line;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::string request = FormatTransferHead(method, tree, peer_tree, 0, 0);
    if (strcmp(method, "PUT") == 0) request += PushTar(tree, peer_tree);
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\r' && c != '\n') line.push_back(c);
  }
  close(fd);
  return line;
}

// A PUT once the pair is free. The core's own sync of a pair holds it for a moment (the fixture's
// new tree asks for one, and a failed one is marked for another), and a push meeting it is
// refused with no answer at all, as the busy-pair case below shows; these cases are about what a
// push gets from the transfer server, not about when the core's passes run. Each of those passes
// holds the pair while its silent peer gets to answer (250 ms here, see the fixture), and the
// next one may follow at once: on a loaded machine a free moment can take several passes to come,
// so only a hang fails.
std::string PutStatus(const std::string& host, const std::string& tree,
                      const std::string& peer_tree) {
  std::string status;
  (void)test::WaitUntil(
      [&] {
        status = TransferStatus(host, "PUT", tree, peer_tree);
        return !status.empty();
      },
      120000);
  return status;
}

class TransferAdaptersTest : public test::StartedKernelTest {
 protected:
  void SetUp() override {
    StartedKernelTest::SetUp();
    if (!started_) return;
    // Their recorded addresses are this namespace's own: a route port where nobody listens
    // keeps this core's own passes from reaching itself as another device.
    InsertDevice(kOwnDevice, test::Uuid(kOwnDevice), true, true, kSilentPort);
    InsertDevice(kStranger, test::Uuid(kStranger), false, true, kSilentPort);
    InsertIp(kStranger, kStrangerAddress);
    InsertIp(kOwnDevice, kOwnAddress);
    for (const char* ip : {kOwnAddress, kNobody}) ASSERT_TRUE(AddLinkAddress(ip)) << ip;
    sync_ = InsertSync(test::Uuid(50), TableSync::TYPE_SHARED, 0, TableSync::PERM_RDWR);
    local_ = CreateLocalTree(sync_, "local", &local_uuid_);
    own_tree_ = InsertTree(sync_, kOwnDevice, test::Uuid(51), TableTree::STATUS_NORMAL);
    stranger_tree_ = InsertTree(sync_, kStranger, test::Uuid(52), TableTree::STATUS_NORMAL);
    removed_ = InsertTree(sync_, kOwnDevice, test::Uuid(53), TableTree::STATUS_REMOVE);
    AddFavorite(local_, "/fav");
    // The core's own passes of a pair hold it while they wait for the silent route port: a short
    // wait leaves the pair free for the pushes these cases make more of the time.
    SetPeerAnswerWaitMsForTesting(250);
  }
  void TearDown() override {
    SetPeerAnswerWaitMsForTesting(0);
    StartedKernelTest::TearDown();
  }

  SyncTreeAgent agent_;
  int sync_ = 0, local_ = 0, own_tree_ = 0, stranger_tree_ = 0, removed_ = 0;
  std::string local_uuid_;
};

TEST_F(TransferAdaptersTest, LookupsAndOwnTreesOnly) {
  EXPECT_EQ(dir_.Sub("local"), agent_.GetTreeRoot(local_uuid_));
  EXPECT_EQ("", agent_.GetTreeRoot(test::Uuid(51)));  // another device's tree
  EXPECT_EQ("", agent_.GetTreeRoot(test::Uuid(53)));
  const std::string tmp = agent_.GetNewTmpDir(local_uuid_);
  EXPECT_EQ(0u, tmp.find(dir_.Sub("local") + "/.qvtm"));
  EXPECT_EQ(dir_.Sub("local").size() + 12, tmp.size());
  // Marked as this device's, so that the sweep after a crash tells it from a user's folder.
  SetTmpNameKey("this device's key");
  const std::string marked = agent_.GetNewTmpDir(local_uuid_);
  SetTmpNameKey("another device's key");
  EXPECT_FALSE(IsOwnTmpNameTail(marked.substr(marked.size() - kTmpNameTailSize))) << marked;
  SetTmpNameKey("this device's key");
  EXPECT_TRUE(IsOwnTmpNameTail(marked.substr(marked.size() - kTmpNameTailSize))) << marked;
  SetTmpNameKey(std::string());
  EXPECT_EQ("", agent_.GetNewTmpDir(test::Uuid(51)));
  EXPECT_EQ("", agent_.GetNewTmpDir(test::Uuid(99)));
  EXPECT_EQ(removed_, agent_.GetTreeId(test::Uuid(53)));
  EXPECT_EQ(-1, agent_.GetTreeId(test::Uuid(99)));
  EXPECT_EQ(sync_, agent_.GetSyncId(test::Uuid(51)));
  EXPECT_EQ(test::Uuid(52), agent_.GetTreeUuid(stranger_tree_));
  EXPECT_EQ("", agent_.GetTreeUuid(9999));
}

TEST_F(TransferAdaptersTest, AllowPutTable) {
  struct Case {
    int peer;
    const char* path;
    bool allowed;
  } cases[] = {
      {-2, "/fav/a", false},
      {0, "/.quorvel.meta", true},  // 0: replaced by the own device's
                                    // tree below
      {0, "/fav/a", true},
      {0, "/out/a", false},
      {0, "/fav/../out", false},
      {0, "/.qvtmABCDEF/x", false},
      {0, "/fav/", false},
      {0, "x.quorvel.meta", false},
      {9999, "/fav/a", false},  // not a live pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int peer = c.peer == 0 ? own_tree_ : c.peer;
    EXPECT_EQ(c.allowed, agent_.AllowPut(local_, peer, c.path));
  }
}

TEST_F(TransferAdaptersTest, TransfersFollowTheShareRow) {
  LocalWorkHooks hooks;
  hooks.run_push_sync = [](const std::string&) { return ERR_OK; };
  SetLocalWorkHooks(hooks);
  struct Case {
    int perm;  // -1: no share row
    bool get, put;
  } cases[] = {
      {1, true, false}, {2, false, true}, {3, true, true}, {6, false, false}, {-1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perm);
    (void)GetContentResolver()->Delete(TableShareSync::URI, nullptr);
    if (c.perm != -1) SetShare(kStranger, sync_, c.perm);
    EXPECT_EQ(c.get ? "HTTP/1.1 200 OK" : "HTTP/1.1 500 Internal Server Error",
              TransferStatus(kStrangerAddress, "GET", local_uuid_, test::Uuid(52)));
    EXPECT_EQ(c.put ? "HTTP/1.1 200 OK" : "HTTP/1.1 500 Internal Server Error",
              PutStatus(kStrangerAddress, local_uuid_, test::Uuid(52)));
  }
  // A device of this account passes from its address; this device's own tree only over
  // loopback.
  EXPECT_EQ("HTTP/1.1 200 OK", PutStatus(kOwnAddress, local_uuid_, test::Uuid(51)));
  std::string second;
  CreateLocalTree(sync_, "second", &second);
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error",
            TransferStatus(kStrangerAddress, "GET", local_uuid_, second));
  EXPECT_EQ("HTTP/1.1 200 OK", TransferStatus("127.0.0.1", "GET", local_uuid_, second));
}

// A tree uuid proves nothing: GET and PUT naming another device's tree are served only from an
// address recorded for that device, and a refused PUT writes nothing.
TEST_F(TransferAdaptersTest, TransfersOnlyFromTheAskingDevicesAddress) {
  std::atomic<int> pushes{0};
  LocalWorkHooks hooks;
  hooks.run_push_sync = [&](const std::string&) {
    ++pushes;
    return ERR_OK;
  };
  SetLocalWorkHooks(hooks);
  SetShare(kStranger, sync_, 3);
  struct Case {
    const char* sender;
    int peer_tree;
    bool served;
  } cases[] = {
      {kOwnAddress, 51, true},      {kNobody, 51, false},     {kStrangerAddress, 51, false},
      {kStrangerAddress, 52, true}, {kNobody, 52, false},     {kOwnAddress, 52, false},
      {"127.0.0.1", 51, false},     {"127.0.0.1", 52, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " as " + test::Uuid(c.peer_tree));
    const int before = pushes.load();
    const char* status = c.served ? "HTTP/1.1 200 OK" : "HTTP/1.1 500 Internal Server Error";
    EXPECT_EQ(status, TransferStatus(c.sender, "GET", local_uuid_, test::Uuid(c.peer_tree)));
    EXPECT_EQ(status, PutStatus(c.sender, local_uuid_, test::Uuid(c.peer_tree)));
    EXPECT_EQ(c.served ? before + 1 : before, pushes.load());
  }
  SetLocalWorkHooks(LocalWorkHooks());
}

// The transfer server keeps slots for known addresses: this device's own, and those recorded
// for devices of this account or devices sharing something here. A row any host can add by
// reporting a new uuid makes its address no better than an unrecorded one.
TEST_F(TransferAdaptersTest, KnownPeersAreThoseOfDevicesThisDeviceSyncsWith) {
  constexpr int kLoner = 7;
  constexpr char kLonerAddress[] = "10.78.0.3";
  InsertDevice(kLoner, test::Uuid(kLoner), false, true, kSilentPort);
  InsertIp(kLoner, kLonerAddress);
  // The device of another account is known through its share of the sync, not through the tree
  // it holds in it.
  SetShare(kStranger, sync_, TableSync::PERM_RDWR);
  struct Case {
    const char* host;
    bool known;
  } cases[] = {
      {kOwnAddress, true},       {"::ffff:10.78.0.201", true},
      {kStrangerAddress, true},  {kLonerAddress, false},
      {kNobody, false},          {"127.0.0.1", true},
      {"not an address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(agent_.IsKnownPeer(c.host), c.known);
  }
  // Once the share is cancelled its tree, still listed, makes it known no more.
  SetShare(kStranger, sync_, TableSync::PERM_DISCONNECT);
  EXPECT_FALSE(agent_.IsKnownPeer(kStrangerAddress));
}

TEST_F(TransferAdaptersTest, PushOutcomeBecomesThePutStatus) {
  struct Case {
    err_t push;
    const char* status;
  } cases[] = {{ERR_OK, "HTTP/1.1 200 OK"},
               {ERR_TREE_NOENT, "HTTP/1.1 400 Bad Request"},
               {ERR_INVALID_MSG, "HTTP/1.1 401 unsupported"},
               {ERR_OS_IO, "HTTP/1.1 500 Internal Server Error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.push);
    LocalWorkHooks hooks;
    hooks.run_push_sync = [&](const std::string& root) {
      return root.find(dir_.Sub("local") + "/.qvtm") == 0 ? c.push : ERR_GENERAL;
    };
    SetLocalWorkHooks(hooks);
    EXPECT_EQ(c.status, PutStatus(kOwnAddress, local_uuid_, test::Uuid(51)));
  }
  // Directly: the error reply's code comes back through the wire mapping.
  LocalWorkHooks hooks;
  hooks.run_push_sync = [](const std::string&) { return ERR_OS_IO; };
  SetLocalWorkHooks(hooks);
  SyncPutHandler handler;
  EXPECT_EQ(ERR_OS_IO, handler.OnHandlePut(dir_.Sub("local/.qvtmAAAAAA")));
  SetLocalWorkHooks(LocalWorkHooks());
  EXPECT_EQ(ERR_GENERAL, handler.OnHandlePut(dir_.Sub("local/.qvtmAAAAAA")));
}

// Two devices that change the same pair at once push to each other: each one's push meets the
// pair held by the other's own sync and is refused. The refusing device owes the pair a sync, asked
// for once its own ends, which fetches the refused change; otherwise that change would wait for a
// periodic pass.
TEST_F(TransferAdaptersTest, PushRefusedForABusyPairIsFetchedOnceThePairIsFree) {
  const std::string issued_again = "Sync(" + std::to_string(local_) + ", " +
                                   std::to_string(own_tree_) +
                                   ") waited for the pair: issued again";
  {
    // Taken as soon as the core's own sync of the pair (see PutStatus) lets it go; a plain try,
    // so that waiting here owes the pair nothing.
    std::optional<TreePairLock> own_sync;
    ASSERT_TRUE(test::WaitUntil([&] {
      own_sync.emplace(local_, own_tree_, TreePairLock::kTry);
      return own_sync->held();
    }));
    EXPECT_EQ("", TransferStatus(kOwnAddress, "PUT", local_uuid_, test::Uuid(51)));
    EXPECT_FALSE(log_.Has(LOG_INFO, issued_again));
  }
  EXPECT_TRUE(test::WaitUntil([&] { return log_.Has(LOG_INFO, issued_again); }));
}

TEST_F(TransferAdaptersTest, PutWaitEndsOnAbort) {
  // The hook's flags are shared with it: the worker may still be in the hook when the test ends.
  struct Flags {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
  };
  auto flags = std::make_shared<Flags>();
  LocalWorkHooks hooks;
  hooks.run_push_sync = [flags](const std::string&) {
    flags->entered = true;
    (void)test::WaitUntil([flags] { return flags->release.load(); });
    return ERR_OK;
  };
  SetLocalWorkHooks(hooks);
  auto put = std::async(std::launch::async, [] {
    SyncPutHandler handler;
    return handler.OnHandlePut("/nowhere");
  });
  ASSERT_TRUE(test::WaitUntil([&] { return flags->entered.load(); }));
  Abort();
  ASSERT_EQ(std::future_status::ready, put.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(ERR_TIMEOUT, put.get());
  flags->release = true;
}

TEST_F(TransferAdaptersTest, MonitorEventsNeedANormalLocalRootAndALiveSync) {
  auto report = [&](const std::string& root) {
    MonitorReportEventRequest request;
    request.mutable_msg()->set_tree_root(root);
    MonitorReportEventResponse response;
    return IssueAndWait(inner_fronter_uri, &request, &response, 10000);
  };
  std::atomic<int> runs{0};
  LocalWorkHooks hooks;
  hooks.get_scan_type = [&](int tree_id, int) { return tree_id == local_ ? 0 : -1; };
  hooks.run_fs_event_task = [&](const std::string& uuid, int, int,
                                const MsgMonitorReportEventRequest&) {
    ++runs;
    return uuid == local_uuid_ ? ERR_OK : ERR_OS_IO;
  };
  SetLocalWorkHooks(hooks);
  EXPECT_EQ(ERR_OK, report(dir_.Sub("local")));
  EXPECT_EQ(ERR_TREE_NOENT, report(dir_.Sub("local") + "/"));
  EXPECT_EQ(ERR_TREE_NOENT, report("/remote/" + test::Uuid(51)));
  std::string second;
  CreateLocalTree(sync_, "second", &second);
  EXPECT_EQ(ERR_GENERAL, report(dir_.Sub("second")));
  EXPECT_EQ(1, runs.load());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(TransferAdaptersTest, PairStatusWalkVisitsEveryLivePairAndAnswers) {
  std::mutex mutex;
  std::vector<std::pair<int, int>> visited;
  LocalWorkHooks hooks;
  hooks.update_tree_pair_status = [&](int local, int remote) {
    std::lock_guard<std::mutex> lock(mutex);
    visited.emplace_back(local, remote);
    return remote != stranger_tree_;  // one pair cannot be set up: logged and skipped
  };
  SetLocalWorkHooks(hooks);
  UpdateAllTreePairStatusRequest request;
  UpdateAllTreePairStatusResponse response;
  ASSERT_EQ(ERR_OK, IssueAndWait(inner_fronter_uri, &request, &response, 10000));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{local_, own_tree_}, {local_, stranger_tree_}}),
            visited);
  EXPECT_TRUE(log_.Has(LOG_ERROR, "SyncUpdater::Initialize fail"));
}

}  // namespace
}  // namespace qv
