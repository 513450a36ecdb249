#include "app/platform/work_pool.h"

#include <QThreadPool>

namespace qv::platform {

WorkPool& WorkPool::Global() {
  static WorkPool* pool = new WorkPool;
  return *pool;
}

WorkPool::WorkPool() : pool_(std::make_unique<QThreadPool>()) {
  pool_->setMaxThreadCount(kMaxThreads);
}

// QThreadPool's destructor waits for the queued and running tasks.
WorkPool::~WorkPool() = default;

void WorkPool::Submit(std::function<void()> task) {
  if (!task) return;
  pending_.fetch_add(1);
  pool_->start([this, task = std::move(task)]() mutable {
    std::function<void()> run;
    run.swap(task);
    run();
    run = nullptr;  // the captures go before the task stops counting as pending
    pending_.fetch_sub(1);
  });
}

std::size_t WorkPool::Pending() const { return pending_.load(); }

bool WorkPool::WaitIdle(int timeout_ms) { return pool_->waitForDone(timeout_ms); }

}  // namespace qv::platform
