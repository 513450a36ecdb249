#include "core/foundation/os/os_timer.h"

#include <mutex>

#include "core/foundation/os/qv_timer_scheduler_thread.h"

namespace qv {

namespace {

std::mutex& getOsTimerMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

QvTimerSchedulerThread* OsTimer::timer_scheduler_ = nullptr;

OsTimer::OsTimer(int interval_ms, IOnTimer* target) : interval_(interval_ms), target_(target) {
  std::lock_guard<std::mutex> lock(getOsTimerMutex());
  // Made once and kept for the life of the process: its thread comes and goes with the timers,
  // so timers of objects destroyed at exit can still unschedule themselves.
  if (timer_scheduler_ == nullptr) timer_scheduler_ = new QvTimerSchedulerThread();
}

OsTimer::~OsTimer() { CleanUp(); }

QvTimerSchedulerThread* OsTimer::GetScheduler() {
  std::lock_guard<std::mutex> lock(getOsTimerMutex());
  return timer_scheduler_;
}

int OsTimer::Initialize() {
  if (interval_ <= 0) return -1;
  return GetScheduler()->ScheduleTimer(this) ? 0 : -1;
}

int OsTimer::CleanUp() {
  GetScheduler()->RemoveTimer(this);
  return 0;
}

}  // namespace qv
