/*
 * Checks the path joining in two ways: a table of single joins with their expected results, and a
 * comparison of the per-folder shortcut with the full join over every combination of the listed
 * bases, folders and names. The second test has no expected strings of its own; SafeJoin is its
 * measure, so it relies on the first.
 */
#include "app/platform/safe_join.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

TEST(SafeJoinTest, RefusesHostilePathsAndJoinsTreeRelativeOnes) {
  struct Case {
    const char* base;
    // A QString, so that a case can hold a NUL, at which a plain C string would end.
    QString relative;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"/data/tmp", "/a/b.txt", "/data/tmp/a/b.txt"},
      {"/data/tmp", "a/b.txt", "/data/tmp/a/b.txt"},
      {"/data/tmp/", "/同步 dir/文件", "/data/tmp/同步 dir/文件"},
      {"/data/tmp", "/", "/data/tmp"},
      {"/data/tmp", "", "/data/tmp"},
      {"/data/tmp", "/..a/b..", "/data/tmp/..a/b.."},
      {"/", "/etc", "/etc"},
      {"/data/tmp", "/../etc/passwd", nullptr},
      {"/data/tmp", "/a/../../etc", nullptr},
      {"/data/tmp", "..", nullptr},
      {"/data/tmp", "/a/./b", nullptr},
      {"/data/tmp", "/.", nullptr},
      {"/data/tmp", "/a//b", nullptr},
      {"/data/tmp", "//etc", nullptr},
      {"/data/tmp", "/a/", nullptr},
      {"/data/tmp", QString("/a") + QChar(0) + "/b", nullptr},
      {"relative/base", "/a", nullptr},
      {"", "/a", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.relative.toStdString());
    auto joined = SafeJoin(c.base, c.relative);
    if (c.expected == nullptr) {
      // The streamed part is evaluated only when the expectation fails, and then joined holds a
      // value.
      EXPECT_FALSE(joined.has_value()) << joined->toStdString();
    } else {
      ASSERT_TRUE(joined.has_value());
      EXPECT_EQ(*joined, QString::fromUtf8(c.expected));
    }
  }
}

// A change to the rules of either function that the other does not follow shows up here, among 6 x
// 14 x 12 = 1008 combinations.
TEST(SafeJoinTest, ChildJoinAgreesWithJoiningEachPathWhole) {
  const QString bases[] = {"/data/tmp", "/data/tmp/",    "/",
                           "",          "relative/base", QString("/data") + QChar(0)};
  const QString folders[] = {
      "",    "/",       "//", "/a",  "a",  "/a/b",      "/a/",
      "/..", "/a/../b", "/.", "./a", "..", "/同步 dir", QString("/a") + QChar(0)};
  const QString names[] = {
      "x",   "文件.txt", "..", ".", "", "a/b", "/x", "x/", QString("x") + QChar(0),
      "..x", " ",        "x.."};
  for (const QString& base : bases) {
    for (const QString& folder : folders) {
      const SafeChildJoin join(base, folder);
      for (const QString& name : names) {
        SCOPED_TRACE((base + " + " + folder + " + " + name).toStdString());
        const bool one_component = !name.isEmpty() && name != "." && name != ".." &&
                                   !name.contains('/') && !name.contains(QChar(0));
        // The name is tested on its own first because SafeJoin sees only the whole path: folder
        // "/a" with name "a/b" would pass there as "/a/a/b", while Join must refuse it.
        const std::optional<QString> whole =
            one_component ? SafeJoin(base, folder + QLatin1Char('/') + name) : std::nullopt;
        EXPECT_EQ(whole, join.Join(name));
        EXPECT_EQ(whole.has_value(), join.Accepts(name));
      }
    }
  }
}

}  // namespace
}  // namespace qv::platform
