#include "core/transfer/download_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "tests/support/wait_until.h"

namespace qv {
namespace {

TEST(DownloadMonitorTest, CountsDownAndComputesSpeed) {
  const auto made = std::chrono::steady_clock::now();
  DownloadMonitor monitor(10000);
  EXPECT_EQ(monitor.total(), 10000);
  EXPECT_EQ(monitor.bytes_left(), 10000);
  EXPECT_EQ(monitor.speed(), 0);
  // Some time must pass for a speed to exist: the pause is what is tested, not a wait.
  usleep(20 * 1000);
  monitor.OnByteTransfered(5000);  // the first chunk computes a speed at once
  EXPECT_EQ(monitor.bytes_left(), 5000);
  int64_t first = monitor.speed();
  EXPECT_GT(first, 0);
  monitor.OnByteTransfered(1000);  // later chunks wait for the timer
  const int64_t after_later_chunk = monitor.speed();
  // The first tick comes a second after the monitor was made, never sooner; on a machine that
  // held this thread longer, a tick may have computed the speed already.
  if (std::chrono::steady_clock::now() - made < std::chrono::seconds(1)) {
    EXPECT_EQ(after_later_chunk, first);
  }
  monitor.OnFileSkiped(1);
  monitor.OnByteSkiped(4000);
  EXPECT_EQ(monitor.bytes_left(), 4000);
  // Ticks come once a second: within a generous bound a tick sees the 1000 bytes, and a later
  // one sees none.
  EXPECT_TRUE(test::WaitUntil([&] { return monitor.speed() == 0; }, 20000, 50));
}

TEST(DownloadMonitorTest, NoTickAfterDestruction) {
  // Monitors destroyed around their ticks: a tick on a freed monitor would be caught by the
  // address sanitizer. The pauses spread the destructions over the tick phases; they wait for
  // nothing.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<DownloadMonitor>> monitors;
    for (int i = 0; i < 8; ++i) monitors.push_back(std::make_unique<DownloadMonitor>(1 << 20));
    usleep(330 * 1000 * (round + 1));
    monitors.clear();
  }
  usleep(1200 * 1000);
}

}  // namespace
}  // namespace qv
