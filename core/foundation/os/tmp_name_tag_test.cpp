#include "core/foundation/os/tmp_name_tag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace qv {
namespace {

class TmpNameTagTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTmpNameKey(std::string()); }

  // A name made as a temporary of this process is.
  static std::string NewTail() {
    std::string tail;
    EXPECT_TRUE(AppendTmpNameTail(&tail));
    return tail;
  }

  test::TempDir dir_;
};

// The key is made once in the data folder and read back by every later start, so what one run
// left the next still tells for its own; a folder whose key cannot be read gets a new one, and
// one where none can be made leaves the process without a key, so that nothing is taken for its
// own.
TEST_F(TmpNameTagTest, TheKeyKeptInTheDataFolderTellsWhatEarlierRunsMade) {
  const std::string data = dir_.Sub("data");
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  const std::string key_path = data + "/" + kTmpNameKeyFile;
  ASSERT_TRUE(LoadTmpNameKey(data));
  struct stat st;
  ASSERT_EQ(stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string earlier = NewTail();
  std::string kept;
  ASSERT_TRUE(ReadTmpNameKey(data, &kept));

  // Another process on another data folder: another key, which does not tell the name as its own.
  const std::string other = dir_.Sub("other");
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ASSERT_TRUE(LoadTmpNameKey(other));
  EXPECT_FALSE(IsOwnTmpNameTail(earlier)) << earlier;

  ASSERT_TRUE(LoadTmpNameKey(data));
  EXPECT_TRUE(IsOwnTmpNameTail(earlier)) << earlier;
  std::string again;
  ASSERT_TRUE(ReadTmpNameKey(data, &again));
  EXPECT_EQ(again, kept);

  // A key file cut short is no key: a new one is made in its place.
  std::ofstream(key_path, std::ios::trunc) << "short";
  ASSERT_TRUE(LoadTmpNameKey(data));
  ASSERT_TRUE(ReadTmpNameKey(data, &again));
  EXPECT_NE(again, kept);
  EXPECT_FALSE(IsOwnTmpNameTail(earlier)) << earlier;

  // A folder where the key should be: no key, and nothing is this process's own.
  std::filesystem::remove(key_path);
  ASSERT_EQ(mkdir(key_path.c_str(), 0700), 0);
  ASSERT_TRUE(std::filesystem::is_empty(key_path));
  EXPECT_FALSE(LoadTmpNameKey(data));
  EXPECT_FALSE(ReadTmpNameKey(data, &again));
  const std::string unmarked = NewTail();
  EXPECT_EQ(unmarked.size(), kTmpNameTailSize);
  EXPECT_FALSE(IsOwnTmpNameTail(unmarked)) << unmarked;
  // Nothing was left beside it by the attempts.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Every name this process makes carries its mark, in six letters or digits; the mark follows
// from the key and the three random characters alone.
TEST_F(TmpNameTagTest, EveryNewNameIsMarked) {
  SetTmpNameKey("a key");
  for (int i = 0; i < 200; ++i) {
    const std::string tail = NewTail();
    SCOPED_TRACE(tail);
    ASSERT_EQ(tail.size(), kTmpNameTailSize);
    for (char c : tail) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)));
    EXPECT_TRUE(IsOwnTmpNameTail(tail));
    EXPECT_EQ(TmpNameTail("a key", tail.substr(0, 3)), tail);
  }
  const struct {
    const char* random;
    const char* key;
  } refused[] = {{"Ab", "a key"}, {"Ab3d", "a key"}, {"A-3", "a key"}, {"Ab3", ""}};
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.random) + " with key '" + c.key + "'");
    EXPECT_EQ(TmpNameTail(c.key, c.random), "");
  }
}

}  // namespace
}  // namespace qv
