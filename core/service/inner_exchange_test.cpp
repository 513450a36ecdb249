// Device-information exchange, pushes and the token change between this process's core and a
// second core in a child process (other ports, its own data folder), over real sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/messaging/worker.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/service/device_info_questions.h"
#include "core/service/issue_device_info_handler.h"
#include "core/service/peer_messages.h"
#include "core/service/worker_pools.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_dht_peer.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/database_init.h"
#include "core/store/models/tree.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"
#include "tests/support/fake_peer.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/private_netns.h"
#include "tests/support/route_request.h"
#include "tests/support/service/kernel_test_fixture.h"

namespace qv {
namespace {

constexpr int kChildRoutePort = 9627;
constexpr int kChildDataPort = 9625;
constexpr int kChildDiscoverPort = 8948;

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
bool WriteString(int fd, const std::string& s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  return WriteAll(fd, &n, sizeof(n)) && WriteAll(fd, s.data(), n);
}
bool ReadString(int fd, std::string* s) {
  uint32_t n = 0;
  if (!ReadAll(fd, &n, sizeof(n))) return false;
  s->assign(n, '\0');
  return ReadAll(fd, s->data(), n);
}

// A core in a forked child. Commands run in the child with one text argument and give a text.
// Fork before this process starts anything (no threads, no ZeroMQ context yet).
class ChildCore {
 public:
  using Command = std::function<std::string(const std::string&)>;

  bool Start(const std::string& app_data, const char* user, const char* passwd,
             std::vector<Command> commands) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      _exit(RunChild(to_child[0], from_child[1], app_data, user, passwd, commands));
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    std::string ready;
    return ReadString(from_, &ready) && ready == "ready";
  }

  std::string Call(int command, const std::string& argument = "") {
    std::string result;
    int32_t c = command;
    if (!WriteAll(to_, &c, sizeof(c)) || !WriteString(to_, argument) ||
        !ReadString(from_, &result)) {
      return "<no answer>";
    }
    return result;
  }

  void Stop() {
    if (pid_ <= 0) return;
    close(to_);
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ~ChildCore() { Stop(); }

 private:
  static int RunChild(int in, int out, const std::string& app_data, const char* user,
                      const char* passwd, const std::vector<Command>& commands) {
    Config::ResetToDefaults();
    IQuorvelKernel* kernel = GetQuorvelKernel("actual");
    if (OsCreateDirectory(app_data, false) != 0 ||
        kernel->Initialize(app_data.c_str(), user, passwd, nullptr) != 0 ||
        SaveRoutePort(kChildRoutePort) != ERR_OK || SaveDataPort(kChildDataPort) != ERR_OK ||
        kernel->Startup(app_data.c_str(), kChildDiscoverPort, nullptr, nullptr) != 0) {
      (void)WriteString(out, "start failed");
      return 1;
    }
    (void)WriteString(out, "ready");
    for (;;) {
      int32_t command = -1;
      std::string argument;
      if (!ReadAll(in, &command, sizeof(command)) || !ReadString(in, &argument)) break;
      std::string result = command >= 0 && command < static_cast<int>(commands.size())
                               ? commands[command](argument)
                               : "<unknown>";
      if (!WriteString(out, result)) break;
    }
    kernel->Shutdown();
    return 0;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Child commands.
enum {
  kChildUuid = 0,   // -> the child's device uuid
  kIsMineOf = 1,    // uuid -> "1", "0" or "none"
  kNameOf = 2,      // uuid -> the stored name or "none"
  kMakeSync = 3,    // sync uuid -> makes a normal sync with a local tree, "ok"
  kAskPeer = 4,     // route port -> a device-information pass to 127.0.0.1 there, its status
  kMakeShared = 5,  // sync uuid -> makes a shared sync with a local tree, "ok"
};

std::string DeviceColumn(const std::string& uuid, const char* column) {
  Selection selection("%s = ?", TableDevice::COLUMN_UUID);
  selection.Put(uuid);
  std::string value;
  if (!GetContentResolver()->sQueryString(TableDevice::URI, column, &value, selection)) {
    return "none";
  }
  return value;
}

// In the child: a sync of this type created there, with a local tree.
std::string MakeChildSync(const std::string& child_dir, const std::string& uuid, int type) {
  ContentValues v;
  v.Put(TableSync::COLUMN_UUID, uuid);
  v.Put(TableSync::COLUMN_NAME, "shared");
  v.Put(TableSync::COLUMN_LAST_SYNC, static_cast<int64_t>(-1));
  v.Put(TableSync::COLUMN_TYPE, static_cast<int32_t>(type));
  v.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
  v.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(0));
  v.Put(TableSync::COLUMN_PERM, static_cast<int32_t>(3));
  const int32_t id = GetContentResolver()->Insert(TableSync::URI, v, OP_ON_CONFLICT_NONE);
  const std::string root = child_dir + "/tree";
  (void)OsCreateDirectory(root, false);
  SyncTree tree;
  return id > 0 && tree.Create(id, root) == ERR_OK ? std::string("ok") : "fail";
}

std::vector<ChildCore::Command> ChildCommands(const std::string& child_dir) {
  return {
      [](const std::string&) { return Config::device_uuid(); },
      [](const std::string& uuid) { return DeviceColumn(uuid, TableDevice::COLUMN_IS_MINE); },
      [](const std::string& uuid) { return DeviceColumn(uuid, TableDevice::COLUMN_NAME); },
      [child_dir](const std::string& uuid) {
        return MakeChildSync(child_dir, uuid, TableSync::TYPE_NORMAL);
      },
      [](const std::string& port) {
        IssueDeviceInfoRequest request;
        request.mutable_msg()->mutable_uri()->set_host("127.0.0.1");
        request.mutable_msg()->mutable_uri()->set_port(atoi(port.c_str()));
        request.mutable_msg()->mutable_uri()->set_is_ipv6(false);
        IssueDeviceInfoResponse response;
        return std::to_string(IssueAndWait(inner_fronter_uri, &request, &response, 30000));
      },
      [child_dir](const std::string& uuid) {
        return MakeChildSync(child_dir, uuid, TableSync::TYPE_SHARED);
      },
  };
}

// Stands in for the sync workers: records every pair it is asked to synchronise.
std::mutex synced_mutex;
std::vector<std::pair<int, int>> synced;  // guarded by synced_mutex

class RecordingSyncWorker : public Worker {
 public:
  RecordingSyncWorker() : Worker("sync") {
    RegisterHandler(MC_SYNC_REQUEST, std::make_unique<Handler>());
  }
  err_t Initialize() override {
    (void)backend_socket().Connect(sync_backend_uri);
    return exit_socket().Connect(exit_uri);
  }

 private:
  class Handler : public TypedMessageHandler<MsgSyncRequest> {
   public:
    err_t HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) override {
      {
        std::lock_guard<std::mutex> lock(synced_mutex);
        synced.emplace_back(msg().local_tree_id(), msg().remote_tree_id());
      }
      SyncResponse response;
      response.mutable_msg()->set_local_tree_id(msg().local_tree_id());
      response.mutable_msg()->set_remote_tree_id(msg().remote_tree_id());
      return response.SendTo(socket);
    }
  };
};

class InnerExchangeTest : public test::StartedKernelTest {
 protected:
  void SetUp() override {
    QV_ASSERT_PRIVATE_NETNS();
    if (WithChild()) {
      ASSERT_TRUE(child_.Start(dir_.Sub("child"), ChildUser(), "passwd1234",
                               ChildCommands(dir_.Sub("child"))));
    }
    {
      std::lock_guard<std::mutex> lock(synced_mutex);
      synced.clear();
    }
    StartedKernelTest::SetUp();
  }
  void BeforeStartup() override {
    RegisterWorkerFactory(WORKER_SYNC, [] { return std::make_unique<RecordingSyncWorker>(); });
  }
  void TearDown() override {
    StartedKernelTest::TearDown();
    child_.Stop();
  }
  virtual bool WithChild() { return true; }
  virtual const char* ChildUser() { return "user"; }

  // One pass, answered once it has ended.
  static err_t DeviceInfoPass(bool named, int port = kChildRoutePort) {
    IssueDeviceInfoRequest request;
    if (named) {
      request.mutable_msg()->mutable_uri()->set_host("127.0.0.1");
      request.mutable_msg()->mutable_uri()->set_port(port);
      request.mutable_msg()->mutable_uri()->set_is_ipv6(false);
    }
    IssueDeviceInfoResponse response;
    return IssueAndWait(inner_fronter_uri, &request, &response, 30000);
  }
  static int DeviceIdOf(const std::string& uuid) {
    Selection selection("%s = ?", TableDevice::COLUMN_UUID);
    selection.Put(uuid);
    return GetContentResolver()->sQueryInt32(TableDevice::URI, TableDevice::COLUMN_ID, -1,
                                             selection);
  }
  static int DeviceInt(int id, const char* column) {
    return GetContentResolver()->QueryInt32(TableDevice::URI, column, -1, "id = %d", id);
  }
  static int DeviceCount() {
    return GetContentResolver()->QueryInt32(TableDevice::URI, "COUNT(*)", -1, nullptr);
  }
  static void InsertPeer(const std::string& info_hash, const std::string& host, int port) {
    ContentValues v;
    v.Put(TableDHTPeer::COLUMN_INFO_HASH, info_hash);
    v.Put(TableDHTPeer::COLUMN_PEER_HOST, host);
    v.Put(TableDHTPeer::COLUMN_PEER_PORT, static_cast<int32_t>(port));
    v.Put(TableDHTPeer::COLUMN_PEER_IS_LAN, true);
    v.Put(TableDHTPeer::COLUMN_PEER_IS_IPV6, false);
    ASSERT_GE(GetContentResolver()->Insert(TableDHTPeer::URI, v, OP_ON_CONFLICT_REPLACE), 0);
  }
  static std::string AccountHash() {
    std::string hash;
    (void)Sha1Hex(Config::account_name(), &hash);
    return hash;
  }

  ChildCore child_;
};

TEST_F(InnerExchangeTest, NamedPeerIsStoredPushedToAndSynced) {
  const std::string sync_uuid = test::Uuid(50);
  ASSERT_EQ("ok", child_.Call(kMakeSync, sync_uuid));
  const int sync = InsertSync(sync_uuid, TableSync::TYPE_NORMAL, 0, 3);
  const int local = CreateLocalTree(sync, "mine", nullptr);
  const std::string child_uuid = child_.Call(kChildUuid);

  ASSERT_EQ(ERR_OK, DeviceInfoPass(/*named=*/true));
  const int child_id = DeviceIdOf(child_uuid);
  ASSERT_GT(child_id, 0);
  EXPECT_EQ(1, DeviceInt(child_id, TableDevice::COLUMN_IS_MINE));
  EXPECT_EQ(kChildRoutePort, DeviceInt(child_id, TableDevice::COLUMN_ROUTE_PORT));
  EXPECT_TRUE(IsAddressOfDevice(child_id, "127.0.0.1"));
  // This device's report reached the child, which stored it as one of its account's.
  EXPECT_TRUE(
      test::WaitUntil([&] { return child_.Call(kIsMineOf, Config::device_uuid()) == "1"; }));
  const int child_tree = GetContentResolver()->QueryInt32(
      TableTree::URI, TableTree::COLUMN_ID, -1, "device_id = %d AND sync_id = %d", child_id, sync);
  ASSERT_GT(child_tree, 0);
  EXPECT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(synced_mutex);
    for (const auto& pair : synced) {
      if (pair == std::make_pair(local, child_tree)) return true;
    }
    return false;
  }));
}

TEST_F(InnerExchangeTest, PeriodicPassOnlyStores) {
  // The start-up pass pushes this device's information to every online device: once the child is
  // stored, a start-up push still on its way would reach it. Let it end first.
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Count("End IssuePushDeviceInfo") >= 1; }));
  InsertPeer(AccountHash(), "127.0.0.1", kChildRoutePort);
  // A periodic pass that the core's own timer started before the peer was inserted makes this
  // one return at once without asking: ask again until one pass has run with the peer.
  const std::string child_uuid = child_.Call(kChildUuid);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return DeviceInfoPass(/*named=*/false) == ERR_OK && DeviceIdOf(child_uuid) > 0; }));
  // Nothing was pushed: the child still does not know this device.
  // A window watched for what must not happen: not a wait, so it races with nothing.
  usleep(500 * 1000);
  EXPECT_EQ("none", child_.Call(kIsMineOf, Config::device_uuid()));
}

TEST_F(InnerExchangeTest, OfflineDeviceGetsOnlyTheTokenChange) {
  ASSERT_EQ(ERR_OK, DeviceInfoPass(/*named=*/true));
  const std::string own_uuid = Config::device_uuid();
  ASSERT_TRUE(test::WaitUntil([&] { return child_.Call(kIsMineOf, own_uuid) == "1"; }));
  // The child records this device's address by asking it itself, as discovery would make it.
  ASSERT_EQ("0", child_.Call(kAskPeer, std::to_string(Config::route_port())));
  // ...and pushes its own report back, which marks it online here: let that land first. The
  // child is a whole second core: under ThreadSanitizer on a loaded machine its push takes more
  // than the usual bound.
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Has(LOG_INFO, "End PushDeviceInfo"); }, 60 * 1000));
  const int child_id = DeviceIdOf(child_.Call(kChildUuid));
  ContentValues offline;
  offline.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE);
  ASSERT_EQ(1, GetContentResolver()->Update(TableDevice::URI, offline, "id = %d", child_id));
  ASSERT_EQ(ERR_OK, SaveDeviceName("renamed"));

  IssuePushDeviceMetaRequest meta;
  IssuePushDeviceMetaResponse meta_answer;
  ASSERT_EQ(ERR_OK, IssueAndWait(inner_fronter_uri, &meta, &meta_answer, 30000));
  IssuePushDeviceInfoRequest info;
  IssuePushDeviceInfoResponse info_answer;
  ASSERT_EQ(ERR_OK, IssueAndWait(inner_fronter_uri, &info, &info_answer, 30000));
  EXPECT_NE("renamed", child_.Call(kNameOf, own_uuid));

  ASSERT_EQ(ERR_OK, SaveAccount("user2", "passwd5678"));
  IssueTokenChangedRequest token;
  token.mutable_msg()->set_origin_token("user");
  IssueTokenChangedResponse token_answer;
  ASSERT_EQ(ERR_OK, IssueAndWait(inner_fronter_uri, &token, &token_answer, 30000));
  EXPECT_EQ("0", child_.Call(kIsMineOf, own_uuid));
  EXPECT_EQ(0, DeviceInt(child_id, TableDevice::COLUMN_IS_MINE));
}

// A pass that asked a device of the account before this device's passphrase changed, and waits on
// a silent address while it changes, must not take that device back as its own when the pass
// ends: the device answered for the old account.
TEST_F(InnerExchangeTest, AnAnswerToTheOldAccountIsNotTakenAfterThePassphraseChanged) {
  // The core's own start-up pass may still hold the questions' slot: a named question then waits
  // for it and its request is answered at once. Ask again until the child is stored.
  const std::string child_uuid = child_.Call(kChildUuid);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return DeviceInfoPass(/*named=*/true) == ERR_OK && DeviceIdOf(child_uuid) > 0; }));
  const int child_id = DeviceIdOf(child_uuid);
  ASSERT_GT(child_id, 0);
  ASSERT_EQ(1, DeviceInt(child_id, TableDevice::COLUMN_IS_MINE));
  // Every pass asked so far (the start-up pass, the questions above) has ended, so that the only
  // one running below is the periodic pass this story starts.
  ASSERT_TRUE(test::WaitUntil([&] {
    return log_.Count(LOG_INFO, "Start IssueDeviceInfo") ==
           log_.Count(LOG_INFO, "End IssueDeviceInfo");
  }));
  InsertPeer(AccountHash(), "127.0.0.1", kChildRoutePort);
  InsertPeer(AccountHash(), "127.0.0.9", 9999);  // silent: the pass waits for it
  const int started = log_.Count(LOG_INFO, "Start IssueDeviceInfo");
  {
    IssueDeviceInfoRequest periodic;
    IssuePushSocket push(inner_pull_fronter_uri);
    push.Send(&periodic);
  }
  ASSERT_TRUE(
      test::WaitUntil([&] { return log_.Count(LOG_INFO, "Start IssueDeviceInfo") > started; }));
  // The child answers at once; the pass then waits for the silent address (5 s). A change made
  // before the answer came would only make this story pass without showing anything. A pass of
  // the core's own timer, begun before the addresses were added, may end meanwhile: what counts
  // is that a pass still runs.
  usleep(1500 * 1000);
  ASSERT_GT(log_.Count(LOG_INFO, "Start IssueDeviceInfo"),
            log_.Count(LOG_INFO, "End IssueDeviceInfo"))
      << "the pass ended too soon";

  ASSERT_EQ(ERR_OK, SaveAccount("user2", "passwd5678"));
  IssueTokenChangedRequest token;
  token.mutable_msg()->set_origin_token("user");
  IssueTokenChangedResponse token_answer;
  ASSERT_EQ(ERR_OK, IssueAndWait(inner_fronter_uri, &token, &token_answer, 30000));
  ASSERT_EQ(0, DeviceInt(child_id, TableDevice::COLUMN_IS_MINE));

  // Every pass begun before the change has ended, the one that got the old account's answer too.
  const int begun = log_.Count(LOG_INFO, "Start IssueDeviceInfo");
  ASSERT_TRUE(
      test::WaitUntil([&] { return log_.Count(LOG_INFO, "End IssueDeviceInfo") >= begun; }, 30000));
  EXPECT_EQ(0, DeviceInt(child_id, TableDevice::COLUMN_IS_MINE))
      << "the device of the old account was taken back as this device's own";
}

// A device of the account that answers at an address not recorded for it has moved, or has one
// more address. Of the addresses recorded for it before, those where it still answers the sealed
// question stay its own; one where something else answers (here: its own process, at an address
// that is not its own, which refuses the question) and a silent one stop counting as it.
TEST_F(InnerExchangeTest, AnAnswerAtANewAddressKeepsOnlyTheAddressesWhereTheDeviceStillAnswers) {
  constexpr const char* kAlsoAnswers = "10.77.0.2";
  constexpr const char* kSomeoneElse = "127.0.0.9";
  constexpr const char* kSilent = "10.77.0.9";
  ASSERT_TRUE(AddLinkAddress(kAlsoAnswers));
  const std::string child_uuid = child_.Call(kChildUuid);
  InsertDevice(7, child_uuid, true, true, kChildRoutePort);
  for (const char* ip : {kAlsoAnswers, kSomeoneElse, kSilent}) InsertIp(7, ip);
  // The core's own passes may hold the questions' slot: ask until the new address is recorded.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return DeviceInfoPass(/*named=*/true) == ERR_OK && IsAddressOfDevice(7, "127.0.0.1"); },
      120000, 100));
  EXPECT_TRUE(IsAddressOfDevice(7, kAlsoAnswers));
  for (const char* gone : {kSomeoneElse, kSilent}) {
    EXPECT_FALSE(IsAddressOfDevice(7, gone)) << gone << " still counts as the device";
  }
}

// While a device of the account answers at one recorded address, its other recorded addresses are
// asked again: one it dropped (silent) or one where something else answers stops counting as it
// long before it would expire, and the one it answers at stays.
TEST_F(InnerExchangeTest, WhileTheDeviceAnswersAtOneAddressItsOthersAreAskedAgain) {
  constexpr const char* kSomeoneElse = "127.0.0.9";
  constexpr const char* kSilent = "10.77.0.9";
  const std::string child_uuid = child_.Call(kChildUuid);
  InsertDevice(7, child_uuid, true, true, kChildRoutePort);
  for (const char* ip : {"127.0.0.1", kSomeoneElse, kSilent}) InsertIp(7, ip);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return DeviceInfoPass(/*named=*/true) == ERR_OK && !IsAddressOfDevice(7, kSomeoneElse) &&
               !IsAddressOfDevice(7, kSilent);
      },
      120000, 100))
      << "an address the device dropped still counts as it";
  EXPECT_TRUE(IsAddressOfDevice(7, "127.0.0.1"));
}

// A device that answers at a new address is recorded there at once: its old address, silent,
// stops counting as it at once and is asked after, so the pass is still waiting on it when the new
// address is already recorded.
TEST_F(InnerExchangeTest, ASilentOldAddressDoesNotDelayTheNewOne) {
  constexpr const char* kSilent = "10.77.0.9";
  const std::string child_uuid = child_.Call(kChildUuid);
  InsertDevice(7, child_uuid, true, true, kChildRoutePort);
  InsertIp(7, kSilent);
  std::atomic<bool> asking{false};
  std::thread pass([&asking] {
    // The core's own passes may hold the questions' slot: asked until the address is recorded.
    (void)test::WaitUntil(
        [&asking] {
          asking = true;
          const bool done = DeviceInfoPass(/*named=*/true) == ERR_OK;
          asking = false;
          return done && IsAddressOfDevice(7, "127.0.0.1");
        },
        120000, 100);
  });
  bool asked_still = false;
  const bool recorded = test::WaitUntil(
      [&] {
        if (!IsAddressOfDevice(7, "127.0.0.1")) return false;
        // Read at once: the silent address's question has its whole answer time (5 s) to run.
        // The question may have been asked by a pass the core ran (one that held the slot when
        // this thread asked took it over): a pass begun and not ended is still asking as well.
        asked_still =
            asking || log_.Count("Start IssueDeviceInfo") > log_.Count("End IssueDeviceInfo");
        return true;
      },
      120000, 20);
  const bool old_counted = IsAddressOfDevice(7, kSilent);
  pass.join();
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(asked_still) << "the new address waited for the silent one's answer time";
  EXPECT_FALSE(old_counted) << "the silent old address counted beside the new one";
  EXPECT_FALSE(IsAddressOfDevice(7, kSilent));
}

// A device of the account answers, sealed, at a new address in a round that also asks a host
// that takes its time: the device is recorded there as soon as it answered, while that host still
// holds its answer, not once the round has heard from everyone.
TEST_F(InnerExchangeTest, AMovedDeviceIsRecordedWithoutWaitingForTheRestOfItsRound) {
  constexpr const char* kOld = "10.77.0.9";
  const std::string child_uuid = child_.Call(kChildUuid);
  InsertDevice(7, child_uuid, true, true, kChildRoutePort);
  InsertIp(7, kOld);
  // The slow host holds each question until the device is recorded, or for most of the round's
  // answer time (5 s), then refuses it; it notes whether the device was recorded meanwhile.
  std::atomic<int> held{0};
  std::atomic<int> recorded_while_held{0};
  test::FakePeer slow;
  slow.On(MC_DEVICE_INFO_REQUEST, [&](const test::PeerRequest&) {
    ++held;
    if (test::WaitUntil([] { return IsAddressOfDevice(7, "127.0.0.1"); }, 4000, 10)) {
      ++recorded_while_held;
    }
    return test::PeerAnswer::Error(ERR_PERMISSION_DENY);
  });
  ASSERT_TRUE(slow.Start("127.0.0.2"));
  // Both announced the account's hash: the periodic pass asks them in one round.
  InsertPeer(AccountHash(), "127.0.0.2", slow.port());
  InsertPeer(AccountHash(), "127.0.0.1", kChildRoutePort);
  // The core's own periodic pass may run it instead: passes until the device is recorded.
  ASSERT_TRUE(test::WaitUntil(
      [] { return DeviceInfoPass(/*named=*/false) == ERR_OK && IsAddressOfDevice(7, "127.0.0.1"); },
      120000, 100));
  slow.Stop();
  ASSERT_GT(held.load(), 0) << "the slow host was never asked";
  EXPECT_GT(recorded_while_held.load(), 0)
      << "the device was recorded only once the slow host had answered";
  EXPECT_FALSE(IsAddressOfDevice(7, kOld));
}

// A moved device's question comes in while a periodic pass holds the questions' turn and no inner
// worker takes it up (they are all busy, as when they push to silent addresses). The next periodic
// pass asks it first, on its own worker, before asking its own peers.
TEST_F(InnerExchangeTest, AQuestionThatWaitedThroughAPeriodicPassIsAskedByTheNextOne) {
  constexpr const char* kOld = "10.77.0.9";
  const std::string child_uuid = child_.Call(kChildUuid);
  InsertDevice(7, child_uuid, true, true, kChildRoutePort);
  InsertIp(7, kOld);
  DeviceInfoQuestions* passes = DeviceInfoQuestions::Get();
  // This test holds the turn as a periodic pass would (the core's own may hold it first).
  ASSERT_TRUE(test::WaitUntil([&] { return passes->BeginPeriodicPass(); }, 60000, 20));
  DeviceInfoQuestion question;
  question.host = "127.0.0.1";
  question.port = kChildRoutePort;
  QueueDeviceInfoQuestion(question);
  ASSERT_TRUE(test::WaitUntil([&] { return passes->WaitsFor("127.0.0.1"); }, 10000, 10));
  // The pass ends; the question it wakes is left unqueued, as if no worker were free for it.
  DeviceInfoQuestion next;
  ASSERT_TRUE(passes->EndPeriodicPass(&next));
  ASSERT_EQ(DeviceInfoPass(/*named=*/false), ERR_OK);
  EXPECT_TRUE(IsAddressOfDevice(7, "127.0.0.1"))
      << "the periodic pass ended without asking the question that waited";
  EXPECT_FALSE(passes->WaitsFor("127.0.0.1"));
}

class OtherAccountExchangeTest : public InnerExchangeTest {
 protected:
  const char* ChildUser() override { return "another"; }
};

// A known device of another account reports from an address not recorded for it (it moved; its
// recorded one is silent now). The report alone records nothing, but the device is asked there,
// about a sync the two take part in: it answers, the silent address is forgotten and the new one
// recorded, so that its reports from there count again.
TEST_F(OtherAccountExchangeTest, AReportFromANewAddressHasTheDeviceAskedThere) {
  constexpr const char* kSilent = "10.77.0.9";
  const std::string child_uuid = child_.Call(kChildUuid);
  const std::string sync_uuid = test::Uuid(61);
  ASSERT_EQ("ok", child_.Call(kMakeShared, sync_uuid));
  InsertDevice(7, child_uuid, false, true, kChildRoutePort);
  InsertIp(7, kSilent);
  ASSERT_GT(InsertSync(sync_uuid, TableSync::TYPE_SHARED, 7, TableSync::PERM_RDWR), 0);

  MsgPushDeviceInfoRequest report;
  MsgDevice* device = report.mutable_device();
  device->set_uuid(child_uuid);
  device->set_name("moved");
  device->set_type(DT_LINUX);
  device->set_route_port(kChildRoutePort);
  device->set_data_port(kChildDataPort);
  void* ctx = zmq_ctx_new();
  ASSERT_NE(ctx, nullptr);
  // Reported again while nothing changes, as the device does: the question is paced, not lost.
  const bool recorded = test::WaitUntil(
      [&] {
        (void)test::AskFrames(
            ctx, test::RouteEndpoint("127.0.0.1", "127.0.0.1", Config::route_port()),
            {test::RequestHead(MC_PUSH_DEVICE_INFO_REQUEST), report.SerializeAsString()}, 15000);
        return IsAddressOfDevice(7, "127.0.0.1");
      },
      90000, 500);
  zmq_ctx_term(ctx);
  EXPECT_TRUE(recorded) << "the device was never asked where it reports from";
  EXPECT_FALSE(IsAddressOfDevice(7, kSilent)) << "the silent old address still counts as it";
}

// A known device of another account moved and offers a new sync from its new address at once.
// The offer is refused as one from an address not recorded for the device (the permission
// error, which the offering device takes as "offer again", not a general failure); the device is
// asked there meanwhile, and once its old address has stayed silent the same offer is taken.
TEST_F(OtherAccountExchangeTest, AnOfferFromANewAddressIsRefusedForItsAddressThenTaken) {
  constexpr const char* kSilent = "10.77.0.9";
  const std::string child_uuid = child_.Call(kChildUuid);
  const std::string shared_uuid = test::Uuid(62);
  ASSERT_EQ("ok", child_.Call(kMakeShared, shared_uuid));
  InsertDevice(7, child_uuid, false, true, kChildRoutePort);
  InsertIp(7, kSilent);
  ASSERT_GT(InsertSync(shared_uuid, TableSync::TYPE_SHARED, 7, TableSync::PERM_RDWR), 0);

  const std::string offered_uuid = test::Uuid(63);
  MsgShareSyncRequest offer;
  MsgDevice* device = offer.mutable_device();
  device->set_uuid(child_uuid);
  device->set_name("moved");
  device->set_type(DT_LINUX);
  device->set_route_port(kChildRoutePort);
  device->set_data_port(kChildDataPort);
  MsgSync* offered = device->add_syncs();
  offered->set_uuid(offered_uuid);
  offered->set_name("more");
  offered->set_type(ST_SHARED);
  offered->set_is_normal(true);
  offered->set_perm(SP_RDWR);
  *offered->mutable_creator() = *device;
  offered->mutable_creator()->clear_syncs();
  void* ctx = zmq_ctx_new();
  ASSERT_NE(ctx, nullptr);
  std::vector<int> refusals;
  const bool taken = test::WaitUntil(
      [&] {
        const test::Reply r = test::AskFrames(
            ctx, test::RouteEndpoint("127.0.0.1", "127.0.0.1", Config::route_port()),
            {test::RequestHead(MC_SHARE_SYNC_REQUEST), offer.SerializeAsString()}, 15000);
        if (r.got && r.head.code() == MC_SHARE_SYNC_RESPONSE) return true;
        MsgError error;
        refusals.push_back(r.got && r.head.code() == MC_ERROR && !r.frames.empty() &&
                                   error.ParseFromString(r.frames[0])
                               ? error.errcode()
                               : -1);
        return false;
      },
      90000, 500);
  zmq_ctx_term(ctx);
  ASSERT_TRUE(taken) << "the offer from the new address was never taken";
  ASSERT_FALSE(refusals.empty()) << "taken before the new address was recorded";
  for (size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_EQ(refusals[i], QE_PERMISSION_DENY) << "refusal " << i + 1 << " of " << refusals.size();
  }
  EXPECT_TRUE(IsAddressOfDevice(7, "127.0.0.1"));
  EXPECT_FALSE(IsAddressOfDevice(7, kSilent));
  Selection listed("%s = ?", TableSync::COLUMN_UUID);
  listed.Put(offered_uuid);
  EXPECT_EQ(
      GetContentResolver()->sQueryInt32(TableSync::URI, TableSync::COLUMN_DEVICE_ID, -1, listed), 7)
      << "the offered sync is not listed";
}

TEST_F(OtherAccountExchangeTest, RefusedEncryptedPushDemotes) {
  const std::string child_uuid = child_.Call(kChildUuid);
  InsertDevice(7, child_uuid, true, true, kChildRoutePort);
  InsertIp(7, "127.0.0.1");
  IssuePushDeviceInfoRequest push;
  push.mutable_msg()->set_device_id(7);
  IssuePushDeviceInfoResponse answer;
  ASSERT_EQ(ERR_OK, IssueAndWait(inner_fronter_uri, &push, &answer, 30000));
  EXPECT_EQ(0, DeviceInt(7, TableDevice::COLUMN_IS_MINE));
  EXPECT_EQ(TableDevice::STATUS_OFFLINE, DeviceInt(7, TableDevice::COLUMN_STATUS));
  // A device of another account cannot answer the account-encrypted question: nothing stored.
  const int before = DeviceCount();
  ASSERT_EQ(ERR_OK, DeviceInfoPass(/*named=*/true));
  EXPECT_EQ(before, DeviceCount());
}

class SoloExchangeTest : public InnerExchangeTest {
 protected:
  bool WithChild() override { return false; }
};

TEST_F(SoloExchangeTest, AnswerNamingThisDeviceStoresNothing) {
  const int before = DeviceCount();
  ASSERT_EQ(ERR_OK, DeviceInfoPass(/*named=*/true, Config::route_port()));
  EXPECT_EQ(before, DeviceCount());
}

TEST_F(SoloExchangeTest, SilentAddressGetsItsNoResponseTime) {
  InsertDevice(5, test::Uuid(5), true, true, 9999);
  InsertIp(5, "127.0.0.9");
  InsertPeer(AccountHash(), "127.0.0.9", 9999);
  // A periodic pass that the core began itself (at start-up or by its timer) makes this one
  // return at once without asking: ask again until a pass has found the address silent.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return DeviceInfoPass(/*named=*/false) == ERR_OK &&
               GetContentResolver()->QueryInt64(TableDeviceIP::URI,
                                                TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, -1,
                                                "device_id = %d", 5) > 0;
      },
      120000, 100));
}

TEST_F(SoloExchangeTest, ShutdownDuringAPassReturns) {
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Has(LOG_INFO, "End IssueDeviceInfo"); }));
  InsertPeer(AccountHash(), "127.0.0.9", 9999);
  {
    IssueDeviceInfoRequest request;
    IssuePushSocket push(inner_pull_fronter_uri);
    push.Send(&request);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Count(LOG_INFO, "Start IssueDeviceInfo") == 2; }));
  // Lets the second pass reach its wait on the silent address; stopped before it, the pass is
  // cut short all the same, so the pause races with nothing.
  usleep(200 * 1000);
  kernel_->Shutdown();
  started_ = false;
  EXPECT_EQ(1, log_.Count(LOG_INFO, "End IssueDeviceInfo"));
}

}  // namespace
}  // namespace qv
