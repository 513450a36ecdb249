/*
 * Brackets the millisecond clock between two readings in seconds, and compares the host name with
 * uname's.
 */
#include "core/foundation/os/os_time.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include "core/foundation/os/os_hostname.h"

namespace qv {
namespace {

TEST(OsTimeTest, MillisecondsAgreeWithSeconds) {
  int64_t before = OsTimeInS();
  int64_t ms = OsTimeInMs();
  int64_t after = OsTimeInS();
  EXPECT_GE(ms, before * 1000);
  // Seconds drop their fraction: with after at 100, ms may be as late as 100999, hence the bound
  // 101000.
  EXPECT_LT(ms, (after + 1) * 1000);
  EXPECT_GT(before, 1600000000);  // seconds since 1970, not since boot
}

TEST(OsTimeTest, HostnameIsTheMachinesNodeName) {
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  std::string name = "stale";
  ASSERT_EQ(OsGetHostname(&name), 0);
  EXPECT_EQ(name, names.nodename);
}

}  // namespace
}  // namespace qv
