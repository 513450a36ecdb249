// A thread loop's poll that keeps failing as a broken socket does (ENOTSOCK), for tests that
// drive a loop's failure path: it counts the loop's attempts and can be told to poll for real
// again.
#ifndef QV_TESTS_SUPPORT_FAILING_POLL_H_
#define QV_TESTS_SUPPORT_FAILING_POLL_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "core/foundation/zmq/zmq_poll.h"

namespace qv::test {

// Thread contract: function() runs on the loop's thread; everything else on the test's.
class FailingPoll {
 public:
  FailingPoll();

  // The poll to hand to the loop; it refers to this object, which must outlive the loop.
  PollFunction function();
  // From now on the loop polls for real.
  void Heal() { failing_ = false; }

  int attempts() const { return attempts_.load(); }
  // Waits (bounded by 10 seconds, so a hang fails) until the loop made n attempts.
  bool WaitAttempts(int n) const;
  // The most attempts a loop that backs off can make since this object was made: the first
  // failure, one after each wait of the doubling series, then one a second, with a wide margin.
  // A loop that goes straight back to its poll makes thousands.
  int MostAttemptsWithBackoff() const;

 private:
  std::atomic<bool> failing_{true};
  std::atomic<int> attempts_{0};
  std::chrono::steady_clock::time_point start_;
};

// Runs `shutdown` on another thread and calls `publish_exit` every 20 ms until it returns. True
// when it returned within 10 seconds while the poll was still failing. Otherwise the poll is
// healed, so that a loop that never looks at its exit socket during failures still ends and the
// test fails instead of hanging, and the result is false.
bool ShutdownWhileFailing(FailingPoll* poll, const std::function<void()>& shutdown,
                          const std::function<void()>& publish_exit);

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_FAILING_POLL_H_
