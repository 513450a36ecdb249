/*
 * Repeats the exit broadcast from the calling thread while shutdown runs on another, until it
 * returns or the deadline passes.
 */
#include "tests/support/exit_broadcast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"

namespace qv::test {

void ShutdownUnderExitBroadcast(const std::function<void()>& shutdown, const ZmqSocket& exit,
                                const char* what) {
  auto done = std::async(std::launch::async, shutdown);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits before sending, so a shutdown that ends within the first 20 ms gets no broadcast.
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    ZmqMsg empty;
    (void)empty.SendTo(exit, 0);
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << what << " did not stop";
  }
}

}  // namespace qv::test
