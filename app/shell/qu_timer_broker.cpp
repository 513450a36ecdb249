/*
 * Collects timer starts and stops under a mutex and applies them in batches. signalSource() posts
 * commitTransactions() to the broker's own thread, so one signal can serve several registrations.
 */
#include "app/shell/qu_timer_broker.h"

namespace qv::shell {

QuTimerBroker::QuTimerBroker() = default;

QuTimerBroker::~QuTimerBroker() { cancel(); }

void QuTimerBroker::addToCurrentRunloop() {
  rl_ = QThread::currentThread();
  if (thread() != rl_) moveToThread(rl_);
}

void QuTimerBroker::registerTransaction(const TimerTransaction& transaction) {
  if (transaction.timer == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  transactions_.append(transaction);
}

void QuTimerBroker::signalSource() {
  if (cancelled_) return;
  QMetaObject::invokeMethod(
      this, [this] { commitTransactions(); }, Qt::QueuedConnection);
}

void QuTimerBroker::commitTransactions() {
  QList<TimerTransaction> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out so that timers are handled without the lock; a later queued commit finds only
    // newer entries.
    pending.swap(transactions_);
  }
  for (const TimerTransaction& t : pending) {
    if (t.timer == nullptr) continue;
    if (t.operation_code == 0) {
      t.timer->start();
    } else {
      t.timer->stop();
    }
  }
}

void QuTimerBroker::cancel() {
  if (cancelled_) return;
  // Set before the user is told, so a nested cancel() returns at once.
  cancelled_ = true;
  if (user_ != nullptr) user_->setInputsrc(nullptr);
}

int QuTimerBroker::pendingTransactions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transactions_.size();
}

}  // namespace qv::shell
