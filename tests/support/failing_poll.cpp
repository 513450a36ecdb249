/*
 * Stands in for a loop's poll and fails until Heal, counting the failed attempts so that a test
 * can compare them with what a backoff allows. ShutdownWhileFailing uses the same switch to end a
 * loop that ignores its exit signal while polls fail.
 */
#include "tests/support/failing_poll.h"

#include <errno.h>

#include <future>
#include <thread>

#include "tests/support/wait_until.h"

namespace qv::test {

FailingPoll::FailingPoll() : start_(std::chrono::steady_clock::now()) {}

PollFunction FailingPoll::function() {
  return
      [this](zmq_pollitem_t* items, int count, int timeout_ms, bool check_abort, bool log_failure) {
        if (!failing_.load()) return PollItems(items, count, timeout_ms, check_abort, log_failure);
        attempts_.fetch_add(1);
        errno = ENOTSOCK;
        return POLL_FAILED;
      };
}

bool FailingPoll::WaitAttempts(int n) const {
  return WaitUntil([&] { return attempts_.load() >= n; }, 10000, 5);
}

// The seven doubling waits sum to 1270 ms. With a delay cap of 1000 ms, 3500 ms elapsed allow 8 +
// 3 + 10 = 21 attempts.
int FailingPoll::MostAttemptsWithBackoff() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start_)
                     .count();
  // 10 + 20 + ... + 640 ms lies below 1.3 s: at most 8 attempts until the delay reaches a second.
  return 8 + static_cast<int>(elapsed / PollBackoff::kMaxDelayMs) + 10;
}

bool ShutdownWhileFailing(FailingPoll* poll, const std::function<void()>& shutdown,
                          const std::function<void()>& publish_exit) {
  auto done = std::async(std::launch::async, shutdown);
  bool in_time = false;
  // Round 0 runs with the poll still failing and alone can give true; round 1 runs healed, with 10
  // seconds of its own.
  for (int round = 0; round < 2; ++round) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
      publish_exit();
    }
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      in_time = round == 0;
      break;
    }
    poll->Heal();
  }
  return in_time;
}

}  // namespace qv::test
