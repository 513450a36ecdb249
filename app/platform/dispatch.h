#ifndef QV_APP_PLATFORM_DISPATCH_H_
#define QV_APP_PLATFORM_DISPATCH_H_

#include <functional>
#include <mutex>

namespace qv::platform {

// Main-thread and global-queue calls. The main thread is the thread of the QCoreApplication.
//
// Quitting: once BeginQuit has run (the application is terminating and the main thread waits for
// the pool), a main-sync call from another thread is refused instead of waiting for a main loop
// that will not turn again; a call already waiting is released and refused too, unless the main
// thread has begun running it, in which case it is waited for.

bool IsMainThread();

// Queues the task on the main thread.
void DispatchMainAsync(std::function<void()> task);

// Runs the task on the main thread and waits for it; on the main thread it runs at once. False
// when refused because quitting has begun (the task then never runs).
[[nodiscard]] bool DispatchMainSync(std::function<void()> task);

// Queues the task on the global pool (the default-priority global queue).
void DispatchGlobalAsync(std::function<void()> task);

// Runs the task on the main thread after delay_ms.
void DispatchAfter(int delay_ms, std::function<void()> task);

// Runs the task once per flag, safely against concurrent first calls.
using OnceFlag = std::once_flag;
inline void DispatchOnce(OnceFlag& flag, const std::function<void()>& task) {
  std::call_once(flag, task);
}

void BeginQuit();
bool IsQuitting();
// Clears the quitting state so one process can run several quits (tests).
void ResetQuitForTesting();

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_DISPATCH_H_
