#include "core/transfer/download_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace qv {
namespace {

TEST(DownloadMonitorTest, CountsDownAndComputesSpeed) {
  DownloadMonitor monitor(10000);
  EXPECT_EQ(monitor.total(), 10000);
  EXPECT_EQ(monitor.bytes_left(), 10000);
  EXPECT_EQ(monitor.speed(), 0);
  usleep(20 * 1000);
  monitor.OnByteTransfered(5000);  // the first chunk computes a speed at once
  EXPECT_EQ(monitor.bytes_left(), 5000);
  int64_t first = monitor.speed();
  EXPECT_GT(first, 0);
  monitor.OnByteTransfered(1000);  // later chunks wait for the timer
  EXPECT_EQ(monitor.speed(), first);
  monitor.OnFileSkiped(1);
  monitor.OnByteSkiped(4000);
  EXPECT_EQ(monitor.bytes_left(), 4000);
  // Ticks come once a second: within a generous bound a tick sees the 1000 bytes, and a later
  // one sees none.
  bool saw_zero = false;
  for (int i = 0; i < 100 && !saw_zero; ++i) {
    usleep(50 * 1000);
    saw_zero = monitor.speed() == 0;
  }
  EXPECT_TRUE(saw_zero);
}

TEST(DownloadMonitorTest, NoTickAfterDestruction) {
  // Monitors destroyed around their ticks: a tick on a freed monitor would be caught by the
  // address sanitizer.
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
