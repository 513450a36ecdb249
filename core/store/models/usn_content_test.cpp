#include "core/store/models/usn_content.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/store/content/content_framework.h"
#include "tests/support/store/sync_store_fixture.h"

namespace qv {
namespace {

class UsnTest : public test::SyncStoreFixture {
 protected:
  void AddFileRow(int tree_id, const std::string& path, int64_t row_usn) {
    ContentValues v;
    v.Put(TableFile::COLUMN_TYPE, int32_t{1});
    v.Put(TableFile::COLUMN_STATUS, int32_t{1});
    v.Put(TableFile::COLUMN_MTIME, int64_t{0});
    v.Put(TableFile::COLUMN_LENGTH, int64_t{0});
    v.Put(TableFile::COLUMN_USN, row_usn);
    v.Put(TableFile::COLUMN_SHA1, "");
    v.Put(TableFile::COLUMN_UNIX_ATTR, int32_t{0});
    v.Put(TableFile::COLUMN_ANDROID_ATTR, int32_t{0});
    v.Put(TableFile::COLUMN_WIN_ATTR, int32_t{0});
    v.Put(TableFile::COLUMN_LOCAL_VCLOCK, int32_t{1});
    v.Put(TableFile::COLUMN_PATH, path);
    ASSERT_GT(
        GetContentResolver()->Insert(TableFile::GenUri(TreeUuid(tree_id)), v, OP_ON_CONFLICT_NONE),
        0);
  }
};

TEST_F(UsnTest, WithoutTreesTheFirstUsnIsOne) {
  AddTree({1, 1, 0});  // an empty File table reads as 0
  usn.set_value(500);
  ASSERT_EQ(GetMaxUsnFromContent(), ERR_OK);
  EXPECT_EQ(GetUsn(), 1);
  EXPECT_EQ(GetUsn(), 2);
}

TEST_F(UsnTest, SeededFromTheHighestUsnOfEveryNormalTree) {
  AddTree({1, 1, 0});
  AddTree({2, 1, 7});  // remote trees count too
  AddTree({3, 1, 0});
  AddFileRow(1, "/a", 12);
  AddFileRow(2, "/a", 41);
  AddFileRow(2, "/b", 3);
  AddFileRow(3, "/a", 1000);
  SetTreeStatus(3, TableTree::STATUS_REMOVE, 1);  // a removed tree does not count

  int64_t tree_max = 0;
  ASSERT_EQ(GetTreeMaxUsnFromContent(TreeUuid(2), &tree_max), ERR_OK);
  EXPECT_EQ(tree_max, 41);
  ASSERT_EQ(GetMaxUsnFromContent(), ERR_OK);
  EXPECT_EQ(GetUsn(), 42);
  EXPECT_EQ(GetUsn(), 43);
}

TEST_F(UsnTest, ATreeWithoutDatabaseFailsTheSeedAndLeavesTheCounter) {
  AddTree({1, 1, 0});
  AddTree({2, 1, 0}, /*with_provider=*/false);
  usn.set_value(9);
  int64_t tree_max = -5;
  EXPECT_EQ(GetTreeMaxUsnFromContent(TreeUuid(2), &tree_max), ERR_CONTENT);
  EXPECT_EQ(GetMaxUsnFromContent(), ERR_CONTENT);
  EXPECT_EQ(usn.value(), 9);
}

// Another device's folder served without a database (it never held a row here: each folder of an
// offer just taken up) counts as the empty table it would be, and the start makes no file for it.
TEST_F(UsnTest, AnotherDevicesFolderWithoutDatabaseGetsNoneAtTheSeed) {
  AddTree({1, 1, 0});
  AddTree({2, 1, 7});
  AddTree({3, 1, 7}, /*with_provider=*/false);
  ASSERT_EQ(RegisterTreeDatabase(db_dir_, TreeUuid(3)), ERR_OK);
  AddFileRow(1, "/a", 12);
  AddFileRow(2, "/a", 41);
  ASSERT_EQ(GetMaxUsnFromContent(), ERR_OK);
  EXPECT_EQ(GetUsn(), 42);
  EXPECT_FALSE(std::filesystem::exists(DatabaseFile(3)));
}

}  // namespace
}  // namespace qv
