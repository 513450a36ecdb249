#ifndef QV_APP_PLATFORM_WORK_POOL_H_
#define QV_APP_PLATFORM_WORK_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::platform {

// The pool behind the global queues. Core calls made from it block for seconds, so the pool grows
// a thread whenever work is queued and no thread is idle (up to kMaxThreads) instead of holding a
// fixed size that one slow call could starve. It is not Qt's pool: Qt hands tasks to its threads
// under its own futex-based locks, which ThreadSanitizer cannot see, so every task handed over
// would be reported as a race and the app's threaded suites could not run under it.
//
// Thread contract: every method may be called from any thread. Tasks run on pool threads.
class WorkPool {
 public:
  static constexpr std::size_t kMaxThreads = 64;

  // The process-wide pool. It is never destroyed: its threads may still be blocked in a core call
  // when static destructors run.
  static WorkPool& Global();

  WorkPool() = default;
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Submit(std::function<void()> task);

  // Tasks queued or running.
  std::size_t Pending() const;

  // Waits until no task is queued or running, at most timeout_ms. True when idle.
  bool WaitIdle(int timeout_ms);

  // True on a thread of any WorkPool.
  static bool OnPoolThread();

 private:
  void WorkerLoop();

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;          // tasks_ or stop_ changed
  std::condition_variable idle_cv_;          // pending_ reached 0
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  std::vector<std::thread> threads_;         // guarded by mutex_
  std::size_t idle_threads_ = 0;             // guarded by mutex_
  std::size_t pending_ = 0;                  // guarded by mutex_
  bool stop_ = false;                        // guarded by mutex_
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_WORK_POOL_H_
