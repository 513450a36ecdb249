#include "core/service/router.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/service/kernel_messages.h"
#include "core/service/peer_address.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/models/database_init.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/exit_broadcast.h"
#include "tests/support/held_peer_connection.h"
#include "tests/support/local_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/service/service_test_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

// A message that must come; generous, since a ThreadSanitizer build on a loaded machine may take
// seconds over a command that binds a port.
constexpr int kWaitMs = 20000;
constexpr int kQuietMs = 200;  // a message that must not come

// A TCP port held by a listening IPv4 socket for the object's life.
class HeldTcpPort {
 public:
  HeldTcpPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    EXPECT_EQ(0, listen(fd_, 1));
    port_ = test::LocalPort(fd_);
  }
  ~HeldTcpPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalContextInit();
    Config::ResetToDefaults();
    // A core stopped earlier in this process left the abort flag raised; the router ends on it.
    ResetAbortFlag();
    LogInitialize(&log_);
    exit_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PUB, 0);
    ASSERT_EQ(ERR_OK, exit_->Bind(exit_uri));
  }

  void TearDown() override {
    StopRouter();
    exit_.reset();
    if (store_up_) ShutdownContentFramework();
    LogInitialize(nullptr);
    GlobalContextFinal();
  }

  // A route port that nothing holds.
  void UseFreeRoutePort() { Config::set_route_port(OsGetRandomTcpPort()); }

  void StartRouter() {
    router_ = std::make_unique<Router>();
    ASSERT_EQ(ERR_OK, router_->Startup());
  }

  void StopRouter() {
    if (!router_) return;
    test::ShutdownUnderExitBroadcast([this] { (void)router_->Shutdown(); }, *exit_, "router");
    router_.reset();
  }

  // A store with this device's row, so that route ports can be saved.
  void StartStore() {
    Config::SetHomeDir(dir_.path().c_str());
    ASSERT_EQ(ERR_OK, StartupContentFramework(Config::database_dir()));
    store_up_ = true;
    ASSERT_EQ(ERR_OK, DatabaseInit());
  }

  static int StoredRoutePort() {
    return GetContentResolver()->QueryInt32(TableDevice::URI, TableDevice::COLUMN_ROUTE_PORT, -1,
                                            "%s = %d", TableDevice::COLUMN_ID,
                                            TableDevice::LOCAL_DEVICE_ID);
  }

  // Returns once the router has taken every sync and refresh request and every worker message
  // sent to it before: it takes what waits there before it reads a command. Opening the open
  // peer endpoint changes nothing.
  static void Barrier() { ASSERT_EQ(ERR_OK, IssueRouteStartup()); }

  static err_t SetRoutePort(int port) {
    SetRoutePortRequest request;
    request.mutable_msg()->set_new_port(port);
    SetRoutePortResponse response;
    return IssueAndWait(router_cmd_uri, &request, &response, kWaitMs);
  }

  static void Push(const char* endpoint, Message* message) {
    IssuePushSocket socket(endpoint);
    socket.Send(message);
  }
  static void PushSync(int local, int remote, bool manual) {
    SyncRequest request;
    request.mutable_msg()->set_local_tree_id(local);
    request.mutable_msg()->set_remote_tree_id(remote);
    request.mutable_msg()->set_is_manual(manual);
    Push(sync_fronter_uri, &request);
  }
  static void PushRefresh(int tree) {
    RefreshRequest request;
    request.mutable_msg()->set_tree_id(tree);
    Push(refresh_fronter_uri, &request);
  }

  test::TempDir dir_;
  test::LogCapture log_;
  std::unique_ptr<ZmqSocket> exit_;
  std::unique_ptr<Router> router_;
  bool store_up_ = false;
};

// ---- sync and refresh scheduling, driven step by step ----

enum StepKind {
  READY,         // worker announces itself
  SYNC,          // a sync request (a, b, manual) arrives
  REFRESH,       // a refresh request for tree a arrives
  GETS_SYNC,     // worker receives the sync (a, b, manual)
  GETS_REFRESH,  // worker receives the refresh of tree a
  ANSWER,        // worker answers the request it holds
  QUIET,         // worker receives nothing
};

struct Step {
  StepKind kind;
  int worker = 0;  // index into the scenario's workers
  int a = 0;
  int b = 0;
  bool manual = false;
};

struct Scenario {
  const char* name;
  bool refresh;  // the workers serve the refresh backend, else the sync backend
  int workers;
  std::vector<Step> steps;
};

// A schedule a loaded machine can give the router: a request pushed before a barrier lands only
// after the poll that saw the barrier's command looked at the fronters, and the router comes back
// to its poll only once the next step has sent what it sends. The router thread makes the held
// pushes itself, right before it reads the command, and then waits for Release.
class LatePushes {
 public:
  void Hold(std::function<void()> push) {
    std::lock_guard<std::mutex> lock(mutex_);
    pushes_.push_back(std::move(push));
  }
  // Lets the router poll again; with finish, for good.
  void Release(bool finish = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = false;
    finished_ = finished_ || finish;
    changed_.notify_all();
  }
  // The router's command hook.
  void OnCommand(bool answered) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!answered) {
      std::vector<std::function<void()>> pushes = std::move(pushes_);
      pushes_.clear();
      for (const auto& push : pushes) push();
      waiting_ = !pushes.empty() && !finished_;
      return;
    }
    // Bounded, so that a test that failed early does not hold the router's stop.
    changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return !waiting_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> pushes_;
  bool waiting_ = false;
  bool finished_ = false;
};

TEST_F(RouterTest, SchedulesSyncsAndRefreshes) {
  const Scenario scenarios[] = {
      {"the newest idle worker takes a request",
       false,
       2,
       {{READY, 0}, {READY, 1}, {SYNC, 0, 1, 5}, {GETS_SYNC, 1, 1, 5}, {QUIET, 0}}},
      {"remote trees merged while running follow on the same worker, ascending",
       false,
       2,
       {{READY, 1},
        {READY, 0},
        {SYNC, 0, 1, 2},
        {GETS_SYNC, 0, 1, 2},
        {SYNC, 0, 1, 9},
        {SYNC, 0, 1, 4},
        {SYNC, 0, 1, 7},
        {QUIET, 0},
        {QUIET, 1},
        {ANSWER, 0},
        {GETS_SYNC, 0, 1, 4},
        {ANSWER, 0},
        {GETS_SYNC, 0, 1, 7},
        {ANSWER, 0},
        {GETS_SYNC, 0, 1, 9},
        {ANSWER, 0},
        {QUIET, 0},
        // The status is idle again: a new request runs at once, on the newest idle worker.
        {SYNC, 0, 1, 3},
        {GETS_SYNC, 0, 1, 3}}},
      {"a repeated pending request runs once, manual when any was",
       false,
       1,
       {{SYNC, 0, 1, 4, false},
        {SYNC, 0, 1, 4, true},
        {READY, 0},
        {GETS_SYNC, 0, 1, 4, true},
        {ANSWER, 0},
        {QUIET, 0}}},
      {"queued syncs of other local trees are taken newest first",
       false,
       1,
       {{SYNC, 0, 1, 5},
        {SYNC, 0, 2, 5},
        {READY, 0},
        {GETS_SYNC, 0, 2, 5},
        {ANSWER, 0},
        {GETS_SYNC, 0, 1, 5},
        {ANSWER, 0},
        {QUIET, 0}}},
      {"a queued local tree takes its merged remote trees one by one",
       false,
       1,
       {{SYNC, 0, 1, 8},
        {SYNC, 0, 1, 6, true},
        {READY, 0},
        {GETS_SYNC, 0, 1, 8},
        {ANSWER, 0},
        {GETS_SYNC, 0, 1, 6, true},
        {ANSWER, 0},
        {QUIET, 0}}},
      {"a refresh of a running tree runs once more on the same worker",
       true,
       2,
       {{READY, 1},
        {READY, 0},
        {REFRESH, 0, 3},
        {GETS_REFRESH, 0, 3},
        {REFRESH, 0, 3},
        {REFRESH, 0, 3},
        {REFRESH, 0, 3},
        {QUIET, 0},
        {QUIET, 1},
        {ANSWER, 0},
        {GETS_REFRESH, 0, 3},
        {ANSWER, 0},
        {QUIET, 0},
        {QUIET, 1}}},
      {"a queued refresh runs once",
       true,
       1,
       {{REFRESH, 0, 3},
        {REFRESH, 0, 3},
        {READY, 0},
        {GETS_REFRESH, 0, 3},
        {ANSWER, 0},
        {QUIET, 0}}},
      {"a refresh asked again while it runs waits behind the other trees' queued refreshes",
       true,
       1,
       {{READY, 0},
        {REFRESH, 0, 3},
        {GETS_REFRESH, 0, 3},
        {REFRESH, 0, 4},
        {REFRESH, 0, 3},
        {QUIET, 0},
        {ANSWER, 0},
        {GETS_REFRESH, 0, 4},
        {REFRESH, 0, 3},
        {ANSWER, 0},
        {GETS_REFRESH, 0, 3},
        {ANSWER, 0},
        {QUIET, 0}}},
      {"queued refreshes are taken newest first",
       true,
       1,
       {{REFRESH, 0, 3},
        {REFRESH, 0, 4},
        {READY, 0},
        {GETS_REFRESH, 0, 4},
        {ANSWER, 0},
        {GETS_REFRESH, 0, 3},
        {ANSWER, 0},
        {QUIET, 0}}},
  };
  // Each scenario twice: with its pushes landing at once, then late.
  const size_t count = std::size(scenarios);
  for (size_t run = 0; run < 2 * count; ++run) {
    const Scenario& scenario = scenarios[run % count];
    const bool late = run >= count;
    SCOPED_TRACE(scenario.name);
    SCOPED_TRACE(late ? "pushes land late" : "pushes land at once");
    UseFreeRoutePort();
    auto late_pushes = std::make_shared<LatePushes>();
    router_ = std::make_unique<Router>();
    if (late) {
      router_->SetCommandHookForTesting(
          [late_pushes](bool answered) { late_pushes->OnCommand(answered); });
    }
    ASSERT_EQ(ERR_OK, router_->Startup());
    struct Finish {
      LatePushes* late_pushes;
      ~Finish() { late_pushes->Release(/*finish=*/true); }
    } finish{late_pushes.get()};
    // A push goes out at once, or is held for the router thread to make late.
    auto push = [&](std::function<void()> send) {
      if (late) {
        late_pushes->Hold(std::move(send));
      } else {
        send();
      }
    };
    std::vector<std::unique_ptr<test::FakeWorker>> workers;
    for (int i = 0; i < scenario.workers; ++i) {
      workers.push_back(std::make_unique<test::FakeWorker>(scenario.refresh ? refresh_backend_uri
                                                                            : sync_backend_uri));
    }
    std::vector<std::string> held(scenario.workers);  // reply address of the held request
    std::vector<test::FrameList> held_frames(scenario.workers);
    int index = 0;
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(testing::Message() << "step " << index++);
      test::FakeWorker& worker = *workers[step.worker];
      // A step that waits for the router lets it go first; one that sends, after.
      const bool waits = step.kind == GETS_SYNC || step.kind == GETS_REFRESH || step.kind == QUIET;
      if (waits) late_pushes->Release();
      switch (step.kind) {
        case READY:
          ASSERT_TRUE(worker.Ready());
          break;
        case SYNC:
          push([step] { PushSync(step.a, step.b, step.manual); });
          break;
        case REFRESH:
          push([step] { PushRefresh(step.a); });
          break;
        case GETS_SYNC: {
          ASSERT_TRUE(worker.Receive(kWaitMs, &held[step.worker], &held_frames[step.worker]));
          EXPECT_EQ("", held[step.worker]);
          MsgHead head;
          MsgSyncRequest body;
          ASSERT_TRUE(test::ParseHead(held_frames[step.worker], &head));
          ASSERT_EQ(MC_SYNC_REQUEST, head.code());
          ASSERT_EQ(2u, held_frames[step.worker].size());
          ASSERT_TRUE(body.ParseFromString(held_frames[step.worker][1]));
          EXPECT_EQ(step.a, body.local_tree_id());
          EXPECT_EQ(step.b, body.remote_tree_id());
          EXPECT_EQ(step.manual, body.is_manual());
          break;
        }
        case GETS_REFRESH: {
          ASSERT_TRUE(worker.Receive(kWaitMs, &held[step.worker], &held_frames[step.worker]));
          MsgHead head;
          MsgRefreshRequest body;
          ASSERT_TRUE(test::ParseHead(held_frames[step.worker], &head));
          ASSERT_EQ(MC_REFRESH_REQUEST, head.code());
          ASSERT_TRUE(body.ParseFromString(held_frames[step.worker][1]));
          EXPECT_EQ(step.a, body.tree_id());
          break;
        }
        case ANSWER: {
          const test::FrameList& request = held_frames[step.worker];
          if (scenario.refresh) {
            MsgRefreshRequest in;
            ASSERT_TRUE(in.ParseFromString(request[1]));
            MsgRefreshResponse out;
            out.set_tree_id(in.tree_id());
            ASSERT_TRUE(
                worker.Reply(held[step.worker], test::MessageFrames(MC_REFRESH_RESPONSE, &out)));
          } else {
            MsgSyncRequest in;
            ASSERT_TRUE(in.ParseFromString(request[1]));
            MsgSyncResponse out;
            out.set_local_tree_id(in.local_tree_id());
            out.set_remote_tree_id(in.remote_tree_id());
            ASSERT_TRUE(
                worker.Reply(held[step.worker], test::MessageFrames(MC_SYNC_RESPONSE, &out)));
          }
          break;
        }
        case QUIET:
          EXPECT_TRUE(worker.Quiet(kQuietMs));
          break;
      }
      if (!waits) late_pushes->Release();
      Barrier();
    }
    workers.clear();
    late_pushes->Release(/*finish=*/true);
    StopRouter();
  }
}

TEST_F(RouterTest, UnreadableSyncAndRefreshRequestsAreDroppedWithALine) {
  UseFreeRoutePort();
  StartRouter();
  test::FakeWorker sync_worker(sync_backend_uri);
  test::FakeWorker refresh_worker(refresh_backend_uri);
  {
    ZmqSocket push(GetGlobalContext(), ZMQ_PUSH, 0);
    ASSERT_EQ(ERR_OK, push.Connect(sync_fronter_uri));
    ASSERT_TRUE(test::SendFrames(push, {"not a head"}));
    ZmqSocket refresh_push(GetGlobalContext(), ZMQ_PUSH, 0);
    ASSERT_EQ(ERR_OK, refresh_push.Connect(refresh_fronter_uri));
    // A head with a body that is missing its required field.
    ASSERT_TRUE(test::SendFrames(refresh_push, test::MessageFrames(MC_REFRESH_REQUEST, nullptr)));
  }
  // The barrier's command comes after the pushes, and the router takes them before it.
  Barrier();
  EXPECT_TRUE(log_.Has(LOG_ERROR, "Drop unreadable sync request : Invalid Message"));
  EXPECT_TRUE(log_.Has(LOG_ERROR, "Drop unreadable refresh request : Invalid Message"));
  // The next honest requests are served.
  ASSERT_TRUE(sync_worker.Ready());
  ASSERT_TRUE(refresh_worker.Ready());
  PushSync(1, 2, false);
  PushRefresh(7);
  std::string address;
  test::FrameList frames;
  EXPECT_TRUE(sync_worker.Receive(kWaitMs, &address, &frames));
  EXPECT_TRUE(refresh_worker.Receive(kWaitMs, &address, &frames));
}

// ---- inner requests ----

TEST_F(RouterTest, RelaysInnerRequestsAndDropsOneWayAnswers) {
  UseFreeRoutePort();
  StartRouter();
  // One-way requests wait in the pull fronter while no inner worker is idle.
  {
    IssuePushSocket push(inner_pull_fronter_uri);
    IssuePushTreeInfoRequest a;
    a.mutable_msg()->set_tree_id(1);
    push.Send(&a);
    IssuePushTreeInfoRequest b;
    b.mutable_msg()->set_tree_id(2);
    push.Send(&b);
  }
  Barrier();
  test::FakeWorker worker(inner_backend_uri);
  ASSERT_TRUE(worker.Ready());
  std::string address;
  test::FrameList frames;
  MsgIssuePushTreeInfoRequest got;
  ASSERT_TRUE(worker.Receive(kWaitMs, &address, &frames));
  EXPECT_EQ("", address);
  ASSERT_TRUE(got.ParseFromString(frames.at(1)));
  EXPECT_EQ(1, got.tree_id());
  EXPECT_TRUE(worker.Quiet(kQuietMs));
  // Its answer goes nowhere, whatever it holds, and the worker is idle again.
  ASSERT_TRUE(worker.Reply(address, {"answer head", "answer body", "a third frame"}));
  ASSERT_TRUE(worker.Receive(kWaitMs, &address, &frames));
  ASSERT_TRUE(got.ParseFromString(frames.at(1)));
  EXPECT_EQ(2, got.tree_id());
  ASSERT_TRUE(worker.Reply(address, {"answer"}));

  // A request that waits for its answer gets exactly that answer.
  ZmqSocket client(GetGlobalContext(), ZMQ_REQ, 0);
  ASSERT_EQ(ERR_OK, client.Connect(inner_fronter_uri));
  ASSERT_TRUE(test::SendFrames(client, {"question head", "question body"}));
  ASSERT_TRUE(worker.Receive(kWaitMs, &address, &frames));
  EXPECT_NE("", address);
  EXPECT_EQ((test::FrameList{"question head", "question body"}), frames);
  ASSERT_TRUE(worker.Reply(address, {"answer head", "answer body"}));
  ASSERT_TRUE(test::RecvFrames(client, kWaitMs, &frames));
  EXPECT_EQ((test::FrameList{"answer head", "answer body"}), frames);
}

// ---- peer requests ----

class PeerClient {
 public:
  explicit PeerClient(int port, int type = ZMQ_REQ) : socket_(GetGlobalContext(), type, 0) {
    EXPECT_EQ(ERR_OK, socket_.Connect("tcp://127.0.0.1:" + std::to_string(port)));
  }
  const ZmqSocket& socket() const { return socket_; }

 private:
  ZmqSocket socket_;
};

// The worker answers the request it got with its own frames reversed, so the test sees whose
// answer arrives where.
void ServeOnePeerRequest(test::FakeWorker* worker, std::string* peer_address) {
  std::string address;
  test::FrameList frames;
  ASSERT_TRUE(worker->Receive(kWaitMs, &address, &frames));
  std::string identity;
  ASSERT_TRUE(DecodePeerEnvelope(address, &identity, peer_address));
  EXPECT_FALSE(identity.empty());
  test::FrameList answer(frames.rbegin(), frames.rend());
  ASSERT_TRUE(worker->Reply(address, answer));
}

// A request from 127.0.0.1 reaches the worker with the sender's address, and the worker's answer
// reaches the sender.
void ExpectServedFromLoopback(test::FakeWorker* worker, int port) {
  PeerClient peer(port);
  ASSERT_TRUE(test::SendFrames(peer.socket(), {"head", "body"}));
  std::string peer_address;
  ServeOnePeerRequest(worker, &peer_address);
  // The fronter takes IPv6 too, so an IPv4 peer shows in its IPv4-mapped form, made canonical.
  EXPECT_EQ("127.0.0.1", peer_address);
  test::FrameList frames;
  ASSERT_TRUE(test::RecvFrames(peer.socket(), kWaitMs, &frames));
  EXPECT_EQ((test::FrameList{"body", "head"}), frames);
}

TEST_F(RouterTest, PeerRequestCarriesTheSendersAddressAndGetsItsAnswer) {
  UseFreeRoutePort();
  StartRouter();
  test::FakeWorker worker(outer_backend_uri);
  ASSERT_TRUE(worker.Ready());
  ASSERT_NO_FATAL_FAILURE(ExpectServedFromLoopback(&worker, Config::route_port()));
}

TEST_F(RouterTest, HostilePeerFramesLeaveTheRouterServing) {
  UseFreeRoutePort();
  StartRouter();
  test::FakeWorker worker(outer_backend_uri);
  ASSERT_TRUE(worker.Ready());
  {
    // Over the size cap: the connection is dropped by the socket layer.
    PeerClient big(Config::route_port());
    ASSERT_TRUE(test::SendFrames(big.socket(), {std::string(kPeerMaxMsgSize + 1, 'x')}));
    // No delimiter: a DEALER sends its head bare.
    PeerClient bare(Config::route_port(), ZMQ_DEALER);
    ASSERT_TRUE(test::SendFrames(bare.socket(), {"head", "body"}));
    // Many frames behind a proper delimiter.
    PeerClient many(Config::route_port());
    ASSERT_TRUE(test::SendFrames(many.socket(), test::FrameList(100, "frame")));
    // The peer with too many frames is answered that its request was malformed: the router has
    // been through it before the honest one comes.
    test::FrameList answer;
    ASSERT_TRUE(test::RecvFrames(many.socket(), kWaitMs, &answer));
    Barrier();
    EXPECT_TRUE(worker.Quiet(kQuietMs));
    MsgHead head;
    ASSERT_TRUE(test::ParseHead(answer, &head));
    EXPECT_EQ(MC_ERROR, head.code());
    MsgError error;
    ASSERT_EQ(2u, answer.size());
    ASSERT_TRUE(error.ParseFromString(answer[1]));
    EXPECT_EQ(QE_BAD_MSG, error.errcode());
  }
  PeerClient honest(Config::route_port());
  ASSERT_TRUE(test::SendFrames(honest.socket(), {"head", "body"}));
  std::string peer_address;
  ServeOnePeerRequest(&worker, &peer_address);
  test::FrameList frames;
  ASSERT_TRUE(test::RecvFrames(honest.socket(), kWaitMs, &frames));
  EXPECT_EQ((test::FrameList{"body", "head"}), frames);
}

TEST_F(RouterTest, AnswerAfterTheEndpointClosedIsDroppedAndTheNextIsRelayed) {
  UseFreeRoutePort();
  StartRouter();
  test::FakeWorker worker(outer_backend_uri);
  ASSERT_TRUE(worker.Ready());
  std::string address;
  test::FrameList frames;
  {
    PeerClient early(Config::route_port());
    ASSERT_TRUE(test::SendFrames(early.socket(), {"early"}));
    ASSERT_TRUE(worker.Receive(kWaitMs, &address, &frames));
    ASSERT_EQ(ERR_OK, IssueRouteShutdown());
    ASSERT_TRUE(worker.Reply(address, {"late answer", "with a body"}));
    // Reopens the endpoint. libzmq releases a closed listener on its I/O thread, so the port can
    // still be held for a moment after the shutdown: retry within a generous bound.
    ASSERT_TRUE(test::WaitUntil([] { return IssueRouteStartup() == ERR_OK; }));
  }
  PeerClient next(Config::route_port());
  ASSERT_TRUE(test::SendFrames(next.socket(), {"next"}));
  std::string peer_address;
  ServeOnePeerRequest(&worker, &peer_address);
  ASSERT_TRUE(test::RecvFrames(next.socket(), kWaitMs, &frames));
  EXPECT_EQ((test::FrameList{"next"}), frames);
}

// One host that opens connections and holds them, and then many: beyond an address's share, and
// beyond what unknown addresses may hold together, connections are shut down, while a known
// device's request is still served.
TEST_F(RouterTest, HeldConnectionsBeyondTheirShareAreShutDownAndAKnownPeerIsServed) {
  UseFreeRoutePort();
  router_ = std::make_unique<Router>([](const std::string& host) { return host == "127.0.0.1"; });
  ASSERT_EQ(ERR_OK, router_->Startup());
  test::FakeWorker worker(outer_backend_uri);
  ASSERT_TRUE(worker.Ready());
  const int port = Config::route_port();

  std::vector<std::unique_ptr<test::HeldPeerConnection>> one;
  for (int i = 0; i < RouteAdmission::kPerAddress + 16; ++i) {
    one.push_back(std::make_unique<test::HeldPeerConnection>("127.0.0.2", "127.0.0.1", port));
  }
  EXPECT_TRUE(test::WaitUntil([&] { return test::OpenOf(one) <= RouteAdmission::kPerAddress; }))
      << test::OpenOf(one) << " of one address's connections stay open";

  std::vector<std::unique_ptr<test::HeldPeerConnection>> strangers;
  for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 48; ++i) {
      strangers.push_back(std::make_unique<test::HeldPeerConnection>(source, "127.0.0.1", port));
    }
  }
  auto all_open = [&] { return test::OpenOf(one) + test::OpenOf(strangers); };
  EXPECT_TRUE(test::WaitUntil([&] { return all_open() <= RouteAdmission::kUnknown; }))
      << all_open() << " connections of unknown addresses stay open";

  ASSERT_NO_FATAL_FAILURE(ExpectServedFromLoopback(&worker, port));
  EXPECT_LE(all_open(), RouteAdmission::kUnknown);
  EXPECT_GE(log_.Count("Refuse a route connection from 127.0.0."), 1);
}

// ---- the peer endpoint's port ----

TEST_F(RouterTest, RoutePortInUseMovesToASavedFreePort) {
  StartStore();
  HeldTcpPort held;
  Config::set_route_port(held.port());
  ASSERT_EQ(ERR_OK, SaveRoutePort(held.port()));
  StartRouter();
  EXPECT_NE(held.port(), Config::route_port());
  EXPECT_EQ(Config::route_port(), StoredRoutePort());
  test::FakeWorker worker(outer_backend_uri);
  ASSERT_TRUE(worker.Ready());
  PeerClient peer(Config::route_port());
  ASSERT_TRUE(test::SendFrames(peer.socket(), {"x"}));
  std::string peer_address;
  ServeOnePeerRequest(&worker, &peer_address);
}

TEST_F(RouterTest, FailedOpeningLeavesNoEndpointSoTheNextStartBinds) {
  // A port that cannot be bound at all.
  Config::set_route_port(65536);
  StartRouter();
  EXPECT_TRUE(log_.Has(LOG_ERROR, "Bind outer_fronter(tcp://*:65536) fail : Zmq error"));
  // With a usable port the next start of the endpoint binds instead of finding a dead socket.
  UseFreeRoutePort();
  ASSERT_EQ(ERR_OK, IssueRouteStartup());
  test::FakeWorker worker(outer_backend_uri);
  ASSERT_TRUE(worker.Ready());
  PeerClient peer(Config::route_port());
  ASSERT_TRUE(test::SendFrames(peer.socket(), {"x"}));
  std::string peer_address;
  ServeOnePeerRequest(&worker, &peer_address);

  // A moved port that cannot be saved (no store) leaves no endpoint either, and the port as it
  // was.
  ASSERT_EQ(ERR_OK, IssueRouteShutdown());
  HeldTcpPort held;
  Config::set_route_port(held.port());
  EXPECT_EQ(ERR_GENERAL, IssueRouteStartup());  // ERR_CONTENT travels as the general error
  EXPECT_TRUE(log_.Has(LOG_ERROR, "SaveRoutePort() fail."));
  EXPECT_EQ(held.port(), Config::route_port());
}

// A router made while the process has no descriptor left lacks its own sockets: it refuses to
// start, and stops when asked instead of waiting for ever for an exit broadcast it cannot hear. One
// made once descriptors are free again starts and serves.
TEST_F(RouterTest, ARouterMadeWithoutDescriptorsRefusesToStartAndStillStops) {
  UseFreeRoutePort();
  // Once before, so that the sanitizers' first checks of this code (which may need a descriptor)
  // are done; and with no logger meanwhile, whose calls the sanitizers check too.
  StartRouter();
  Barrier();
  StopRouter();
  LogInitialize(nullptr);
  {
    test::DescriptorShortage shortage(std::chrono::milliseconds(500));
    ASSERT_TRUE(shortage.ran_out());
    router_ = std::make_unique<Router>();
  }
  LogInitialize(&log_);
  EXPECT_EQ(ERR_ZMQ, router_->Startup());
  EXPECT_TRUE(log_.Has(LOG_ERROR, "Startup Router fail : Zmq error"));
  StopRouter();

  StartRouter();
  Barrier();
}

TEST_F(RouterTest, SetRoutePortBindsSavesThenSwaps) {
  StartStore();
  UseFreeRoutePort();
  ASSERT_EQ(ERR_OK, SaveRoutePort(Config::route_port()));
  StartRouter();
  const int old_port = Config::route_port();
  test::FakeWorker worker(outer_backend_uri);
  ASSERT_TRUE(worker.Ready());
  auto reachable = [&](int port) {
    PeerClient peer(port);
    EXPECT_TRUE(test::SendFrames(peer.socket(), {"x"}));
    std::string peer_address;
    ServeOnePeerRequest(&worker, &peer_address);
    test::FrameList frames;
    return test::RecvFrames(peer.socket(), kWaitMs, &frames);
  };

  // The same port: nothing changes.
  EXPECT_EQ(ERR_OK, SetRoutePort(old_port));
  // A port in use: the error, and the old socket stays.
  HeldTcpPort held;
  EXPECT_EQ(ERR_ADDRINUSE, SetRoutePort(held.port()));
  EXPECT_EQ(old_port, Config::route_port());
  EXPECT_TRUE(reachable(old_port));

  // Moved: row and Config hold the new port, and peers reach it there.
  int new_port = 0;
  ASSERT_EQ(ERR_OK, test::StartOnFreePort(&new_port, [&](int port) { return SetRoutePort(port); }));
  EXPECT_EQ(new_port, Config::route_port());
  EXPECT_EQ(new_port, StoredRoutePort());
  EXPECT_TRUE(reachable(new_port));

  // With the endpoint closed only the port is saved; the next start opens it.
  ASSERT_EQ(ERR_OK, IssueRouteShutdown());
  const int closed_port = OsGetRandomTcpPort();
  ASSERT_EQ(ERR_OK, SetRoutePort(closed_port));
  EXPECT_EQ(closed_port, Config::route_port());
  EXPECT_EQ(closed_port, StoredRoutePort());
  ASSERT_EQ(ERR_OK, IssueRouteStartup());
  EXPECT_TRUE(reachable(closed_port));
}

// Connections come and go while the endpoint closes: their late events must not stall the
// socket layer, so the endpoint opened next still serves.
TEST_F(RouterTest, EndpointClosedAmidConnectionsReopensServing) {
  StartStore();
  UseFreeRoutePort();
  ASSERT_EQ(ERR_OK, SaveRoutePort(Config::route_port()));
  StartRouter();
  test::FakeWorker worker(outer_backend_uri);
  ASSERT_TRUE(worker.Ready());
  std::atomic<int> port{Config::route_port()};
  std::atomic<bool> stop{false};
  // Each connection is taken and dropped at once: an accept and a disconnect to report.
  std::thread churn([&] {
    while (!stop.load()) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) continue;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port.load()));
      (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      close(fd);
    }
  });
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ERR_OK, IssueRouteShutdown());
    const int next = OsGetRandomTcpPort();
    ASSERT_EQ(ERR_OK, SetRoutePort(next));
    ASSERT_EQ(ERR_OK, IssueRouteStartup());
    port = Config::route_port();
    PeerClient peer(Config::route_port());
    ASSERT_TRUE(test::SendFrames(peer.socket(), {"x"}));
    std::string peer_address;
    ServeOnePeerRequest(&worker, &peer_address);
    test::FrameList frames;
    EXPECT_TRUE(test::RecvFrames(peer.socket(), kWaitMs, &frames));
  }
  stop = true;
  churn.join();
}

TEST_F(RouterTest, SetRoutePortWhoseSaveFailsKeepsTheOldPort) {
  UseFreeRoutePort();  // no store: every save fails
  StartRouter();
  const int old_port = Config::route_port();
  int new_port = 0;
  EXPECT_EQ(ERR_GENERAL, test::StartOnFreePort(&new_port, [&](int port) {
              return SetRoutePort(port);
            }));  // ERR_CONTENT travels as the general error
  EXPECT_EQ(old_port, Config::route_port());
  test::FakeWorker worker(outer_backend_uri);
  ASSERT_TRUE(worker.Ready());
  PeerClient peer(old_port);
  ASSERT_TRUE(test::SendFrames(peer.socket(), {"x"}));
  std::string peer_address;
  ServeOnePeerRequest(&worker, &peer_address);
  // The new port was closed again: it can be bound by anyone.
  // libzmq releases the closed listener on its I/O thread: the port frees within a moment.
  EXPECT_TRUE(test::WaitUntil([new_port] {
    ZmqSocket again(GetGlobalContext(), ZMQ_ROUTER, 0);
    return again.Bind("tcp://*:" + std::to_string(new_port)) == ERR_OK;
  }));
}

}  // namespace
}  // namespace qv
