// Adds and removes timers of one thread's event loop in batches: transactions are registered from
// anywhere, and one signal of the broker's source commits them all on the loop's thread.
#ifndef QV_APP_SHELL_QU_TIMER_BROKER_H_
#define QV_APP_SHELL_QU_TIMER_BROKER_H_

#include <QList>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <mutex>

namespace qv::shell {

class QuTimerBroker;

// The owner told when the source is cancelled.
class IQuTimerBrokerUser {
 public:
  virtual ~IQuTimerBrokerUser() = default;
  virtual void setInputsrc(QuTimerBroker* broker) = 0;
};

// One timer operation: 0 adds (starts) the timer on the loop, any other code removes (stops) it.
struct TimerTransaction {
  QPointer<QTimer> timer;
  int operation_code = 0;
};

// Thread contract: registerTransaction and signalSource from any thread (transactions_ is guarded
// by mutex_); commitTransactions runs on the thread of the loop the source was added to.
class QuTimerBroker : public QObject {
  Q_OBJECT

 public:
  QuTimerBroker();
  ~QuTimerBroker() override;

  void setUser(IQuTimerBrokerUser* user) { user_ = user; }
  // Schedules the source on the calling thread's loop.
  void addToCurrentRunloop();
  void registerTransaction(const TimerTransaction& transaction);
  // Signals the source and wakes its loop: the transactions are committed there.
  void signalSource();
  // Runs the transactions in order (a timer already gone is skipped), then drops them all.
  void commitTransactions();
  // Removes the source; the user hears setInputsrc with nullptr.
  void cancel();

  QThread* rl() const { return rl_; }
  int pendingTransactions() const;

 private:
  QPointer<QThread> rl_;
  IQuTimerBrokerUser* user_ = nullptr;
  mutable std::mutex mutex_;
  QList<TimerTransaction> transactions_;  // guarded by mutex_
  bool cancelled_ = false;
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_TIMER_BROKER_H_
