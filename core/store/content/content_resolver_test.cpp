/*
 * Runs the process-wide resolver against real database files in a temporary folder. A test usually
 * starts the content framework, which serves the main database, then hands tree providers to the
 * resolver and reaches their rows by URI. The checks combine what a call returns with whether a
 * tree's file is on disk, since a provider can outlive its removal through an open cursor. As the
 * resolver is shared by all tests in the process, the fixture shuts the framework down after each
 * one.
 */
#include "core/store/content/content_resolver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/store/content/content_framework.h"
#include "core/store/content/content_observer.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/table_config.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

constexpr const char* kTreeA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kTreeB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Fails the test if a change is ever delivered to it.
class NeverTold : public ContentObserver {
 public:
  void* OnQueryChange() override { return nullptr; }
  void OnHandleChange(void*) override { ADD_FAILURE() << "told"; }
};

class ResolverTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, and before dir_ is destroyed, so no provider is carried into
  // the next test. It also follows tests that never started the framework or already shut it down.
  void TearDown() override { ShutdownContentFramework(); }

  std::string Folder() const { return dir_.Sub("data/Database"); }
  std::string TreeFile(const char* uuid) const { return Folder() + "/" + uuid + ".db"; }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  // Writes only the row in the main database; the running resolver gets no provider for the tree.
  // A failed ASSERT here leaves this helper, not the calling test.
  void AddTreeRow(const char* uuid, int32_t status) {
    ContentValues v;
    v.Put(TableTree::COLUMN_UUID, uuid);
    v.Put(TableTree::COLUMN_DEVICE_ID, 0);
    v.Put(TableTree::COLUMN_SYNC_ID, 1);
    v.Put(TableTree::COLUMN_STATUS, status);
    v.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
    ASSERT_GT(GetContentResolver()->Insert(TableTree::URI, v, OP_ON_CONFLICT_NONE), 0);
    // A tree of this device has its database from the start, as adding one makes it.
    if (status == TableTree::STATUS_NORMAL) {
      // This provider is never given to the resolver: it goes at the end of the block and leaves
      // its file for the next startup. The result is dropped because one test passes a uuid that
      // is not valid.
      TreeProvider provider(uuid);
      (void)provider.OnCreate(Folder());
    }
  }

  static InsertResult AddFile(const char* uuid, const char* path) {
    ContentValues v;
    v.Put(TableFile::COLUMN_TYPE, 1);
    v.Put(TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
    v.Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1));
    v.Put(TableFile::COLUMN_LENGTH, static_cast<int64_t>(1));
    v.Put(TableFile::COLUMN_USN, static_cast<int64_t>(1));
    v.Put(TableFile::COLUMN_SHA1, "");
    v.Put(TableFile::COLUMN_UNIX_ATTR, 0);
    v.Put(TableFile::COLUMN_ANDROID_ATTR, 0);
    v.Put(TableFile::COLUMN_WIN_ATTR, 0);
    v.Put(TableFile::COLUMN_LOCAL_VCLOCK, 1);
    v.Put(TableFile::COLUMN_PATH, path);
    return GetContentResolver()->InsertEx(TableFile::GenUri(uuid), v, OP_ON_CONFLICT_NONE);
  }

  static std::unique_ptr<ICursor2> QueryFiles(const char* uuid) {
    const char* columns[] = {TableFile::COLUMN_PATH};
    return GetContentResolver()->Query(TableFile::GenUri(uuid), columns, 1, nullptr);
  }

  // The caller must still pass the provider to AddProvider before its authority is served. EXPECT
  // is used because ASSERT cannot appear in a function that returns a value.
  static std::unique_ptr<TreeProvider> OpenTree(const std::string& folder, const char* uuid) {
    auto provider = std::make_unique<TreeProvider>(uuid);
    EXPECT_EQ(ERR_OK, provider->OnCreate(folder));
    return provider;
  }

  test::TempDir dir_;
};

TEST_F(ResolverTest, StartupOpensEveryNormalTreeAndNoOther) {
  ASSERT_EQ(ERR_OK, StartupContentFramework(Folder()));
  AddTreeRow(kTreeA, TableTree::STATUS_NORMAL);
  AddTreeRow(kTreeB, TableTree::STATUS_REMOVE);
  // Tree rows take effect only at startup, so the framework is restarted over the same folder.
  ShutdownContentFramework();

  ASSERT_EQ(ERR_OK, StartupContentFramework(Folder()));
  EXPECT_TRUE(AddFile(kTreeA, "/a").ok);
  EXPECT_FALSE(AddFile(kTreeB, "/a").ok);
  EXPECT_FALSE(Exists(TreeFile(kTreeB)));

  ShutdownContentFramework();
  EXPECT_FALSE(QueryFiles(kTreeA)->MoveToNext());
  // -1 means no provider; deleting from a served but empty table would give 0.
  EXPECT_EQ(-1, GetContentResolver()->Delete(TableConfig::URI, nullptr));
}

TEST_F(ResolverTest, StartupRefusesATreeRowWhoseUuidIsNoUuid) {
  ASSERT_EQ(ERR_OK, StartupContentFramework(Folder()));
  AddTreeRow("../../escaped", TableTree::STATUS_NORMAL);
  ShutdownContentFramework();

  EXPECT_EQ(ERR_INVALID_UUID, StartupContentFramework(Folder()));
  // Joined to Folder(), the uuid climbs two levels: data/Database/../../escaped.db is escaped.db
  // in the temporary root. The check covers AddTreeRow's own OnCreate call as well.
  EXPECT_FALSE(Exists(dir_.Sub("escaped.db")));
  // Everything opened before the failure is dropped again.
  EXPECT_EQ(-1, GetContentResolver()->Delete(TableConfig::URI, nullptr));
}

// The framework is deliberately not started, so no authority has a provider.
TEST_F(ResolverTest, AuthorityWithoutProviderAnswersEmpty) {
  IContentResolver* resolver = GetContentResolver();
  const Uri uri = TableFile::GenUri(kTreeA);
  std::unique_ptr<ICursor2> cursor = QueryFiles(kTreeA);
  EXPECT_FALSE(cursor->MoveToNext());
  EXPECT_TRUE(cursor->IsAfterLast());
  ContentValues v;
  v.Put(TableFile::COLUMN_PATH, "/x");
  EXPECT_EQ(-1, resolver->Insert(uri, v, OP_ON_CONFLICT_NONE));
  EXPECT_FALSE(resolver->InsertEx(uri, v, OP_ON_CONFLICT_NONE).ok);
  EXPECT_EQ(-1, resolver->Update(uri, v, nullptr));
  EXPECT_EQ(-1, resolver->sDelete(uri, Selection()));
  // 7 is the caller's default, returned because the null cursor has no row.
  EXPECT_EQ(7, resolver->QueryInt32(uri, TableFile::COLUMN_ID, 7, nullptr));
  EXPECT_FALSE(resolver->QueryString(uri, TableFile::COLUMN_PATH, "%s = 1", "id").has_value());
  NeverTold observer;
  EXPECT_FALSE(resolver->RegisterContentObserver(uri, true, &observer));
  EXPECT_FALSE(resolver->NotifyChange(uri, nullptr));
  EXPECT_EQ(ERR_OK, resolver->Clear(uri));
}

TEST_F(ResolverTest, SecondProviderForAnAuthorityIsRefused) {
  ASSERT_EQ(ERR_OK, StartupContentFramework(Folder()));
  IContentResolver* resolver = GetContentResolver();
  ASSERT_TRUE(resolver->AddProvider(OpenTree(Folder(), kTreeA)));
  ASSERT_TRUE(AddFile(kTreeA, "/kept").ok);
  // The refused provider has opened the same file and is destroyed at once; the row read below
  // shows that the first one still serves its data.
  EXPECT_FALSE(resolver->AddProvider(OpenTree(Folder(), kTreeA)));
  std::string path;
  EXPECT_TRUE(
      resolver->QueryString(TableFile::GenUri(kTreeA), TableFile::COLUMN_PATH, &path, nullptr));
  EXPECT_EQ("/kept", path);
}

TEST_F(ResolverTest, DeletedTreeDatabaseGoesWithItsLastCursor) {
  ASSERT_EQ(ERR_OK, StartupContentFramework(Folder()));
  IContentResolver* resolver = GetContentResolver();
  ASSERT_TRUE(resolver->AddProvider(OpenTree(Folder(), kTreeA)));
  ASSERT_TRUE(AddFile(kTreeA, "/a").ok);

  std::unique_ptr<ICursor2> cursor = QueryFiles(kTreeA);
  ASSERT_TRUE(cursor->MoveToNext());
  EXPECT_TRUE(resolver->DelProvider(TableFile::GenAuthority(kTreeA), true));
  // The insert fails although the file is still there, because calls find a provider by authority
  // and that entry is gone.
  EXPECT_FALSE(AddFile(kTreeA, "/b").ok);
  EXPECT_TRUE(Exists(TreeFile(kTreeA)));
  EXPECT_STREQ("/a", cursor->GetString(0));
  // The cursor held the last reference to the provider, so destroying it closes the database and
  // deletes the file.
  cursor.reset();
  EXPECT_FALSE(Exists(TreeFile(kTreeA)));
  // Removing an authority that is no longer served still succeeds.
  EXPECT_TRUE(resolver->DelProvider(TableFile::GenAuthority(kTreeA), true));
}

TEST_F(ResolverTest, RevivedTreeKeepsItsDatabase) {
  ASSERT_EQ(ERR_OK, StartupContentFramework(Folder()));
  IContentResolver* resolver = GetContentResolver();
  ASSERT_TRUE(resolver->AddProvider(OpenTree(Folder(), kTreeA)));
  ASSERT_TRUE(AddFile(kTreeA, "/old").ok);

  // The removed provider lingers in a cursor while the tree comes back with a new provider.
  std::unique_ptr<ICursor2> cursor = QueryFiles(kTreeA);
  ASSERT_TRUE(resolver->DelProvider(TableFile::GenAuthority(kTreeA), true));
  ASSERT_TRUE(resolver->AddProvider(OpenTree(Folder(), kTreeA)));
  // The old provider ends here with its deletion still requested, while the new one uses the same
  // file; the file must survive.
  cursor.reset();

  EXPECT_TRUE(Exists(TreeFile(kTreeA)));
  EXPECT_TRUE(AddFile(kTreeA, "/new").ok);
  std::vector<std::string> paths;
  for (auto c = QueryFiles(kTreeA); c->MoveToNext();) paths.emplace_back(c->GetString(0));
  // The query sets no order, so the paths are sorted before comparing.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ((std::vector<std::string>{"/new", "/old"}), paths);
}

TEST_F(ResolverTest, LookupsOfManyPathsAnswerAsSingleLookupsDo) {
  ASSERT_EQ(ERR_OK, StartupContentFramework(Folder()));
  IContentResolver* resolver = GetContentResolver();
  const Uri uri = TableFile::GenUri(kTreeA);
  const char* columns[] = {TableFile::COLUMN_ID, TableFile::COLUMN_PATH};
  std::vector<std::string> seen;
  auto visit = [&seen](size_t index, ICursor2* cursor) {
    seen.push_back(std::to_string(index) + ":" + cursor->GetString(1));
  };
  // With no provider visit is not called, so seen stays empty for the exact comparison below.
  EXPECT_FALSE(resolver->sQueryEach(uri, columns, 2, TableFile::COLUMN_PATH, {"/a"}, visit));

  ASSERT_TRUE(resolver->AddProvider(OpenTree(Folder(), kTreeA)));
  for (const char* path : {"/a", "/b", "/a b", "/%"}) ASSERT_TRUE(AddFile(kTreeA, path).ok);
  // "/x" and "/_" have no row. Under pattern matching "/_" would find "/a" and "/%" would find
  // every path, so these keys show that lookups compare for equality.
  const std::vector<std::string> keys = {"/b", "/x", "/%", "/a", "/a b", "/_"};
  ASSERT_TRUE(resolver->sQueryEach(uri, columns, 2, TableFile::COLUMN_PATH, keys, visit));
  // The numbers are positions in keys, not in the results: "/x" at 1 is skipped, so "/%" reports
  // 2.
  EXPECT_EQ((std::vector<std::string>{"0:/b", "2:/%", "3:/a", "4:/a b"}), seen);
}

TEST_F(ResolverTest, ClearEmptiesTheMainDatabaseThroughTheResolver) {
  ASSERT_EQ(ERR_OK, StartupContentFramework(Folder()));
  IContentResolver* resolver = GetContentResolver();
  ContentValues v;
  v.Put(TableConfig::COLUMN_NAME, TableConfig::NAME_USERNAME);
  v.Put(TableConfig::COLUMN_VALUE, "bob");
  ASSERT_GT(resolver->Insert(TableConfig::URI, v, OP_ON_CONFLICT_NONE), 0);
  EXPECT_EQ(ERR_OK, resolver->Clear(ContentProvider::URI));
  EXPECT_EQ(-5, resolver->QueryInt32(TableConfig::URI, TableConfig::COLUMN_VALUE, -5, nullptr));
  // The default above would also come back with no provider; a successful insert proves that the
  // authority is served again and its table exists.
  EXPECT_GT(resolver->Insert(TableConfig::URI, v, OP_ON_CONFLICT_NONE), 0);
}

}  // namespace
}  // namespace qv
