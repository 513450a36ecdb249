/*
 * Drives EventNotifier with a listener that records what it hears. A table of scripted steps
 * covers the counting on a single thread, and another test the events that bypass the counts. Two
 * threaded tests then cover overlapping reports and a listener swapped while reports arrive. The
 * tests build their own notifiers instead of using the process-wide one, so no counts carry over
 * between them.
 */
#include "core/foundation/base/event_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Keeps starts and finishes in order of arrival and only tallies the other events. The tallies are
// atomic because the notifier passes those events on without holding its lock.
class RecordingListener : public IEventListener {
 public:
  void NotifySyncStart(int sync_id) override { Add("start " + std::to_string(sync_id)); }
  void NotifySyncFinish(int sync_id) override { Add("finish " + std::to_string(sync_id)); }
  void NotifySyncModify() override { modify.fetch_add(1); }
  void NotifyBackupModify() override { backup.fetch_add(1); }
  void NotifyDownloadFileNumber(int count) override { downloads.fetch_add(count); }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::atomic<int> modify{0};
  std::atomic<int> backup{0};
  std::atomic<int> downloads{0};

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// One step of a case: S start, F finish, I install the listener, U remove it.
struct Step {
  char op;
  int sync_id;
};

struct CountingCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> heard;
};

TEST(EventNotifierTest, ListenerHearsFirstStartAndLastFinishPerSync) {
  // In the last case, the first S brings the count to 1 and is heard. After U, the next S and F
  // are dropped and the count stays 1. With the listener back, the final F takes it from 1 to 0
  // and is heard as "finish 1".
  const CountingCase cases[] = {
      {"nested reports of one sync",
       {{'I', 0}, {'S', 1}, {'S', 1}, {'F', 1}, {'F', 1}},
       {"start 1", "finish 1"}},
      {"two syncs overlap",
       {{'I', 0}, {'S', 1}, {'S', 2}, {'F', 1}},
       {"start 1", "start 2", "finish 1"}},
      {"finish without start is ignored and the next start is heard",
       {{'I', 0}, {'F', 1}, {'S', 1}, {'F', 1}},
       {"start 1", "finish 1"}},
      {"extra finishes do not go below zero",
       {{'I', 0}, {'S', 3}, {'F', 3}, {'F', 3}, {'S', 3}},
       {"start 3", "finish 3", "start 3"}},
      {"starts without a listener are not counted",
       {{'S', 1}, {'I', 0}, {'F', 1}, {'S', 1}},
       {"start 1"}},
      {"reports while removed are lost, counting goes on after",
       {{'I', 0}, {'S', 1}, {'U', 0}, {'S', 1}, {'F', 1}, {'I', 0}, {'F', 1}},
       {"start 1", "finish 1"}},
  };
  for (const CountingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EventNotifier notifier;
    RecordingListener listener;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case 'S':
          notifier.NotifySyncStart(step.sync_id);
          break;
        case 'F':
          notifier.NotifySyncFinish(step.sync_id);
          break;
        case 'I':
          notifier.SetEventListner(&listener);
          break;
        case 'U':
          notifier.SetEventListner(nullptr);
          break;
      }
    }
    EXPECT_EQ(listener.events(), c.heard);
  }
}

TEST(EventNotifierTest, OtherEventsPassStraightThroughOnlyWithAListener) {
  EventNotifier notifier;
  RecordingListener listener;
  notifier.NotifySyncModify();
  notifier.NotifyBackupModify();
  notifier.NotifyDownloadFileNumber(4);
  notifier.SetEventListner(&listener);
  notifier.NotifySyncModify();
  notifier.NotifyBackupModify();
  notifier.NotifyDownloadFileNumber(7);
  EXPECT_EQ(listener.modify.load(), 1);
  EXPECT_EQ(listener.backup.load(), 1);
  // The 4 sent before the listener was installed is lost; had it been delivered, the sum would be
  // 11.
  EXPECT_EQ(listener.downloads.load(), 7);
}

TEST(EventNotifierTest, ConcurrentReportsGiveAlternatingStartsAndFinishes) {
  EventNotifier notifier;
  RecordingListener listener;
  notifier.SetEventListner(&listener);
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        notifier.NotifySyncStart(7);
        notifier.NotifySyncModify();
        notifier.NotifySyncFinish(7);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::vector<std::string> events = listener.events();
  // How many pairs are heard depends on scheduling, from 1 if the reports overlap throughout to 8
  // * 500 = 4000 if they never do. Only the shape is checked: not empty, even in number, and
  // strictly alternating from a start.
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.size() % 2, 0u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i], i % 2 == 0 ? "start 7" : "finish 7") << "event " << i;
  }
  // Modify events are not merged, so all 4000 arrive however the threads overlap.
  EXPECT_EQ(listener.modify.load(), kThreads * kRounds);
}

TEST(EventNotifierTest, ListenerCanChangeWhileOtherThreadsReport) {
  EventNotifier notifier;
  // Both listeners outlive the reporter thread, since a report that has already loaded the old
  // pointer may still call it after a swap.
  RecordingListener first;
  RecordingListener second;
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop.load()) {
      notifier.NotifySyncModify();
      notifier.NotifySyncStart(1);
      notifier.NotifySyncFinish(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    notifier.SetEventListner(i % 3 == 0 ? nullptr : (i % 3 == 1 ? &first : &second));
  }
  stop.store(true);
  reporter.join();
  notifier.SetEventListner(&first);
  // Only an uncounted event is checked: a finish lost while no listener was installed can leave
  // sync 1 above zero, which would keep its next start unheard. The tally is compared with its
  // earlier value because the loop may have raised it by any amount.
  int before = first.modify.load();
  notifier.NotifySyncModify();
  EXPECT_EQ(first.modify.load(), before + 1);
}

}  // namespace
}  // namespace qv
