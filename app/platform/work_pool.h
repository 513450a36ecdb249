#ifndef QV_APP_PLATFORM_WORK_POOL_H_
#define QV_APP_PLATFORM_WORK_POOL_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

class QThreadPool;

namespace qv::platform {

// The pool behind the global queues, on Qt's thread pool. Core calls made from it block for
// seconds, so the pool grows a thread whenever work is queued and no thread is idle (up to
// kMaxThreads) instead of holding a fixed size that one slow call could starve; Qt's pool starts
// a thread in just that case.
//
// Thread contract: every method may be called from any thread. Tasks run on pool threads.
class WorkPool {
 public:
  static constexpr int kMaxThreads = 64;

  // The process-wide pool. It is never destroyed: its threads may still be blocked in a core call
  // when static destructors run.
  static WorkPool& Global();

  WorkPool();
  // Runs what is queued, then ends the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Submit(std::function<void()> task);

  // Tasks queued or running.
  std::size_t Pending() const;

  // Waits until no task is queued or running, at most timeout_ms. True when idle.
  bool WaitIdle(int timeout_ms);

 private:
  // Declared first, so it outlives the pool whose last tasks count it down.
  std::atomic<std::size_t> pending_{0};
  std::unique_ptr<QThreadPool> pool_;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_WORK_POOL_H_
