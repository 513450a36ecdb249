#include "core/foundation/os/os_fs_traverser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/os/os_file.h"
#include "tests/support/file_access_scope.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

class RecordingVisitor : public IFsVisitor {
 public:
  explicit RecordingVisitor(std::string root) : root_(std::move(root)) {}

  int Visit(const OsFileStat& stat) override {
    visited.push_back(Rel(stat.path) + (stat.type == OS_FILE_TYPE_DIR ? "/" : ""));
    return Rel(stat.path) == stop_at ? -1 : 0;
  }
  bool IsIgnored(const std::string& path) override {
    asked.push_back(Rel(path));
    std::string name = path.substr(path.rfind('/') + 1);
    return name.rfind(".qvtm", 0) == 0;
  }

  void Unreadable(const std::string& path) override { unreadable.push_back(Rel(path)); }

  std::vector<std::string> visited;  // relative paths, directories with a trailing "/"
  std::vector<std::string> asked;
  std::vector<std::string> unreadable;
  std::string stop_at;

 private:
  std::string Rel(const std::string& path) const { return path.substr(root_.size()); }
  std::string root_;
};

class OsFsTraverserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Sub("root");
    for (const char* d : {"root", "root/a", "root/a/b", "root/.qvtm", "root/.qvtm/deep",
                          "root/a/.qvtmXY12ab", "outside"}) {
      ASSERT_EQ(mkdir(dir_.Sub(d).c_str(), 0755), 0) << d;
    }
    for (const char* f : {"root/top.txt", "root/a/b/f.txt", "root/.qvtm/hidden.txt",
                          "root/a/.qvtmXY12ab/pushed.txt", "outside/secret.txt"}) {
      std::ofstream(dir_.Sub(f)) << "x";
    }
    ASSERT_EQ(symlink(dir_.Sub("outside").c_str(), dir_.Sub("root/a/to_outside").c_str()), 0);
    ASSERT_EQ(symlink(dir_.Sub("nowhere").c_str(), dir_.Sub("root/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(dir_.Sub("root/fifo").c_str(), 0644), 0);
  }

  test::TempDir dir_;
  std::string root_;
};

TEST_F(OsFsTraverserTest, VisitsBelowTheRootInPreOrder) {
  RecordingVisitor visitor(root_);
  OsFsTraverser traverser(root_, &visitor);
  EXPECT_EQ(traverser.traverse(), 0);

  std::vector<std::string> visited = visitor.visited;
  std::sort(visited.begin(), visited.end());
  // No root; ignored folders pruned whole; the link to a folder is reported as a folder but its
  // contents are not walked; the dangling link and the fifo are passed over.
  EXPECT_EQ(visited,
            (std::vector<std::string>{"/a/", "/a/b/", "/a/b/f.txt", "/a/to_outside/", "/top.txt"}));
  auto pos = [&](const std::string& p) {
    return std::find(visitor.visited.begin(), visitor.visited.end(), p) - visitor.visited.begin();
  };
  EXPECT_LT(pos("/a/"), pos("/a/b/"));
  EXPECT_LT(pos("/a/b/"), pos("/a/b/f.txt"));

  // The walker asks about the ignored folder itself, never about anything below it.
  for (const auto& p : visitor.asked) {
    EXPECT_EQ(p.find(".qvtm/"), std::string::npos) << p;
    EXPECT_EQ(p.find("outside/"), std::string::npos) << p;
  }
  EXPECT_NE(std::find(visitor.asked.begin(), visitor.asked.end(), "/.qvtm"), visitor.asked.end());
}

TEST_F(OsFsTraverserTest, NegativeVisitStopsTheWalk) {
  RecordingVisitor visitor(root_);
  visitor.stop_at = "/a";
  OsFsTraverser traverser(root_, &visitor);
  EXPECT_EQ(traverser.traverse(), -1);
  EXPECT_EQ(visitor.visited.back(), "/a/");
  EXPECT_EQ(std::count(visitor.visited.begin(), visitor.visited.end(), "/a/b/"), 0);
}

TEST_F(OsFsTraverserTest, RootsThatCannotBeWalkedAndEmptyRoots) {
  ASSERT_EQ(mkdir(dir_.Sub("empty").c_str(), 0755), 0);
  struct Case {
    std::string root;
    int result;
  } cases[] = {
      {dir_.Sub("missing"), -1},
      {"", -1},
      {dir_.Sub("empty"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    RecordingVisitor visitor(c.root);
    OsFsTraverser traverser(c.root, &visitor);
    EXPECT_EQ(traverser.traverse(), c.result);
    EXPECT_TRUE(visitor.visited.empty());
  }
}

// A tree kept behind a link to its folder is walked, not taken for an empty tree.
TEST_F(OsFsTraverserTest, RootBehindALinkIsWalked) {
  std::string link = dir_.Sub("root_link");
  ASSERT_EQ(symlink(root_.c_str(), link.c_str()), 0);
  RecordingVisitor visitor(link);
  OsFsTraverser traverser(link, &visitor);
  EXPECT_EQ(traverser.traverse(), 0);
  EXPECT_EQ(visitor.visited.size(), 5u);
}

// A folder whose listing is refused is visited itself and then reported unreadable, so a scan
// can tell "could not look" from "nothing there"; the rest of the walk goes on.
TEST_F(OsFsTraverserTest, FoldersThatCannotBeReadAreReported) {
  ASSERT_EQ(mkdir(dir_.Sub("root/a/locked").c_str(), 0755), 0);
  std::ofstream(dir_.Sub("root/a/locked/inside.txt")) << "x";
  ASSERT_EQ(chmod(dir_.Sub("root/a/locked").c_str(), 0), 0);
  RecordingVisitor visitor(root_);
  {
    test::PermissionChecksScope checks;
    ASSERT_TRUE(checks.ok());
    OsFsTraverser traverser(root_, &visitor);
    EXPECT_EQ(traverser.traverse(), 0);
  }
  ASSERT_EQ(chmod(dir_.Sub("root/a/locked").c_str(), 0755), 0);
  EXPECT_EQ(visitor.unreadable, std::vector<std::string>{"/a/locked"});
  EXPECT_NE(std::find(visitor.visited.begin(), visitor.visited.end(), "/a/locked/"),
            visitor.visited.end());
  EXPECT_EQ(std::count(visitor.visited.begin(), visitor.visited.end(), "/a/locked/inside.txt"), 0);
  EXPECT_NE(std::find(visitor.visited.begin(), visitor.visited.end(), "/a/b/f.txt"),
            visitor.visited.end());
}

}  // namespace
}  // namespace qv
