/*
 * Checks formatting, appending, joining and prefix tests, mostly at their edges: texts that
 * outgrow the first buffer, counts of zero or less, and null pointers.
 */
#include "core/foundation/base/string_format.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// Lengths around the first reserve of 200 bytes: the second pass must start again from the
// first argument, so the number after the long text must come out right.
TEST(StringFormatTest, TextsOfEveryLengthComeOutWhole) {
  // "|1234" adds five bytes, so 195 gives a text of 200, the first length that leaves no room for
  // the terminator and needs a second pass.
  for (size_t len : {0u, 1u, 195u, 196u, 197u, 198u, 199u, 200u, 201u, 5000u}) {
    SCOPED_TRACE(len);
    std::string arg(len, 'a');
    std::string out = "previous content";
    int n = StringFormat(&out, "%s|%d", arg.c_str(), 1234);
    EXPECT_EQ(out, arg + "|1234");
    EXPECT_EQ(n, static_cast<int>(out.size()));
  }
}

TEST(StringFormatTest, AppendReturnsTheAppendedLength) {
  std::string out = "head:";
  EXPECT_EQ(StringAppendFormat(&out, "%d", 42), 2);
  std::string tail(450, 'b');
  // Formatting starts behind the seven bytes already there, and the result counts only the new 450
  // + 1.
  EXPECT_EQ(StringAppendFormat(&out, "%s%c", tail.c_str(), '!'), 451);
  EXPECT_EQ(out, "head:42" + tail + "!");
  EXPECT_EQ(StringAppendFormat(&out, "%s", ""), 0);
  EXPECT_EQ(out, "head:42" + tail + "!");
}

TEST(StringFormatTest, Implode) {
  // The empty element still gets its separator, giving ", , ". The "x" already in out gets none,
  // since separators go only between the values of one call.
  const char* values[] = {"a", "bb", "", "c"};
  struct Case {
    int count;
    const char* expected;
  } cases[] = {{-1, "x"}, {0, "x"}, {1, "xa"}, {2, "xa, bb"}, {4, "xa, bb, , c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::string out = "x";
    EXPECT_EQ(StringImplode(&out, values, c.count, ", "), 0);
    EXPECT_EQ(out, c.expected);
  }
}

// A null pointer differs from an empty string: null matches only null.
TEST(StringFormatTest, StartsWith) {
  struct Case {
    const char* str;
    const char* prefix;
    bool expected;
  } cases[] = {
      {"/a/b", "/a", true}, {"/a/b", "/a/b", true}, {"/a", "/a/b", false}, {"/a/b", "", true},
      {"", "", true},       {"", "x", false},       {"/b/a", "/a", false}, {nullptr, nullptr, true},
      {nullptr, "", false}, {"", nullptr, false},
  };
  for (const auto& c : cases) {
    // A std::string must not be built from a null pointer, so the trace replaces it with a word.
    SCOPED_TRACE(std::string(c.str ? c.str : "(null)") + " / " + (c.prefix ? c.prefix : "(null)"));
    EXPECT_EQ(StringStartsWith(c.str, c.prefix), c.expected);
  }
}

}  // namespace
}  // namespace qv
