#include "core/transfer/tmp_data_sweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/foundation/os/tmp_name_tag.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void MakeFile(const std::string& path) { std::ofstream(path) << "partial"; }

TEST(TmpDataSweepTest, NamesOfTheForm) {
  struct Case {
    const char* name;
    bool form;
  } cases[] = {
      {".qvtm", true},           {".qvtmAb3dE9", true},     {".quorvel.meta", true},
      {".qvtmAb3dE", false},     {".qvtmAb3dE9x", false},   {".qvtm-b3dE9", false},
      {".qvtmAb3d.9", false},    {"qvtm", false},           {".qvt", false},
      {".quorvel.meta2", false}, {"a.quorvel.meta", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTmpDataName(c.name), c.form);
  }
}

// The keys of this device's temporaries and of another device's.
constexpr char kOwnKey[] = "this device's key";
constexpr char kOtherKey[] = "another device's key";

std::string TmpNameOf(const char* key, const char* random) {
  return std::string(".qvtm") + TmpNameTail(key, random);
}

// What interrupted transfers of this device left goes, with everything in it; what only looks
// like it (a user's folder or file of that form, another device's temporary folder), or leads
// elsewhere through a link, stays untouched.
TEST(TmpDataSweepTest, RemovesOwnLeftoversOnly) {
  SetTmpNameKey(kOwnKey);
  test::TempDir root;
  test::TempDir outside;
  const std::string pushed = TmpNameOf(kOwnKey, "Q1w");
  ASSERT_EQ(mkdir(root.Sub(".qvtm").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.Sub(".qvtm/d").c_str(), 0755), 0);
  MakeFile(root.Sub(".qvtm/d/big.bin"));
  ASSERT_EQ(mkdir(root.Sub(pushed).c_str(), 0755), 0);
  MakeFile(root.Sub(pushed + "/.quorvel.meta"));
  ASSERT_EQ(mkdir(root.Sub(pushed + "/sub").c_str(), 0000), 0);  // a peer's mode
  MakeFile(root.Sub(".quorvel.meta"));
  // Lookalikes and user data.
  ASSERT_EQ(mkdir(root.Sub(".qvtmnotours").c_str(), 0755), 0);
  MakeFile(root.Sub(".qvtmnotours/keep"));
  ASSERT_EQ(mkdir(root.Sub(".qvtmabc123").c_str(), 0755), 0);
  MakeFile(root.Sub(".qvtmabc123/keep"));
  MakeFile(root.Sub(".qvtmXy9Z01"));
  const std::string others = TmpNameOf(kOtherKey, "Q1w");
  ASSERT_EQ(mkdir(root.Sub(others).c_str(), 0755), 0);
  MakeFile(root.Sub(others + "/keep"));
  MakeFile(root.Sub("file.txt"));
  ASSERT_EQ(mkdir(root.Sub("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.Sub("sub/.qvtm").c_str(), 0755), 0);  // only the root's own are ours
  ASSERT_EQ(mkdir(root.Sub("sub/" + pushed).c_str(), 0755), 0);
  // A link under an own name pointing out of the tree: neither followed nor removed.
  ASSERT_EQ(mkdir(outside.Sub("target").c_str(), 0755), 0);
  MakeFile(outside.Sub("target/precious"));
  const std::string link = TmpNameOf(kOwnKey, "Lnk");
  ASSERT_EQ(symlink(outside.Sub("target").c_str(), root.Sub(link).c_str()), 0);
  // A received push in progress.
  const std::string live_name = TmpNameOf(kOwnKey, "Liv");
  ASSERT_EQ(mkdir(root.Sub(live_name).c_str(), 0755), 0);
  MakeFile(root.Sub(live_name + "/f"));
  LiveTmpDir live(root.Sub(live_name));

  EXPECT_EQ(SweepTmpData(root.path()), 3);

  for (const std::string& gone : {std::string(".qvtm"), pushed, std::string(".quorvel.meta")}) {
    EXPECT_FALSE(Exists(root.Sub(gone))) << gone;
  }
  for (const std::string& kept :
       {std::string(".qvtmnotours/keep"), std::string(".qvtmabc123/keep"),
        std::string(".qvtmXy9Z01"), others + "/keep", std::string("file.txt"),
        std::string("sub/.qvtm"), "sub/" + pushed, link, live_name + "/f"}) {
    EXPECT_TRUE(Exists(root.Sub(kept))) << kept;
  }
  EXPECT_TRUE(Exists(outside.Sub("target/precious")));
  EXPECT_EQ(SweepTmpData(root.Sub("missing")), -1);
  SetTmpNameKey(std::string());
}

// A process without a key cannot tell a received push's folder from a user's of the same form:
// it leaves every such folder, and still takes the download folder and the push metadata.
TEST(TmpDataSweepTest, WithoutAKeyNoPushFolderIsTaken) {
  SetTmpNameKey(std::string());
  test::TempDir root;
  const std::string pushed = TmpNameOf(kOwnKey, "Q1w");
  ASSERT_EQ(mkdir(root.Sub(pushed).c_str(), 0755), 0);
  MakeFile(root.Sub(pushed + "/partial"));
  ASSERT_EQ(mkdir(root.Sub(".qvtm").c_str(), 0755), 0);
  MakeFile(root.Sub(".quorvel.meta"));
  EXPECT_EQ(SweepTmpData(root.path()), 2);
  EXPECT_TRUE(Exists(root.Sub(pushed + "/partial")));
  EXPECT_FALSE(Exists(root.Sub(".qvtm")));
  EXPECT_FALSE(Exists(root.Sub(".quorvel.meta")));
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
