// The one way a test waits for something another thread, process or device does: poll an
// observable condition until it holds, within a bound that only a hang reaches.
#ifndef QV_TESTS_SUPPORT_WAIT_UNTIL_H_
#define QV_TESTS_SUPPORT_WAIT_UNTIL_H_

#include <chrono>
#include <functional>
#include <thread>

namespace qv::test {

// Polls cond every poll_ms until it holds or timeout_ms passed; its last value. Give generous
// bounds (ten times what the wait should take, at least a few seconds): the bound decides
// nothing but how long a hang takes to fail.
inline bool WaitUntil(const std::function<bool()>& cond, int timeout_ms = 10000, int poll_ms = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return true;
}

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_WAIT_UNTIL_H_
