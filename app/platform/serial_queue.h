#ifndef QV_APP_PLATFORM_SERIAL_QUEUE_H_
#define QV_APP_PLATFORM_SERIAL_QUEUE_H_

#include <functional>
#include <memory>
#include <string>

namespace qv::platform {

// A named queue that runs its tasks one at a time, in order, on the global pool. Copies share
// one queue; the queue lives while a copy or a queued task holds it.
//
// Thread contract: Async and Sync may be called from any thread.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);

  const std::string& label() const;

  void Async(std::function<void()> task);

  // Runs the task on the queue and waits for it. Called on the queue itself the task runs at
  // once (waiting would never end).
  void Sync(std::function<void()> task);

  // The queue whose task runs on this thread, or nullptr.
  static const SerialQueue* Current();
  // The label of Current(), empty when none.
  static std::string CurrentLabel();

  bool operator==(const SerialQueue& other) const { return state_ == other.state_; }

 private:
  struct State;
  static void Pump(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_SERIAL_QUEUE_H_
