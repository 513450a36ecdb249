/*
 * Waits on ZeroMQ items in short polls and paces a thread loop whose polls fail. PollBackoff::Wait
 * is itself built on PollItems, with the exit socket as the single item. A loop calls ShouldLog
 * and then Wait after a failure, and Reset after a good poll, which puts both the delay and the
 * failure count back to their start.
 */
#include "core/foundation/zmq/zmq_poll.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"

namespace qv {

PollOutcome PollItems(zmq_pollitem_t* items, int count, int timeout_ms, bool check_abort,
                      bool log_failure) {
  using Clock = std::chrono::steady_clock;
  const bool has_deadline = timeout_ms >= 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    if (check_abort && IsAborted()) return POLL_ABORTED;
    int slice = kPollSliceMs;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // With timeout_ms 2500 the slices are about 1000, 1000 and 500. The lower bound matters:
      // zmq_poll takes a negative timeout as a wait without end.
      slice = static_cast<int>(std::clamp<long long>(left.count(), 0, kPollSliceMs));
    }
    int rc = zmq_poll(items, count, slice);
    if (rc > 0) return POLL_READY;
    if (rc < 0) {
      int err = zmq_errno();
      if (err == ETERM) return POLL_TERMINATED;
      if (err != EINTR) {
        if (log_failure) QV_LOG_W("zmq_pool(timeout = %d) fail : %s", slice, zmq_strerror(err));
        // Logging may change errno, so the poll's error is put back for the caller.
        errno = err;
        return POLL_FAILED;
      }
    }
    // An interrupted poll also comes here, so steady signals cannot outlast the deadline.
    if (has_deadline && Clock::now() >= deadline) return POLL_TIMEOUT;
  }
}

PollBackoff::PollBackoff(std::function<int64_t()> now_ms, std::function<void(int)> sleep_ms)
    : now_ms_(std::move(now_ms)), sleep_ms_(std::move(sleep_ms)) {
  if (!sleep_ms_) {
    sleep_ms_ = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  }
  if (!now_ms_) {
    now_ms_ = []() {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
    };
  }
}

bool PollBackoff::ShouldLog() {
  ++failures_;
  int64_t now = now_ms_();
  // last_log_ms_ may date from an earlier run, hence the separate test for the first failure.
  if (failures_ == 1 || now - last_log_ms_ >= kLogIntervalMs) {
    last_log_ms_ = now;
    return true;
  }
  return false;
}

bool PollBackoff::Wait(void* exit_socket) {
  int delay = delay_ms_;
  // 640 doubles to 1280 and is cut to 1000.
  delay_ms_ = std::min(delay_ms_ * 2, kMaxDelayMs);
  if (exit_socket != nullptr) {
    zmq_pollitem_t item = {exit_socket, 0, ZMQ_POLLIN, 0};
    switch (PollItems(&item, 1, delay, /*check_abort=*/false, /*log_failure=*/false)) {
      case POLL_READY:
      case POLL_TERMINATED:
        return true;
      case POLL_FAILED:
        break;  // the exit socket fails too: still wait, below
      default:
        return false;
    }
  }
  sleep_ms_(delay);
  return false;
}

void PollBackoff::Reset() {
  delay_ms_ = kFirstDelayMs;
  failures_ = 0;
}

}  // namespace qv
