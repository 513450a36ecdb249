#include "core/foundation/messaging/worker.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/foundation/base/log.h"
#include "core/foundation/messaging/error_response.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "tests/support/broker_double.h"
#include "tests/support/failing_poll.h"
#include "tests/support/log_capture.h"

namespace qv {
namespace {

using test::BrokerDouble;
using test::ReceivedMessage;
using SyncRequest = TypedRequest<MC_SYNC_REQUEST, MsgSyncRequest>;
using SyncResponse = TypedResponse<MC_SYNC_RESPONSE, MsgSyncResponse>;

constexpr int kWaitMs = 10000;
constexpr int kNothingMs = 200;

// Lets a test hold handlers inside HandleMessage and release them one by one.
class Gate {
 public:
  void Entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    in_flight_max_ = std::max(in_flight_max_, ++in_flight_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= entered_; });
    --in_flight_;
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  int in_flight_max() {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_max_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int released_ = 0;
  int in_flight_ = 0;
  int in_flight_max_ = 0;
};

class GatedSyncHandler : public TypedMessageHandler<MsgSyncRequest> {
 public:
  GatedSyncHandler(Gate* gate, const void* expected_context)
      : gate_(gate), expected_context_(expected_context) {}

  err_t HandleMessage(const ZmqSocket& socket, const MsgHead&, void* context) override {
    EXPECT_EQ(context, expected_context_);
    gate_->Entered();
    SyncResponse reply;
    reply.mutable_msg()->set_local_tree_id(msg().local_tree_id());
    reply.mutable_msg()->set_remote_tree_id(msg().remote_tree_id());
    return reply.SendTo(socket);
  }

 private:
  Gate* gate_;
  const void* expected_context_;
};

class TestWorker : public Worker {
 public:
  TestWorker(Gate* gate, err_t init_result) : Worker("test"), init_result_(init_result) {
    RegisterHandler(MC_SYNC_REQUEST, std::make_unique<GatedSyncHandler>(gate, this));
  }

  err_t Initialize() override {
    if (init_result_ != ERR_OK) return init_result_;
    (void)backend_socket().Connect(sync_backend_uri);
    (void)exit_socket().Connect(exit_uri);
    return ERR_OK;
  }

 private:
  err_t init_result_;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalContextInit();
    broker_ = std::make_unique<BrokerDouble>();
    ASSERT_TRUE(broker_->ok());
  }
  void TearDown() override {
    if (worker_ && worker_->IsStarted()) {
      // Whatever the test left held is released so the worker can see the exit broadcast.
      for (int i = 0; i < 4; ++i) gate_.Release();
      (void)broker_->PublishExit();
      EXPECT_EQ(worker_->Shutdown(), 0);
    }
    worker_.reset();
    broker_.reset();
  }

  void StartWorker() {
    worker_ = std::make_unique<TestWorker>(&gate_, ERR_OK);
    ASSERT_EQ(worker_->Startup(), ERR_OK);
    ASSERT_TRUE(broker_->WaitReady(sync_backend_uri, kWaitMs, &worker_id_));
  }

  err_t DispatchSync(const std::string& client, int local, int remote) {
    SyncRequest request;
    request.mutable_msg()->set_local_tree_id(local);
    request.mutable_msg()->set_remote_tree_id(remote);
    request.mutable_msg()->set_is_manual(false);
    return broker_->Dispatch(sync_backend_uri, worker_id_, client, &request);
  }

  // The next reply of the worker, for the given client.
  void ExpectSyncReply(const std::string& client, int local) {
    std::string worker;
    ReceivedMessage reply;
    ASSERT_TRUE(broker_->ReceiveWorkerReply(sync_backend_uri, kWaitMs, &worker, &reply));
    EXPECT_EQ(worker, worker_id_);
    EXPECT_EQ(reply.identity, client);
    ASSERT_EQ(reply.head.code(), MC_SYNC_RESPONSE);
    MsgSyncResponse body;
    ASSERT_TRUE(reply.ParseBody(&body));
    EXPECT_EQ(body.local_tree_id(), local);
  }

  Gate gate_;
  std::unique_ptr<BrokerDouble> broker_;
  std::unique_ptr<TestWorker> worker_;
  std::string worker_id_;
};

TEST_F(WorkerTest, FailedInitializeStartsNoThread) {
  worker_ = std::make_unique<TestWorker>(&gate_, ERR_ZMQ);
  EXPECT_EQ(worker_->Startup(), ERR_ZMQ);
  EXPECT_FALSE(worker_->IsStarted());
  std::string worker;
  EXPECT_FALSE(broker_->WaitReady(sync_backend_uri, kNothingMs, &worker));
}

// READY_MSG comes first; while a request is in progress the worker says nothing more on the
// backend (it is not free), its reply marks it free again, and each answer goes to its client.
TEST_F(WorkerTest, ReadyFirstThenOneRequestAtATime) {
  StartWorker();
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const std::string client = "client-" + std::to_string(i);
    ASSERT_EQ(DispatchSync(client, i, 10 * i), ERR_OK);
    ASSERT_TRUE(gate_.WaitEntered(i));
    test::Frames early;
    EXPECT_FALSE(broker_->ReceiveFrames(sync_backend_uri, kNothingMs, &early));
    gate_.Release();
    ExpectSyncReply(client, i);
  }
  EXPECT_EQ(gate_.in_flight_max(), 1);
}

// A request the worker cannot serve gets an error reply with QE_BAD_MSG, and the next request
// is served as usual.
TEST_F(WorkerTest, UnknownCodeGetsBadMsgAndWorkerGoesOn) {
  StartWorker();
  MsgHead head;
  head.set_version(1);
  head.set_code(MC_FIND_REQUEST);
  head.set_level(EL_NONE);
  head.set_uuid("");
  ASSERT_EQ(broker_->DispatchFrames(sync_backend_uri, worker_id_, "client-1",
                                    {head.SerializeAsString(), "body"}),
            ERR_OK);
  std::string worker;
  ReceivedMessage reply;
  ASSERT_TRUE(broker_->ReceiveWorkerReply(sync_backend_uri, kWaitMs, &worker, &reply));
  EXPECT_EQ(reply.identity, "client-1");
  EXPECT_EQ(reply.head.code(), MC_ERROR);
  MsgError error;
  ASSERT_TRUE(reply.ParseBody(&error));
  EXPECT_EQ(error.errcode(), QE_BAD_MSG);

  ASSERT_EQ(DispatchSync("client-2", 2, 20), ERR_OK);
  gate_.Release();
  ExpectSyncReply("client-2", 2);
}

// The exit broadcast arrives while a handler runs: the request is finished and answered, then
// the thread ends.
TEST_F(WorkerTest, FinishesTheRequestInProgressBeforeExit) {
  StartWorker();
  ASSERT_EQ(DispatchSync("client-1", 1, 10), ERR_OK);
  ASSERT_TRUE(gate_.WaitEntered(1));
  ASSERT_EQ(broker_->PublishExit(), ERR_OK);
  // Lets the broadcast reach the worker while the handler still runs; arriving later, it asks
  // for the same outcome, so the pause races with nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate_.Release();
  ExpectSyncReply("client-1", 1);
  EXPECT_EQ(worker_->Shutdown(), 0);
  EXPECT_FALSE(worker_->IsStarted());
}

// A poll that keeps failing neither spins nor floods the log, and the exit broadcast still ends
// the loop.
TEST_F(WorkerTest, FailingPollBacksOffLogsOnceAndLeavesOnExit) {
  test::LogCapture log;
  LogInitialize(&log);
  test::FailingPoll poll;
  worker_ = std::make_unique<TestWorker>(&gate_, ERR_OK);
  worker_->set_poll_function(poll.function());
  ASSERT_EQ(worker_->Startup(), ERR_OK);
  ASSERT_TRUE(poll.WaitAttempts(5));
  EXPECT_LE(poll.attempts(), poll.MostAttemptsWithBackoff());
  EXPECT_EQ(log.Count("zmq_poll fail"), 1);

  int rc = -1;
  EXPECT_TRUE(test::ShutdownWhileFailing(
      &poll, [&]() { rc = worker_->Shutdown(); }, [this]() { (void)broker_->PublishExit(); }));
  LogInitialize(nullptr);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace qv
