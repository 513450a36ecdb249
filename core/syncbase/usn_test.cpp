/*
 * Checks with four threads that numbers drawn at the same time are distinct.
 */
#include "core/syncbase/usn.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(UsnThreadsTest, ConcurrentCallersNeverShareAValue) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // Sized before the threads start: each thread appends to its own inner vector, so no lock is
  // needed.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(GetUsn());
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& values : got) all.insert(values.begin(), values.end());
  // A value drawn twice would leave fewer than 20000 entries.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace qv
