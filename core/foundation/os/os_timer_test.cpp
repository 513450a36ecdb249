#include "core/foundation/os/os_timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/foundation/os/qv_timer_scheduler_thread.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous bound for a fire that is due within a few hundred milliseconds: only a hang fails.
constexpr auto kHangBound = std::chrono::seconds(10);

// Records every fire: when it came and on which thread.
class FireRecorder : public IOnTimer {
 public:
  void OnTimer() override {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(Clock::now());
    tids_.push_back(gettid());
    changed_.notify_all();
  }

  bool WaitForFires(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangBound, [&] { return times_.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  Clock::time_point first_fire() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.front();
  }
  std::vector<pid_t> tids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tids_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
  std::vector<pid_t> tids_;
};

bool WaitUntilSchedulerEnded() {
  return test::WaitUntil([] { return !OsTimer::GetScheduler()->IsRunning(); },
                         static_cast<int>(milliseconds(kHangBound).count()), 5);
}

TEST(OsTimerTest, FirstFireComesOneIntervalAfterInitializeThenRepeats) {
  FireRecorder recorder;
  OsTimer timer(300, &recorder);
  Clock::time_point start = Clock::now();
  ASSERT_EQ(timer.Initialize(), 0);
  ASSERT_TRUE(recorder.WaitForFires(1));
  EXPECT_GE(recorder.first_fire() - start, milliseconds(300));
  EXPECT_TRUE(recorder.WaitForFires(2));
  EXPECT_EQ(timer.CleanUp(), 0);
}

TEST(OsTimerTest, TwoTimersFireOnTheOneSchedulerThread) {
  FireRecorder a;
  FireRecorder b;
  OsTimer timer_a(40, &a);
  OsTimer timer_b(60, &b);
  ASSERT_EQ(timer_a.Initialize(), 0);
  ASSERT_EQ(timer_b.Initialize(), 0);
  ASSERT_TRUE(a.WaitForFires(2));
  ASSERT_TRUE(b.WaitForFires(2));
  timer_a.CleanUp();
  timer_b.CleanUp();

  std::vector<pid_t> tids = a.tids();
  std::vector<pid_t> b_tids = b.tids();
  tids.insert(tids.end(), b_tids.begin(), b_tids.end());
  for (pid_t tid : tids) {
    EXPECT_EQ(tid, tids.front());
    EXPECT_NE(tid, gettid());
  }
}

TEST(OsTimerTest, SchedulerThreadEndsWithLastTimerAndComesBack) {
  FireRecorder first;
  OsTimer timer(30, &first);
  ASSERT_EQ(timer.Initialize(), 0);
  ASSERT_TRUE(first.WaitForFires(1));
  timer.CleanUp();
  ASSERT_TRUE(WaitUntilSchedulerEnded());

  FireRecorder second;
  OsTimer again(30, &second);
  ASSERT_EQ(again.Initialize(), 0);
  EXPECT_TRUE(OsTimer::GetScheduler()->IsRunning());
  ASSERT_TRUE(second.WaitForFires(1));
  EXPECT_NE(second.tids().front(), first.tids().front());
  again.CleanUp();
  EXPECT_TRUE(WaitUntilSchedulerEnded());
}

// A callback that is still running when CleanUp is called from another thread. Its fires are
// counted outside the object, which the test frees right after CleanUp.
class SlowTarget : public IOnTimer {
 public:
  explicit SlowTarget(std::atomic<int>* fires) : fires_(fires) {}
  void OnTimer() override {
    fires_->fetch_add(1);
    entered.store(true);
    std::this_thread::sleep_for(milliseconds(200));  // the slow callback under test
    finished.store(true);
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};

 private:
  std::atomic<int>* fires_;
};

TEST(OsTimerTest, CleanUpWaitsForARunningCallbackAndNothingFiresAfterIt) {
  std::atomic<int> fires{0};
  auto target = std::make_unique<SlowTarget>(&fires);
  OsTimer timer(20, target.get());
  ASSERT_EQ(timer.Initialize(), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return target->entered.load(); },
                              static_cast<int>(milliseconds(kHangBound).count()), 1));

  timer.CleanUp();
  EXPECT_TRUE(target->finished.load());
  // A later fire would reach freed memory (ASan) and show in the count.
  target.reset();
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(fires.load(), 1);
}

TEST(OsTimerTest, InitializeTwiceLeavesOneScheduleThatCleanUpStops) {
  constexpr int kIntervalMs = 50;
  FireRecorder recorder;
  OsTimer timer(kIntervalMs, &recorder);
  Clock::time_point start = Clock::now();
  ASSERT_EQ(timer.Initialize(), 0);
  ASSERT_EQ(timer.Initialize(), 0);
  // A window in which fires are counted, not a wait: a single schedule cannot exceed one fire per
  // interval of it, however late the fires come.
  std::this_thread::sleep_for(milliseconds(6 * kIntervalMs));
  size_t fires = recorder.count();
  auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  // One schedule fires at most once per interval; a second one would double the count.
  EXPECT_LE(fires, static_cast<size_t>(elapsed.count() / kIntervalMs));
  ASSERT_TRUE(recorder.WaitForFires(1));

  timer.CleanUp();
  fires = recorder.count();
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(milliseconds(2 * kIntervalMs));
  EXPECT_EQ(recorder.count(), fires);
}

// Stops its own timer from inside the callback.
class SelfStopping : public IOnTimer {
 public:
  void OnTimer() override {
    fires.fetch_add(1);
    timer->CleanUp();
  }
  OsTimer* timer = nullptr;
  std::atomic<int> fires{0};
};

TEST(OsTimerTest, CleanUpFromInsideTheCallbackStopsTheTimer) {
  SelfStopping target;
  OsTimer timer(20, &target);
  target.timer = &timer;
  ASSERT_EQ(timer.Initialize(), 0);
  EXPECT_TRUE(WaitUntilSchedulerEnded());
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(target.fires.load(), 1);
}

// Counts its fires outside itself, so that fires after it was freed still show.
class CountingTarget : public IOnTimer {
 public:
  explicit CountingTarget(std::atomic<int>* fires) : fires_(fires) {}
  void OnTimer() override { fires_->fetch_add(1); }

 private:
  std::atomic<int>* fires_;
};

TEST(OsTimerTest, DestroyingAScheduledTimerUnschedulesIt) {
  std::atomic<int> fires{0};
  auto target = std::make_unique<CountingTarget>(&fires);
  auto timer = std::make_unique<OsTimer>(20, target.get());
  ASSERT_EQ(timer->Initialize(), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return fires.load() > 0; },
                              static_cast<int>(milliseconds(kHangBound).count()), 1));
  timer.reset();
  const int fired = fires.load();
  target.reset();
  EXPECT_TRUE(WaitUntilSchedulerEnded());
  // Several intervals later: the destroyed timer never fired again.
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(fires.load(), fired);
}

TEST(OsTimerTest, SchedulingManyTimersWhileTheSchedulerWaits) {
  // The scheduler sleeps until the long timer's fire while new timers grow its list; under ASan
  // a wait that still refers into the old list storage fails here.
  FireRecorder recorder;
  OsTimer waiting(60000, &recorder);
  ASSERT_EQ(waiting.Initialize(), 0);
  std::vector<std::unique_ptr<OsTimer>> more;
  for (int i = 0; i < 64; ++i) {
    more.push_back(std::make_unique<OsTimer>(60000 + i, &recorder));
    ASSERT_EQ(more.back()->Initialize(), 0);
    // Pauses let the scheduler go back to its wait between the additions: what is tested.
    if (i % 8 == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  OsTimer soon(10, &recorder);
  ASSERT_EQ(soon.Initialize(), 0);
  EXPECT_TRUE(recorder.WaitForFires(1));
  soon.CleanUp();
  more.clear();
  waiting.CleanUp();
  EXPECT_TRUE(WaitUntilSchedulerEnded());
}

TEST(OsTimerTest, CleanUpWithoutScheduleAndBadIntervals) {
  FireRecorder recorder;
  OsTimer never(20, &recorder);
  EXPECT_EQ(never.CleanUp(), 0);
  OsTimer zero(0, &recorder);
  EXPECT_EQ(zero.Initialize(), -1);
  OsTimer negative(-5, &recorder);
  EXPECT_EQ(negative.Initialize(), -1);
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(recorder.count(), 0u);
}

}  // namespace
}  // namespace qv
