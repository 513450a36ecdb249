#include "core/transfer/tmp_data_sweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace qv {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void MakeFile(const std::string& path) { std::ofstream(path) << "partial"; }

TEST(TmpDataSweepTest, OwnNames) {
  struct Case {
    const char* name;
    bool own;
  } cases[] = {
      {".qvtm", true},           {".qvtmAb3dE9", true},     {".quorvel.meta", true},
      {".qvtmAb3dE", false},     {".qvtmAb3dE9x", false},   {".qvtm-b3dE9", false},
      {".qvtmAb3d.9", false},    {"qvtm", false},           {".qvt", false},
      {".quorvel.meta2", false}, {"a.quorvel.meta", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsOwnTmpDataName(c.name), c.own);
  }
}

// What interrupted transfers left goes, with everything in it; what only looks like it, or
// leads elsewhere through a link, stays untouched.
TEST(TmpDataSweepTest, RemovesOwnLeftoversOnly) {
  test::TempDir root;
  test::TempDir outside;
  ASSERT_EQ(mkdir(root.Sub(".qvtm").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.Sub(".qvtm/d").c_str(), 0755), 0);
  MakeFile(root.Sub(".qvtm/d/big.bin"));
  ASSERT_EQ(mkdir(root.Sub(".qvtmQ1w2E3").c_str(), 0755), 0);
  MakeFile(root.Sub(".qvtmQ1w2E3/.quorvel.meta"));
  ASSERT_EQ(mkdir(root.Sub(".qvtmQ1w2E3/sub").c_str(), 0000), 0);  // a peer's mode
  MakeFile(root.Sub(".quorvel.meta"));
  // Lookalikes and user data.
  ASSERT_EQ(mkdir(root.Sub(".qvtmnotours").c_str(), 0755), 0);
  MakeFile(root.Sub(".qvtmnotours/keep"));
  MakeFile(root.Sub("file.txt"));
  ASSERT_EQ(mkdir(root.Sub("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.Sub("sub/.qvtm").c_str(), 0755), 0);  // only the root's own are ours
  // A link under an own name pointing out of the tree: neither followed nor removed.
  ASSERT_EQ(mkdir(outside.Sub("target").c_str(), 0755), 0);
  MakeFile(outside.Sub("target/precious"));
  ASSERT_EQ(symlink(outside.Sub("target").c_str(), root.Sub(".qvtmLinkEd").c_str()), 0);
  // A received push in progress.
  ASSERT_EQ(mkdir(root.Sub(".qvtmLiveAA").c_str(), 0755), 0);
  MakeFile(root.Sub(".qvtmLiveAA/f"));
  LiveTmpDir live(root.Sub(".qvtmLiveAA"));

  EXPECT_EQ(SweepTmpData(root.path()), 3);

  for (const char* gone : {".qvtm", ".qvtmQ1w2E3", ".quorvel.meta"}) {
    EXPECT_FALSE(Exists(root.Sub(gone))) << gone;
  }
  for (const char* kept :
       {".qvtmnotours/keep", "file.txt", "sub/.qvtm", ".qvtmLinkEd", ".qvtmLiveAA/f"}) {
    EXPECT_TRUE(Exists(root.Sub(kept))) << kept;
  }
  EXPECT_TRUE(Exists(outside.Sub("target/precious")));
  EXPECT_EQ(SweepTmpData(root.Sub("missing")), -1);
}

TEST(TmpDataSweepTest, ATreeIsSweptOnceUntilTheNextReset) {
  test::TempDir root;
  ResetTmpDataSweeps();
  ASSERT_EQ(mkdir(root.Sub(".qvtm").c_str(), 0755), 0);
  SweepTmpDataOnce(7, root.path());
  EXPECT_FALSE(Exists(root.Sub(".qvtm")));
  // A sync's own download folder made after the first sweep belongs to a running sync.
  ASSERT_EQ(mkdir(root.Sub(".qvtm").c_str(), 0755), 0);
  SweepTmpDataOnce(7, root.path());
  EXPECT_TRUE(Exists(root.Sub(".qvtm")));
  ResetTmpDataSweeps();
  SweepTmpDataOnce(7, root.path());
  EXPECT_FALSE(Exists(root.Sub(".qvtm")));
}

}  // namespace
}  // namespace qv
