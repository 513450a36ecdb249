#include "core/foundation/base/file_change.h"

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
      ASSERT_EQ(symlink(root.Sub("nowhere").c_str(), root.Sub("d/" + l).c_str()), 0);
    }
    std::string out = "old";
    GenConflictFilePath(&out, root.path(), "/d/f.txt");
    EXPECT_EQ(out, c.expected);
  }
}

// A name at the file system's limit keeps its ".conflict.N" suffix whole and loses bytes of its
// own, never a part of a UTF-8 character; the copies that exist are counted under the short name.
TEST(FileChangeTest, ConflictNameOfALongNameFitsTheFileSystem) {
  auto repeat = [](const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
  };
  const std::string ascii = repeat("a", 255);
  const std::string two_byte = "a" + repeat("\xc3\xa9", 127);  // cut falls inside an "é"
  const std::string three_byte = repeat("\xe4\xb8\xad", 85);   // 255 bytes of one CJK character
  const std::string shifted = "xx" + repeat("\xe4\xb8\xad", 84) + "z";   // cut two bytes in
  const std::string four_byte = "abc" + repeat("\xf0\x9f\x98\x80", 63);  // emoji
  struct Case {
    const char* name;
    std::string base;
    int existing;  // copies 1..existing already on disk
    std::string expected;
  } cases[] = {
      {"ascii", ascii, 0, repeat("a", 244) + ".conflict.1"},
      {"ascii, copies 1 and 2 exist", ascii, 2, repeat("a", 244) + ".conflict.3"},
      {"ascii, two-digit number", ascii, 9, repeat("a", 243) + ".conflict.10"},
      {"two-byte character at the cut", two_byte, 0, two_byte.substr(0, 243) + ".conflict.1"},
      {"three-byte character at the cut", three_byte, 0, three_byte.substr(0, 243) + ".conflict.1"},
      {"three-byte, copies 1 and 2 exist", three_byte, 2,
       three_byte.substr(0, 243) + ".conflict.3"},
      {"cut two bytes into a character", shifted, 0, shifted.substr(0, 242) + ".conflict.1"},
      {"four-byte character at the cut", four_byte, 0, four_byte.substr(0, 243) + ".conflict.1"},
      {"short name is left whole", "f.txt", 0, "f.txt.conflict.1"},
      {"just fits", repeat("b", 244), 0, repeat("b", 244) + ".conflict.1"},
      {"one byte over", repeat("b", 245), 0, repeat("b", 244) + ".conflict.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    ASSERT_EQ(mkdir(root.Sub("d").c_str(), 0755), 0);
    std::string existing;
    for (int n = 1; n <= c.existing; ++n) {
      GenConflictFilePath(&existing, root.path(), "/d/" + c.base);
      std::ofstream(root.path() + existing) << "x";
      ASSERT_EQ(access((root.path() + existing).c_str(), F_OK), 0) << existing;
    }
    std::string out;
    GenConflictFilePath(&out, root.path(), "/d/" + c.base);
    EXPECT_EQ(out, "/d/" + c.expected);
    EXPECT_LE(out.size() - 3, 255u);
    // The name is one the file system takes.
    std::ofstream(root.path() + out) << "copy";
    EXPECT_EQ(access((root.path() + out).c_str(), F_OK), 0);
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
