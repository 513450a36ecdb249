// The one thread on which every OsTimer of the process fires.
#ifndef QV_CORE_FOUNDATION_OS_QV_TIMER_SCHEDULER_THREAD_H_
#define QV_CORE_FOUNDATION_OS_QV_TIMER_SCHEDULER_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/foundation/os/os_thread.h"

namespace qv {

class OsTimer;

// Keeps the next fire time of every scheduled timer on the steady clock and runs their callbacks
// one after another on its own thread. The thread starts with the first scheduled timer and ends
// when the last one is removed; the next ScheduleTimer starts a new one. All methods may be called
// from any thread, the scheduler thread included. The thread handle (OsThread) is started and
// joined only with mutex_ held.
class QvTimerSchedulerThread : public OsThread {
 public:
  QvTimerSchedulerThread() = default;
  // Drops every timer and joins the thread.
  ~QvTimerSchedulerThread() override;

  // Schedules the timer's first fire one interval from now, replacing any schedule it has. True
  // when the timer is scheduled; false only when the thread cannot be started.
  bool ScheduleTimer(OsTimer* timer);
  // Unschedules the timer (nothing when it is not scheduled) and, unless called from the
  // scheduler thread, waits until a callback of this timer that is running has returned. When no
  // timer is left and no callback runs, it also joins the ending thread.
  void RemoveTimer(OsTimer* timer);

  int Run() override;

  // Whether the thread is in its loop: false once the last timer is gone and the loop has ended.
  bool IsRunning();
  // How many schedules the timer has: 0 or 1 (a second Initialize replaces the first).
  int CountSchedules(const OsTimer* timer);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    OsTimer* timer;
    Clock::time_point next_fire;
  };

  // Removes the timer's entry; call with mutex_ held.
  void EraseLocked(OsTimer* timer);

  std::mutex mutex_;
  // Signalled when the schedule changes and when a callback returns.
  std::condition_variable changed_;
  // Everything below is guarded by mutex_.
  std::vector<Entry> timers_;
  // A thread has been started and has not yet left its loop.
  bool running_ = false;
  // The timer whose callback runs now, or null.
  OsTimer* firing_ = nullptr;
  // The scheduler thread while it is in its loop.
  std::thread::id runner_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_QV_TIMER_SCHEDULER_THREAD_H_
