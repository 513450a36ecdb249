/*
 * Writes a small file, reads it back and checks the results with no stream, a missing file and a
 * reopened stream.
 */
#include "core/foundation/os/std_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace qv {
namespace {

TEST(StdFileTest, WriteReadAndFailures) {
  test::TempDir dir;
  std::string path = dir.Sub("f");
  {
    StdFile file;
    EXPECT_EQ(file.Write("x", 1, 1), 0u);  // nothing open yet
    ASSERT_EQ(file.Open(path, "wb"), 0);
    // The result counts items, not bytes: three items of two bytes.
    EXPECT_EQ(file.Write("abcdef", 2, 3), 3u);
  }  // closed (and flushed) here
  StdFile file;
  EXPECT_EQ(file.Open(dir.Sub("missing"), "rb"), -1);
  ASSERT_EQ(file.Open(path.c_str(), "rb"), 0);
  char buf[16] = {};
  // Asking for 16 bytes when 6 exist makes the read meet the end, which AtEof needs.
  EXPECT_EQ(file.Read(buf, 1, sizeof(buf)), 6u);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  EXPECT_TRUE(file.AtEof());
  // Opening again replaces the stream.
  ASSERT_EQ(file.Open(path, "rb"), 0);
  EXPECT_FALSE(file.AtEof());
  EXPECT_EQ(file.Read(buf, 3, 2), 2u);
}

}  // namespace
}  // namespace qv
