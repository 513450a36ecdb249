/*
 * Checks the thread wrapper's life cycle, who deletes a runnable, and that the atomic counters
 * lose no update when threads compete. Results that Run produces are read after Shutdown, which
 * joins the thread, so the asserts see settled values. The helper classes count in atomics, some
 * kept outside the object so that they outlive it.
 */
#include "core/foundation/os/os_thread.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/foundation/base/atomic_int.h"

namespace qv {
namespace {

class Returns : public OsThread {
 public:
  explicit Returns(int value) : value_(value) {}
  int Run() override {
    runs.fetch_add(1);
    return value_;
  }
  std::atomic<int> runs{0};

 private:
  int value_;
};

TEST(OsThreadTest, ShutdownJoinsAndGivesRunsValue) {
  Returns thread(42);
  EXPECT_EQ(thread.Shutdown(), 0);  // never started
  ASSERT_EQ(thread.Startup(), 0);
  EXPECT_EQ(thread.Shutdown(), 42);
  EXPECT_EQ(thread.Shutdown(), 0);  // already joined
  // Once joined it can run again.
  ASSERT_EQ(thread.Startup(), 0);
  // The refusal hangs on the missing join, not on Run being busy: Run may have returned by now,
  // and EBUSY is still expected.
  EXPECT_EQ(thread.Startup(), EBUSY);
  EXPECT_EQ(thread.Shutdown(), 42);
  // Two successful starts; the start refused with EBUSY must not have led to a run.
  EXPECT_EQ(thread.runs.load(), 2);
}

class Runnable : public IRunnable {
 public:
  Runnable(int value, std::atomic<int>* deleted) : value_(value), deleted_(deleted) {}
  ~Runnable() override { deleted_->fetch_add(1); }
  int Run() override { return value_; }

 private:
  int value_;
  std::atomic<int>* deleted_;
};

TEST(OsThreadTest, WorkerThreadRunsTheRunnableAndDeletesItWhenAsked) {
  struct Case {
    const char* name;
    bool has_runnable;
    bool auto_delete;
    int result;
    int deleted_by_thread;
  };
  const Case cases[] = {
      {"owned runnable", true, true, 7, 1},
      {"borrowed runnable", true, false, 7, 0},
      {"no runnable", false, false, 0, 0},
      {"no runnable, auto delete", false, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> deleted{0};
    auto* runnable = c.has_runnable ? new Runnable(7, &deleted) : nullptr;
    OsWorkerThread thread(runnable, c.auto_delete);
    // A Shutdown before the first Startup must not use up the runnable: the run below still has to
    // give 7.
    EXPECT_EQ(thread.Shutdown(), 0);
    ASSERT_EQ(thread.Startup(), 0);
    EXPECT_EQ(thread.Shutdown(), c.result);
    // Read while thread is still in scope, so a deletion left to its destructor would fail the
    // owned case.
    EXPECT_EQ(deleted.load(), c.deleted_by_thread);
    if (c.has_runnable && !c.auto_delete) delete runnable;
  }
}

class Incrementer : public IRunnable {
 public:
  Incrementer(AtomicInt64* counter, AtomicInt32* done) : counter_(counter), done_(done) {}
  int Run() override {
    // Each runnable adds 10000 * 3 and takes off 10000 * 1, a net 20000.
    for (int i = 0; i < 10000; ++i) counter_->FetchAndInc(3);
    for (int i = 0; i < 10000; ++i) counter_->FetchAndSub(1);
    done_->FetchAndInc(1);
    return 0;
  }

 private:
  AtomicInt64* counter_;
  AtomicInt32* done_;
};

TEST(OsThreadTest, AtomicCountersAddUpAcrossThreads) {
  AtomicInt64 counter(3);
  // The returned value is the one before the change: 3 comes back and 8 is stored.
  EXPECT_EQ(counter.FetchAndInc(5), 3);
  EXPECT_EQ(counter.value(), 8);
  EXPECT_EQ(counter.FetchAndSub(8), 8);
  // Starting at 2^40 makes a counter cut to 32 bits show up in the final sum.
  counter.set_value(int64_t{1} << 40);

  AtomicInt32 done(0);
  std::vector<std::unique_ptr<OsWorkerThread>> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(std::make_unique<OsWorkerThread>(new Incrementer(&counter, &done), true));
    ASSERT_EQ(threads.back()->Startup(), 0);
  }
  for (auto& thread : threads) EXPECT_EQ(thread->Shutdown(), 0);
  EXPECT_EQ(counter.value(), (int64_t{1} << 40) + 4 * 20000);
  EXPECT_EQ(done.value(), 4);
}

}  // namespace
}  // namespace qv
