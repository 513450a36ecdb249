#include "core/foundation/os/qv_timer_scheduler_thread.h"

#include <algorithm>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_timer.h"

namespace qv {

QvTimerSchedulerThread::~QvTimerSchedulerThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  timers_.clear();
  changed_.notify_all();
  changed_.wait(lock, [&] { return !running_; });
  Shutdown();
}

void QvTimerSchedulerThread::EraseLocked(OsTimer* timer) {
  std::erase_if(timers_, [timer](const Entry& e) { return e.timer == timer; });
}

bool QvTimerSchedulerThread::ScheduleTimer(OsTimer* timer) {
  std::lock_guard<std::mutex> lock(mutex_);
  EraseLocked(timer);
  timers_.push_back({timer, Clock::now() + std::chrono::milliseconds(timer->interval())});
  if (!running_) {
    // A thread that has left its loop no longer needs the mutex; join it before the next starts.
    Shutdown();
    if (Startup() != 0) {
      EraseLocked(timer);
      return false;
    }
    running_ = true;
  }
  changed_.notify_all();
  return true;
}

void QvTimerSchedulerThread::RemoveTimer(OsTimer* timer) {
  std::unique_lock<std::mutex> lock(mutex_);
  EraseLocked(timer);
  changed_.notify_all();
  // From inside a callback there is nothing to wait for (and waiting would never end).
  if (std::this_thread::get_id() == runner_) return;
  changed_.wait(lock, [&] { return firing_ != timer; });
  // With no timer left and no callback running, the loop ends at once: join it here so that no
  // finished thread is left behind. While another timer's callback still runs, it is left to end
  // on its own and is joined by the next ScheduleTimer.
  if (timers_.empty() && firing_ == nullptr) {
    changed_.wait(lock, [&] { return !running_ || !timers_.empty(); });
    if (!running_) Shutdown();
  }
}

bool QvTimerSchedulerThread::IsRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

int QvTimerSchedulerThread::CountSchedules(const OsTimer* timer) {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const Entry& entry : timers_) count += entry.timer == timer ? 1 : 0;
  return count;
}

int QvTimerSchedulerThread::Run() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    runner_ = std::this_thread::get_id();
    while (!timers_.empty()) {
      auto next = std::min_element(
          timers_.begin(), timers_.end(),
          [](const Entry& a, const Entry& b) { return a.next_fire < b.next_fire; });
      Clock::time_point now = Clock::now();
      if (now < next->next_fire) {
        // A copy: ScheduleTimer may grow timers_ while this thread waits, moving the entry.
        Clock::time_point until = next->next_fire;
        changed_.wait_until(lock, until);
        continue;
      }
      OsTimer* timer = next->timer;
      auto interval = std::chrono::milliseconds(timer->interval());
      // Fires missed while the thread was busy are skipped, not run back to back.
      next->next_fire += interval;
      if (next->next_fire <= now) next->next_fire = now + interval;
      // The entry may be removed or replaced while the callback runs; only the timer is kept.
      firing_ = timer;
      lock.unlock();
      if (timer->target() != nullptr) timer->target()->OnTimer();
      lock.lock();
      firing_ = nullptr;
      changed_.notify_all();
    }
    running_ = false;
    runner_ = std::thread::id();
    changed_.notify_all();
  }
  QV_LOG_I("QvTimerSchedulerThread quit normally");
  return 0;
}

}  // namespace qv
