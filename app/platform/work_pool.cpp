/*
 * Runs queued tasks on threads that Submit starts as needed, with one mutex over the queue and its
 * counts. A task counts in pending_ from Submit until it has returned, which is what WaitIdle
 * waits on.
 */
#include "app/platform/work_pool.h"

#include <chrono>

namespace qv::platform {

namespace {
thread_local bool t_on_pool_thread = false;
}  // namespace

WorkPool& WorkPool::Global() {
  static WorkPool* pool = new WorkPool;
  return *pool;
}

WorkPool::~WorkPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // Joined from a local list after the lock is released, since workers need mutex_ to finish.
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkPool::Submit(std::function<void()> task) {
  if (!task) return;
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  ++pending_;
  if (idle_threads_ == 0 && threads_.size() < kMaxThreads) {
    threads_.emplace_back([this] { WorkerLoop(); });
  } else {
    work_cv_.notify_one();
  }
}

std::size_t WorkPool::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

bool WorkPool::WaitIdle(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return pending_ == 0; });
}

bool WorkPool::OnPoolThread() { return t_on_pool_thread; }

void WorkPool::WorkerLoop() {
  t_on_pool_thread = true;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_threads_;
    work_cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
    --idle_threads_;
    // The queue can be empty here just when stop_ is set, so tasks still queued at destruction are
    // run first.
    if (tasks_.empty()) return;  // stopping with nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    // Runs unlocked, so a task may itself call Submit.
    task();
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
    if (--pending_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace qv::platform
