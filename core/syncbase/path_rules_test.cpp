/*
 * Table-driven checks of the path rules: normalising, the two path forms, the ignore predicates
 * and the admission of peer paths. Each table row holds an input and its expected answer, and
 * SCOPED_TRACE names the failing row. The inputs pair near misses with real matches, so that a
 * rule that becomes too wide or too narrow shows up.
 */
#include "core/syncbase/path_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(PathRulesTest, NormalizePathCleansOrRefuses) {
  struct Case {
    const char* in;
    const char* out;  // null: the call fails
  } cases[] = {
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/..", "/a"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/", "/"},
      {"///", "/"},
      {"", ""},
      {"//a", "/a"},
      {"./a", "a"},
      {"a/b/../c", "a/c"},
      {"a/..", ""},
      {"a/../..", nullptr},
      {"..", nullptr},
      {"../a", nullptr},
      {"/a/.../..b/.c", "/a/.../..b/.c"},
      {"/a/b/c/../../d/", "/a/d"},
      {"/x/./../y/.", "/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // NormalizePath rewrites its argument, so every row works on its own copy of the literal.
    std::string path = c.in;
    bool ok = NormalizePath(&path);
    if (c.out == nullptr) {
      // The text is not compared after a failure, because it may be only partly normalised.
      EXPECT_FALSE(ok);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(path, c.out);
      // The size must agree with the terminator, or leftover characters of the longer input would
      // still be inside the string.
      EXPECT_EQ(path.size(), strlen(path.c_str()));
    }
  }
}

// A leading backslash is what separates the two forms: it passes as tree-relative but not as
// absolute.
TEST(PathRulesTest, PathForms) {
  EXPECT_TRUE(IsRelativePath("/x"));
  EXPECT_TRUE(IsRelativePath("\\x"));
  EXPECT_FALSE(IsRelativePath("x"));
  EXPECT_FALSE(IsRelativePath(""));
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath("\\x"));
  EXPECT_FALSE(IsAbsolutePath("x"));
  EXPECT_FALSE(IsAbsolutePath(""));
}

TEST(PathRulesTest, IgnoreRules) {
  struct Case {
    const char* path;
    bool file, dir, in_dir;
  } cases[] = {
      {".qvtm", false, true, false},
      {"/.qvtm", false, true, true},
      {"/.qvtmA1b2C3", false, true, true},
      {"/.qvtm/x", false, false, true},
      {"/a/.qvtm", false, true, false},
      {"/a/RECYCLER", false, true, false},
      {"/RECYCLER/x", false, false, true},
      {"/RECYCLER", false, true, true},
      {"/a/RECYCLER/x", false, false, false},
      {"/RECYCLERx", false, false, false},
      {"/recycler", false, false, false},
      {"/$RECYCLE.BIN/a", false, false, true},
      {"/.thumbnails", false, true, true},
      {"/System Volume Information", false, true, true},
      {"/a/.quorvel.meta", true, false, false},
      {".quorvel.meta", true, false, false},
      {"/a/.quorvel.meta.bak", false, false, false},
      {"/a/b", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsIgnoreFile(c.path), c.file);
    EXPECT_EQ(IsIgnoreDir(c.path), c.dir);
    // The three answers are independent. "/a/.qvtm" names an ignored folder but does not lie in
    // one at the top of the tree, while "/.qvtm/x" is inside one although its last component is
    // ordinary.
    EXPECT_EQ(IsInIgnoreDir(c.path), c.in_dir);
  }
}

TEST(PathRulesTest, AcceptablePeerPathRefusesHostilePaths) {
  const std::string long_name(256, 'n');
  const std::string max_name(255, 'n');
  // Each round adds 256 bytes. After 16 rounds the size is exactly 4096, which still passes the
  // loop condition, so it ends at 17 rounds and 4352 bytes. Every component is within 255 bytes,
  // so only the total length can cause the refusal.
  std::string long_path;
  while (long_path.size() <= 4096) long_path += "/" + max_name;
  // The loop stops at 15 rounds, 3840 bytes. The last component then gets 4096 - 3840 - 1 = 255
  // characters, which puts both the total and the component exactly on their limits.
  std::string max_path;
  while (max_path.size() + 256 < 4096) max_path += "/" + max_name;
  max_path += "/" + std::string(4096 - max_path.size() - 1, 'm');
  ASSERT_EQ(max_path.size(), 4096u);

  // The row with an embedded NUL passes an explicit length of 4, since a string built from the
  // bare literal would end at the NUL. Appending "x" to max_path exceeds both limits at once: 4097
  // bytes in total and 256 in the last component.
  struct Case {
    std::string path;
    int allow;
    bool ok;
  } cases[] = {
      {"/a", kPeerPathEntry, true},
      {"/a/b c/ü.txt", kPeerPathEntry, true},
      {"/a/...", kPeerPathEntry, true},
      {"/..a/b..", kPeerPathEntry, true},
      {"/a/" + max_name, kPeerPathEntry, true},
      {max_path, kPeerPathEntry, true},
      {"", kPeerPathEntry, false},
      {"a/b", kPeerPathEntry, false},
      {"\\a", kPeerPathEntry, false},
      {"/", kPeerPathEntry, false},
      {"/", kPeerPathAllowRoot, true},
      {"//a", kPeerPathEntry, false},
      {"/a//b", kPeerPathEntry, false},
      {"/a/", kPeerPathEntry, false},
      {"/.", kPeerPathEntry, false},
      {"/..", kPeerPathEntry, false},
      {"/../etc/passwd", kPeerPathEntry, false},
      {"/a/../../b", kPeerPathEntry, false},
      {"/a/./b", kPeerPathEntry, false},
      {"/a/..", kPeerPathAllowRoot, false},
      {std::string("/a\0b", 4), kPeerPathEntry, false},
      {"/a/" + long_name, kPeerPathEntry, false},
      {long_path, kPeerPathEntry, false},
      {max_path + "x", kPeerPathEntry, false},
      {"/.qvtm", kPeerPathEntry, false},
      {"/.qvtm/f", kPeerPathEntry, false},
      {"/.qvtmXyZ123/.quorvel.meta", kPeerPathAllowPushMeta, false},
      {"/a/.qvtm/f", kPeerPathEntry, false},
      {"/RECYCLER/f", kPeerPathEntry, false},
      {"/.quorvel.meta", kPeerPathEntry, false},
      {"/.quorvel.meta", kPeerPathAllowPushMeta, true},
      {"/a/.quorvel.meta", kPeerPathAllowPushMeta, false},
      {"/.quorvel.meta/x", kPeerPathEntry, false},
      {"/.quorvel.meta/x", kPeerPathAllowPushMeta, false},
      {"/a/.quorvel.meta/x", kPeerPathEntry, false},
  };
  for (const auto& c : cases) {
    // Only the first 64 bytes are shown, to keep the trace readable; the size tells the long rows
    // apart.
    SCOPED_TRACE(c.path.substr(0, 64) + " (" + std::to_string(c.path.size()) + " bytes)");
    EXPECT_EQ(IsAcceptablePeerPath(c.path, c.allow), c.ok);
  }
}

}  // namespace
}  // namespace qv
