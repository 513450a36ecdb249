/*
 * Waits on ZeroMQ items in slices, turning each poll's result into an outcome or into another pass
 * of the loop.
 */
#include "core/foundation/zmq_poll.h"

#include <errno.h>

#include <algorithm>
#include <chrono>

#include "core/foundation/abort.h"
#include "core/foundation/log.h"

namespace qv {

PollOutcome PollItems(zmq_pollitem_t* items, int count, int timeout_ms, bool check_abort) {
  using Clock = std::chrono::steady_clock;
  const bool has_deadline = timeout_ms >= 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    if (check_abort && IsAborted()) return POLL_ABORTED;
    int slice = kPollSliceMs;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // With 1500 ms to wait the slices are about 1000 and 500; a passed deadline becomes 0,
      // because a negative value would make zmq_poll wait without end.
      slice = static_cast<int>(std::clamp<long long>(left.count(), 0, kPollSliceMs));
    }
    int rc = zmq_poll(items, count, slice);
    if (rc > 0) return POLL_READY;
    if (rc < 0) {
      int err = zmq_errno();
      if (err == ETERM) return POLL_TERMINATED;
      if (err != EINTR) {
        QV_LOG_W("zmq_pool(timeout = %d) fail : %s", slice, zmq_strerror(err));
        return POLL_FAILED;
      }
    }
    // Interrupted and empty polls both end up here, so either can finish the wait.
    if (has_deadline && Clock::now() >= deadline) return POLL_TIMEOUT;
  }
}

}  // namespace qv
