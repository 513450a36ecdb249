// Periodic timers. Every timer of the process fires on one scheduler thread, which exists only
// while timers are scheduled.
#ifndef QV_CORE_FOUNDATION_OS_OS_TIMER_H_
#define QV_CORE_FOUNDATION_OS_OS_TIMER_H_

namespace qv {

class QvTimerSchedulerThread;

class IOnTimer {
 public:
  virtual ~IOnTimer() = default;
  // Runs on the scheduler thread, one callback at a time for the whole process: a slow callback
  // delays every other timer.
  virtual void OnTimer() = 0;
};

// A repeating timer: after Initialize the target's OnTimer runs one interval later and then every
// interval, until CleanUp. Initialize and CleanUp may be called from any thread, including from
// inside the timer's own callback.
//
// CleanUp (and the destructor) return only once no callback of this timer runs any more: a
// callback that is running when CleanUp is called from another thread is waited for. The caller
// must therefore not hold a lock that the callback takes.
class OsTimer {
 public:
  // The target is borrowed and must outlive the schedule. Construction never starts the timer.
  OsTimer(int interval_ms, IOnTimer* target);
  // Removes the timer from the scheduler, so that a forgotten CleanUp cannot fire into a
  // destroyed object.
  ~OsTimer();
  OsTimer(const OsTimer&) = delete;
  OsTimer& operator=(const OsTimer&) = delete;

  // Schedules the first fire one interval from now. A timer that is already scheduled gets this
  // new schedule instead of its old one (never two). 0, or -1 when the interval is not positive or
  // the scheduler thread cannot be started.
  int Initialize();
  // Unschedules the timer; harmless when it is not scheduled. Returns 0.
  int CleanUp();

  int interval() const { return interval_; }
  IOnTimer* target() const { return target_; }

  // The process-wide scheduler: made by the first timer's constructor, never replaced.
  static QvTimerSchedulerThread* GetScheduler();

 private:
  const int interval_;
  IOnTimer* const target_;

  // Guarded by getOsTimerMutex.
  static QvTimerSchedulerThread* timer_scheduler_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_OS_TIMER_H_
