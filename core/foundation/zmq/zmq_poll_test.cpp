#include "core/foundation/zmq/zmq_poll.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

class ZmqPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalContextInit();
    pull_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PULL, 0);
    push_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PUSH, 0);
    ASSERT_EQ(pull_->Bind("inproc://poll_test"), ERR_OK);
    ASSERT_EQ(push_->Connect("inproc://poll_test"), ERR_OK);
  }
  void TearDown() override { ResetAbortFlag(); }

  zmq_pollitem_t Item() { return {pull_->handle(), 0, ZMQ_POLLIN, 0}; }

  std::unique_ptr<ZmqSocket> pull_;
  std::unique_ptr<ZmqSocket> push_;
};

TEST_F(ZmqPollTest, ReadyAndTimeout) {
  zmq_pollitem_t item = Item();
  EXPECT_EQ(PollItems(&item, 1, 0, true), POLL_TIMEOUT);
  auto start = Clock::now();
  EXPECT_EQ(PollItems(&item, 1, 150, true), POLL_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));

  ZmqMsg frame(std::string("x"));
  ASSERT_EQ(frame.SendTo(*push_, 0), ERR_OK);
  EXPECT_EQ(PollItems(&item, 1, 5000, true), POLL_READY);
  EXPECT_TRUE(item.revents & ZMQ_POLLIN);
}

TEST_F(ZmqPollTest, AbortEndsAWaitWithoutDeadlineOnlyWhenWatched) {
  zmq_pollitem_t item = Item();
  Abort();
  EXPECT_EQ(PollItems(&item, 1, -1, true), POLL_ABORTED);
  // Not watching the flag (a worker loop, which ends on the exit broadcast instead).
  EXPECT_EQ(PollItems(&item, 1, 50, false), POLL_TIMEOUT);
  ResetAbortFlag();

  std::thread raiser([] {
    // Raised while the wait is most likely under way; raised before it, the outcome is the same,
    // so the pause races with nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Abort();
  });
  auto start = Clock::now();
  EXPECT_EQ(PollItems(&item, 1, -1, true), POLL_ABORTED);
  raiser.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

void OnSignal(int) {}

// Signals keep interrupting the poll; the time still counts down and the wait ends.
TEST_F(ZmqPollTest, SignalsDoNotStopTheClock) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: every signal interrupts poll()
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::atomic<bool> done{false};
  pthread_t poller = pthread_self();
  std::thread signaller([&] {
    while (!done.load()) {
      pthread_kill(poller, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the signals' pace, tested
    }
  });
  zmq_pollitem_t item = Item();
  auto start = Clock::now();
  PollOutcome outcome = PollItems(&item, 1, 300, true);
  auto waited = Clock::now() - start;
  done.store(true);
  signaller.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(outcome, POLL_TIMEOUT);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// Terminating the context ends a wait that has no deadline.
TEST_F(ZmqPollTest, TerminatedContextEndsTheWait) {
  ZmqContext context;
  std::atomic<bool> bound{false};
  std::atomic<int> outcome{-1};
  std::thread poller([&] {
    ZmqSocket socket(&context, ZMQ_PULL, 0);
    EXPECT_EQ(socket.Bind("inproc://terminated"), ERR_OK);
    bound.store(true);
    zmq_pollitem_t item = {socket.handle(), 0, ZMQ_POLLIN, 0};
    outcome.store(PollItems(&item, 1, -1, false));
  });
  ASSERT_TRUE(test::WaitUntil([&] { return bound.load(); }));
  // Whether the poll has begun or not, it must end with the context's termination: the pause
  // makes the first case likely and races with nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  zmq_ctx_shutdown(context.handle());
  poller.join();
  EXPECT_EQ(outcome.load(), POLL_TERMINATED);
}

// The delay doubles up to its cap and starts over after a good poll; a run of failures is logged
// at its first failure and then once per interval, whatever the number of passes.
TEST(PollBackoffTest, DelaysDoubleToTheCapAndLogsAreThrottled) {
  int64_t now = 5000;
  std::vector<int> slept;
  PollBackoff backoff([&now]() { return now; }, [&slept](int ms) { slept.push_back(ms); });
  int logged = 0;
  for (int i = 0; i < 9; ++i) {
    if (backoff.ShouldLog()) ++logged;
    EXPECT_FALSE(backoff.Wait(nullptr));
    now += 1;
  }
  EXPECT_EQ(slept, (std::vector<int>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  EXPECT_EQ(logged, 1);
  now += PollBackoff::kLogIntervalMs;
  EXPECT_TRUE(backoff.ShouldLog());
  EXPECT_FALSE(backoff.ShouldLog());

  backoff.Reset();
  EXPECT_EQ(backoff.delay_ms(), PollBackoff::kFirstDelayMs);
  EXPECT_TRUE(backoff.ShouldLog());
}

// The wait watches the exit socket: a message there, or a terminated context, ends the loop.
TEST_F(ZmqPollTest, BackoffWaitEndsOnExitMessageOrTerminatedContext) {
  PollBackoff backoff;
  EXPECT_FALSE(backoff.Wait(pull_->handle()));
  ZmqMsg exit_message;
  ASSERT_EQ(exit_message.SendTo(*push_, 0), ERR_OK);
  EXPECT_TRUE(backoff.Wait(pull_->handle()));

  ZmqContext context;
  ZmqSocket socket(&context, ZMQ_PULL, 0);
  ASSERT_EQ(socket.Bind("inproc://backoff_terminated"), ERR_OK);
  zmq_ctx_shutdown(context.handle());
  EXPECT_TRUE(backoff.Wait(socket.handle()));
}

}  // namespace
}  // namespace qv
