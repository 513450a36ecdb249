/*
 * Runs queued tasks one after another by keeping at most one pump per queue on the global pool.
 * Async appends a task and submits a pump when none is scheduled; Pump drains the deque and clears
 * the flag under the same mutex, so a task arriving at that moment is either taken by the running
 * pump or starts a new one. Sync is Async plus a wait.
 */
#include "app/platform/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/platform/work_pool.h"

namespace qv::platform {

struct SerialQueue::State {
  std::string label;
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  bool scheduled = false;                   // a pump is queued or running; guarded by mutex
};

namespace {
thread_local const SerialQueue* t_current = nullptr;
}  // namespace

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
}

const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::Async(std::function<void()> task) {
  if (!task) return;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    if (!state_->scheduled) start = state_->scheduled = true;
  }
  if (start) {
    // The pump holds the state itself, so the queue object may go away while tasks wait.
    std::shared_ptr<State> state = state_;
    WorkPool::Global().Submit([state] { Pump(state); });
  }
}

void SerialQueue::Sync(std::function<void()> task) {
  if (!task) return;
  const SerialQueue* current = Current();
  if (current != nullptr && *current == *this) {
    task();
    return;
  }
  struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, because the waiter may return while the task's side is still releasing the mutex.
  auto latch = std::make_shared<Latch>();
  Async([task = std::move(task), latch] {
    task();
    std::lock_guard<std::mutex> lock(latch->mutex);
    latch->done = true;
    latch->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(latch->mutex);
  latch->cv.wait(lock, [&] { return latch->done; });
}

const SerialQueue* SerialQueue::Current() { return t_current; }

std::string SerialQueue::CurrentLabel() { return t_current ? t_current->label() : std::string(); }

void SerialQueue::Pump(std::shared_ptr<State> state) {
  // A temporary handle on the same state gives Current() an object to point at while the pump
  // runs.
  SerialQueue self(std::string{});
  self.state_ = state;
  const SerialQueue* previous = t_current;
  t_current = &self;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->tasks.empty()) {
        state->scheduled = false;
        break;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    // Runs outside the lock, so a task can call Async on its own queue without deadlock.
    task();
  }
  t_current = previous;
}

}  // namespace qv::platform
