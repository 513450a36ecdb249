/*
 * Raises the flag on one thread, then reads and lowers it on others.
 */
#include "core/foundation/base/abort.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

TEST(AbortTest, RaisedForEveryThreadUntilReset) {
  ASSERT_FALSE(IsAborted());
  Abort();
  Abort();  // raising twice changes nothing
  bool seen = false;
  // join() puts the write before the read below, so a plain bool will do.
  std::thread([&seen] { seen = IsAborted(); }).join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(IsAborted());

  std::thread([] { ResetAbortFlag(); }).join();
  EXPECT_FALSE(IsAborted());
}

}  // namespace
}  // namespace qv
