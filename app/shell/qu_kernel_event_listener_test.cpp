// Core events become notifications: posted from the pool, never on the main thread, with the
// finish notification only when no sync is running any more.
#include "app/shell/qu_kernel_event_listener.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/dispatch.h"
#include "app/platform/notification_center.h"
#include "app/platform/work_pool.h"

namespace qv::shell {
namespace {

// Records every post of the default centre as "<name> <value>" with whether it came from the main
// thread.
class PostRecorder {
 public:
  // The hook holds its own shared_ptr to the state instead of this, so a hook call still under way
  // on a pool thread when the recorder goes finds the mutex and the vector alive.
  PostRecorder() : state_(std::make_shared<State>()) {
    auto state = state_;
    id_ = platform::NotificationCenter::Default().AddPostHook(
        [state](const platform::Notification& n) {
          // Hook calls can come from several pool threads at once; the one mutex covers both the
          // texts and the main-thread count.
          QMutexLocker lock(&state->mutex);
          QString text = n.name;
          for (auto it = n.user_info.begin(); it != n.user_info.end(); ++it) {
            text += QLatin1Char(' ') + it.key() + QLatin1Char('=') + it.value().toString();
          }
          state->posts.push_back(text.toStdString());
          if (platform::IsMainThread()) ++state->on_main;
        });
  }
  ~PostRecorder() { platform::NotificationCenter::Default().RemovePostHook(id_); }

  std::vector<std::string> Posts() {
    // The wait lets posts still queued in the pool reach the hook. It comes before the lock
    // because a hook call needs the same mutex: waiting with it held would block that call until
    // the 10 s ran out.
    EXPECT_TRUE(platform::WorkPool::Global().WaitIdle(10000));
    QMutexLocker lock(&state_->mutex);
    return state_->posts;
  }
  // Does not wait for the pool, so it is read after Posts(), which does.
  int OnMain() {
    QMutexLocker lock(&state_->mutex);
    return state_->on_main;
  }

 private:
  struct State {
    QMutex mutex;
    std::vector<std::string> posts;
    int on_main = 0;
  };
  std::shared_ptr<State> state_;
  int id_ = 0;
};

// Builds the text the hook makes of a post with one user_info entry: the name, a space, then
// key=value, so Start(5) ends in "kNotificationEventSyncId=5".
std::string Start(int id) {
  return "kNotificationEventSyncStart kNotificationEventSyncId=" + std::to_string(id);
}
std::string Finish(int id) {
  return "kNotificationEventSyncFinish kNotificationEventSyncId=" + std::to_string(id);
}

TEST(QuKernelEventListenerTest, StartsAndFinishesAsTheActiveSetSays) {
  using Step = std::function<void(QuKernelEventListener&)>;
  auto start = [](int id) -> Step {
    return [id](QuKernelEventListener& l) { l.NotifySyncStart(id); };
  };
  auto finish = [](int id) -> Step {
    return [id](QuKernelEventListener& l) { l.NotifySyncFinish(id); };
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  // The finish post depends on the set of active ids being empty after the event. With 5 and 7
  // started, finishing 5 leaves {7} and posts nothing; finishing 7 empties the set and posts
  // Finish(7). Starting 5 twice still leaves one entry, so a single finish is enough.
  const std::vector<Case> cases = {
      {"5 and 7 overlap", {start(5), start(7), finish(5)}, {Start(5), Start(7)}},
      {"last finish", {start(5), start(7), finish(5), finish(7)}, {Start(5), Start(7), Finish(7)}},
      {"a flag per id, not a count",
       {start(5), start(5), finish(5)},
       {Start(5), Start(5), Finish(5)}},
      {"id -1 is ignored", {start(-1), finish(-1)}, {}},
      {"-1 does not keep the set busy", {start(5), start(-1), finish(5)}, {Start(5), Finish(5)}},
      {"a finish never started while idle", {finish(9)}, {Finish(9)}},
      {"a finish never started while busy", {start(5), finish(9)}, {Start(5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder and a new listener per case: the set starts empty and posts of the case
    // before are not counted.
    PostRecorder recorder;
    QuKernelEventListener listener;
    for (const Step& step : c.steps) {
      step(listener);
      // One event at a time, so the order of the posts is the order of the events.
      ASSERT_TRUE(platform::WorkPool::Global().WaitIdle(10000));
    }
    EXPECT_EQ(c.expected, recorder.Posts());
    EXPECT_EQ(0, recorder.OnMain());
  }
}

TEST(QuKernelEventListenerTest, DataEventsPostEveryTimeFromThePool) {
  PostRecorder recorder;
  QuKernelEventListener listener;
  // The events must be sent from the main thread here, or an OnMain() of 0 would not show that
  // posting moved to the pool.
  ASSERT_TRUE(platform::IsMainThread());
  listener.NotifySyncModify();
  ASSERT_TRUE(platform::WorkPool::Global().WaitIdle(10000));
  listener.NotifySyncModify();
  ASSERT_TRUE(platform::WorkPool::Global().WaitIdle(10000));
  listener.NotifyBackupModify();
  ASSERT_TRUE(platform::WorkPool::Global().WaitIdle(10000));
  listener.NotifyDownloadFileNumber(3);
  const std::vector<std::string> expected = {
      "kNotificationKernelEventSyncModify",
      "kNotificationKernelEventSyncModify",
      "kNotificationKernelEventBackupModify",
      "kNotificationKernelEventDownloadUpdate kNotificationKernelEventDownloadFileNumber=3",
  };
  EXPECT_EQ(expected, recorder.Posts());
  EXPECT_EQ(0, recorder.OnMain());
}

TEST(QuKernelEventListenerTest, ManyCoreThreadsEndWithOneIdleSet) {
  PostRecorder recorder;
  QuKernelEventListener listener;
  std::vector<std::thread> threads;
  // Each thread uses its own id, so the start and finish of one id stay in order while different
  // ids interleave. The number of finish posts depends on that interleaving and is not checked.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&listener, t] {
      for (int i = 0; i < 50; ++i) {
        listener.NotifySyncStart(t);
        listener.NotifySyncFinish(t);
      }
    });
  }
  // Joined before Posts(): the pool can be idle for a moment while a thread still has events to
  // send.
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> posts = recorder.Posts();
  EXPECT_EQ(0, recorder.OnMain());
  // Every start was posted; the set ends empty, so a later start and finish of one id posts both.
  size_t starts = 0;
  // rfind with position 0 matches only at the beginning of the text, and the bool adds 0 or 1; 8
  // threads times 50 rounds give 400.
  for (const std::string& post : posts) starts += post.rfind("kNotificationEventSyncStart", 0) == 0;
  EXPECT_EQ(400u, starts);
  // Registered once the earlier posts are drained, so it sees just the two for 42. An id left
  // behind by the threads would keep the set busy and suppress Finish(42).
  PostRecorder after;
  listener.NotifySyncStart(42);
  ASSERT_TRUE(platform::WorkPool::Global().WaitIdle(10000));
  listener.NotifySyncFinish(42);
  EXPECT_EQ((std::vector<std::string>{Start(42), Finish(42)}), after.Posts());
}

TEST(QuKernelEventListenerTest, ProcessWideListenerIsOne) {
  EXPECT_NE(nullptr, QuKernelEventListener::sKernelEventLister());
  EXPECT_EQ(QuKernelEventListener::sKernelEventLister(),
            QuKernelEventListener::sKernelEventLister());
}

}  // namespace
}  // namespace qv::shell
