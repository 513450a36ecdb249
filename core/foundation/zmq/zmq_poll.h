// The one poll loop of the core: every wait on ZeroMQ sockets (or plain descriptors) goes through
// PollItems, so each wait polls in bounded slices, counts its time down on a monotonic clock
// whatever interrupts it, leaves when the context is terminated and, where asked, when the abort
// flag is raised.
#ifndef QV_CORE_FOUNDATION_ZMQ_ZMQ_POLL_H_
#define QV_CORE_FOUNDATION_ZMQ_ZMQ_POLL_H_

#include <stdint.h>
#include <zmq.h>

#include <functional>

namespace qv {

// Longest single zmq_poll call, so that the abort flag is read at least once a second.
inline constexpr int kPollSliceMs = 1000;

enum PollOutcome {
  POLL_READY,       // at least one item has an event; revents are set
  POLL_TIMEOUT,     // the time ran out with no event
  POLL_ABORTED,     // the abort flag was raised (only with check_abort)
  POLL_TERMINATED,  // the context is being terminated (ETERM): the caller must leave
  POLL_FAILED,      // zmq_poll failed for another reason than a signal (logged)
};

// Polls `items` until one is ready. timeout_ms < 0 waits without a deadline; 0 polls exactly once
// without waiting. With check_abort the abort flag is read before every slice. A poll interrupted
// by a signal is retried with the time that is left. A failure is logged unless log_failure is
// false (thread loops log their own, throttled by PollBackoff); zmq_errno() still holds it.
//
// Thread contract: the items' sockets must belong to the calling thread.
PollOutcome PollItems(zmq_pollitem_t* items, int count, int timeout_ms, bool check_abort,
                      bool log_failure = true);

// The poll a thread loop uses; tests put a failing one in its place.
using PollFunction = std::function<PollOutcome(zmq_pollitem_t* items, int count, int timeout_ms,
                                               bool check_abort, bool log_failure)>;

// Paces a thread loop whose poll keeps failing, so that a lasting failure neither spins a core nor
// floods the log: after each failure the loop waits, 10 ms at first and twice as long after each
// further failure up to one second, watching its exit socket meanwhile; the first failure of a run
// is logged, and then at most one a minute.
//
// Thread contract: used by the one loop thread that owns it and the exit socket.
class PollBackoff {
 public:
  static constexpr int kFirstDelayMs = 10;
  static constexpr int kMaxDelayMs = 1000;
  static constexpr int64_t kLogIntervalMs = 60000;

  // `now_ms` is a monotonic clock in milliseconds (the steady clock by default); `sleep_ms` waits
  // when there is no exit socket to watch (a plain sleep by default).
  explicit PollBackoff(std::function<int64_t()> now_ms = nullptr,
                       std::function<void(int)> sleep_ms = nullptr);

  // After a failed poll: whether to log this failure. Reads no error, so zmq_errno() is intact.
  bool ShouldLog();
  // Waits the current delay and doubles it. True when the loop must leave: `exit_socket` (may be
  // null) became readable, or the context is terminated.
  bool Wait(void* exit_socket);
  // After a poll that did not fail: the next failure starts a new run.
  void Reset();

  int delay_ms() const { return delay_ms_; }
  int failures() const { return failures_; }

 private:
  std::function<int64_t()> now_ms_;
  std::function<void(int)> sleep_ms_;
  int delay_ms_ = kFirstDelayMs;
  int failures_ = 0;         // in the current run
  int64_t last_log_ms_ = 0;  // valid when failures_ > 1
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_ZMQ_ZMQ_POLL_H_
