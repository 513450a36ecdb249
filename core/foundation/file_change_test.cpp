/*
 * Checks the choice of conflict names against real files and links in a temporary directory, once
 * with a normal tree root and once with "/".
 */
#include "core/foundation/file_change.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qv {
namespace {

TEST(FileChangeTest, ConflictNameTakesTheFirstFreeNumber) {
  // The search counts up from 1 and stops at the first gap: with .2 and .3 taken the answer is .1,
  // not .4.
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // names created under the folder "d" of the root
    std::vector<std::string> links;     // dangling links there
    const char* expected;
  } cases[] = {
      {"none taken", {}, {}, "/d/f.txt.conflict.1"},
      {"one taken", {"f.txt.conflict.1"}, {}, "/d/f.txt.conflict.2"},
      {"gap", {"f.txt.conflict.2", "f.txt.conflict.3"}, {}, "/d/f.txt.conflict.1"},
      {"dangling link", {"f.txt.conflict.1"}, {"f.txt.conflict.2"}, "/d/f.txt.conflict.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    ASSERT_EQ(mkdir(root.Sub("d").c_str(), 0755), 0);
    for (const auto& e : c.existing) std::ofstream(root.Sub("d/" + e)) << "x";
    for (const auto& l : c.links) {
      // The target is not created, so a check that follows links would call this name free; it has
      // to count as taken.
      ASSERT_EQ(symlink(root.Sub("nowhere").c_str(), root.Sub("d/" + l).c_str()), 0);
    }
    // The old content shows that the result replaces the string rather than being appended.
    std::string out = "old";
    GenConflictFilePath(&out, root.path(), "/d/f.txt");
    EXPECT_EQ(out, c.expected);
  }
}

// A tree at "/" prefixes nothing: the relative path is the absolute one.
TEST(FileChangeTest, ConflictNameUnderTheSystemRoot) {
  test::TempDir dir;
  std::ofstream(dir.Sub("f.conflict.1")) << "x";
  std::string out;
  GenConflictFilePath(&out, "/", dir.Sub("f"));
  EXPECT_EQ(out, dir.Sub("f.conflict.2"));
}

TEST(FileChangeTest, SystemRootIsOnlySlash) {
  for (const char* path : {"", "//", "/a", "."}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(IsSystemRootDir(path));
  }
  EXPECT_TRUE(IsSystemRootDir("/"));
}

}  // namespace
}  // namespace qv
