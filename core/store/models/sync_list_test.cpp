/*
 * Exercises the selective-sync lists against a real main database in a temporary directory. The
 * tests build a tree's list with AddSyncList, change it through the static calls, then check what
 * the list in memory answers, what rows the table holds, or both. Building a list again from its
 * rows ties the two views together, since the new list can know only what was stored. The last
 * test runs favourite writes, batch guards, lookups and a table observer in parallel, so that a
 * cycle in their lock order shows up as a timeout.
 */
#include "core/store/models/sync_list.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/store/content/content_framework.h"
#include "core/store/content/content_observer.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_sync_list.h"
#include "core/store/content/table_tree.h"
#include "core/store/sqlite/content_operation.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/operation_list.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using Paths = std::vector<std::string>;

class SyncListTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StartupContentFramework(dir_.Sub("Database")), ERR_OK); }
  // The map of lists is static and outlives the fixture, while the next test starts with a new
  // database. Without Clear, lists of this test would still answer there for tree ids that are
  // used again.
  void TearDown() override {
    SyncList::Clear();
    ShutdownContentFramework();
  }

  // The stored rows of a tree, in table order.
  static Paths Rows(int tree_id) {
    // The query asks for no order, so a caller that expects several rows sorts them before
    // comparing.
    Paths rows;
    const char* columns[] = {TableSyncList::COLUMN_PATH};
    auto cursor = GetContentResolver()->Query(TableSyncList::URI, columns, 1, "%s = %d",
                                              TableSyncList::COLUMN_TREE_ID, tree_id);
    while (cursor->MoveToNext()) rows.emplace_back(cursor->GetString(0));
    return rows;
  }

  static Paths List(int tree_id) {
    std::shared_ptr<SyncList> list;
    {
      // The map lock covers just the copy of the shared pointer and is released before the list is
      // asked for its paths, because reading the trie needs the same lock. The copy keeps the list
      // alive meanwhile.
      MutexAuto lock(&SyncList::sync_list_map_mutex);
      list = SyncList::sync_list_map.at(tree_id);
    }
    // The seed tells a list that replaces the caller's vector from one that leaves it untouched: a
    // white list must drop "stale", a null list must keep it.
    Paths paths = {"stale"};
    EXPECT_EQ(list->List(&paths), ERR_OK);
    return paths;
  }

  // Destroyed after TearDown has run, so the database is shut down before its directory object
  // goes.
  test::TempDir dir_;
};

TEST_F(SyncListTest, FavouritesCoverTheirContentsAndTheFoldersAboveThem) {
  ASSERT_EQ(SyncList::AddSyncList(1, SYNC_LIST_WHITE), ERR_OK);
  EXPECT_FALSE(SyncList::NeedSync(1, "/"));  // an empty list needs nothing
  ASSERT_EQ(SyncList::Insert(1, "/a"), ERR_OK);

  // One favourite, held as "/a/", decides all rows. "/ab" is looked up as "/ab/", which does not
  // begin with "/a/", so it misses. "/" is needed although it is no favourite, because it leads to
  // one. "/A" shows that case counts.
  struct Case {
    const char* path;
    bool need;
    int type;
  } cases[] = {
      {"/", true, TRIE_ANCESTOR},   {"/a", true, TRIE_EXACT},  {"/a/x", true, TRIE_UNDER},
      {"/a/x/y", true, TRIE_UNDER}, {"/ab", false, TRIE_MISS}, {"/b", false, TRIE_MISS},
      {"/A", false, TRIE_MISS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SyncList::NeedSync(1, c.path), c.need);
    EXPECT_EQ(SyncList::GetSyncListPathType(1, c.path), c.type);
  }
}

TEST_F(SyncListTest, InsertAndRemoveKeepRowsAndTrieInStep) {
  struct Step {
    char op;  // 'i' insert, 'r' remove
    const char* path;
    err_t result;
  };
  // The rows are listed in byte order: '%' sorts before '/', '/' before '_' and '_' before 'b',
  // which gives "/a%/", "/a/", "/a_c/", "/abc/". In that case, inserting "/a%" would also delete
  // "/a_c/" and "/abc/" if the path were used as an SQL LIKE pattern without escaping.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Paths rows;
  } cases[] = {
      {"covered favourite", {{'i', "/a", ERR_OK}, {'i', "/a/b", ERR_SYNCLIST_EXIST}}, {"/a/"}},
      {"repeated favourite", {{'i', "/a", ERR_OK}, {'i', "/a", ERR_SYNCLIST_EXIST}}, {"/a/"}},
      {"outer replaces inner",
       {{'i', "/a/b", ERR_OK}, {'i', "/a/c", ERR_OK}, {'i', "/a", ERR_OK}},
       {"/a/"}},
      {"root replaces all",
       {{'i', "/a", ERR_OK}, {'i', "/b/c", ERR_OK}, {'i', "/", ERR_OK}},
       {"/"}},
      {"underscore and percent are plain",
       {{'i', "/a_c", ERR_OK}, {'i', "/abc", ERR_OK}, {'i', "/a%", ERR_OK}, {'i', "/a", ERR_OK}},
       {"/a%/", "/a/", "/a_c/", "/abc/"}},
      {"prefix of a name is not inside it",
       {{'i', "/ab", ERR_OK}, {'i', "/a", ERR_OK}},
       {"/a/", "/ab/"}},
      {"remove needs the exact favourite",
       {{'i', "/a", ERR_OK},
        {'r', "/a/b", ERR_SYNCLIST_NOENT},
        {'r', "/", ERR_SYNCLIST_NOENT},
        {'r', "/a", ERR_OK},
        {'r', "/a", ERR_SYNCLIST_NOENT}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // AddSyncList loads whatever rows the tree has, so the favourites of the previous case must be
    // deleted first. In the first round there is neither a list nor a row, and the call must still
    // succeed.
    ASSERT_EQ(SyncList::DelSyncList(1), ERR_OK);
    ASSERT_EQ(SyncList::AddSyncList(1, SYNC_LIST_WHITE), ERR_OK);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::string(1, s.op) + s.path);
      EXPECT_EQ(s.op == 'i' ? SyncList::Insert(1, s.path) : SyncList::Remove(1, s.path), s.result);
    }
    Paths rows = Rows(1);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.rows);
    // A list built again from the rows answers as the one that made them.
    std::vector<std::pair<std::string, int>> before;
    for (const char* probe : {"/", "/a", "/a/b", "/ab", "/abc", "/a_c", "/axc", "/b/c"}) {
      before.emplace_back(probe, SyncList::GetSyncListPathType(1, probe));
    }
    // Replaces the trie that the steps changed one by one with a trie read from the table. A
    // favourite dropped from one side but not the other would change the type of a probe.
    ASSERT_EQ(SyncList::AddSyncList(1, SYNC_LIST_WHITE), ERR_OK);
    for (const auto& [probe, type] : before) {
      SCOPED_TRACE(probe);
      EXPECT_EQ(SyncList::GetSyncListPathType(1, probe.c_str()), type);
    }
  }
}

TEST_F(SyncListTest, ListGivesTheFavouritesWithoutTheirTrailingSlash) {
  ASSERT_EQ(SyncList::AddSyncList(1, SYNC_LIST_WHITE), ERR_OK);
  ASSERT_EQ(SyncList::Insert(1, "/a/b"), ERR_OK);
  // The outer favourite swallows "/a/b", so the list below has one entry and not two.
  ASSERT_EQ(SyncList::Insert(1, "/a"), ERR_OK);
  EXPECT_EQ(List(1), Paths{"/a"});
  ASSERT_EQ(SyncList::Insert(1, "/"), ERR_OK);
  EXPECT_EQ(List(1), Paths{"/"});
  for (const char* path : {"/", "/x", "/x/y"}) EXPECT_TRUE(SyncList::NeedSync(1, path)) << path;
}

TEST_F(SyncListTest, TreesWithoutAListAndNullLists) {
  EXPECT_EQ(SyncList::Insert(7, "/a"), ERR_TREE_NOENT);
  EXPECT_EQ(SyncList::Remove(7, "/a"), ERR_TREE_NOENT);
  EXPECT_EQ(SyncList::GetSyncListPathType(7, "/a"), TRIE_MISS);
  EXPECT_FALSE(SyncList::NeedSync(7, "/a"));

  ASSERT_EQ(SyncList::AddSyncList(8, SYNC_LIST_NULL), ERR_OK);
  // A null list accepts writes without storing them, so even removing a path that was never
  // inserted succeeds.
  EXPECT_EQ(SyncList::Insert(8, "/a"), ERR_OK);
  EXPECT_EQ(SyncList::Remove(8, "/b"), ERR_OK);
  EXPECT_TRUE(Rows(8).empty());
  EXPECT_EQ(List(8), Paths{"stale"});  // left as it was
  EXPECT_EQ(SyncList::GetSyncListPathType(8, "/a"), 0);
  EXPECT_TRUE(SyncList::NeedSync(8, "/anything"));
}

TEST_F(SyncListTest, RemovalDropsRowsAndListOfOneTreeOnlyAndClearKeepsRows) {
  ASSERT_EQ(SyncList::AddSyncList(1, SYNC_LIST_WHITE), ERR_OK);
  ASSERT_EQ(SyncList::AddSyncList(2, SYNC_LIST_WHITE), ERR_OK);
  ASSERT_EQ(SyncList::Insert(1, "/a"), ERR_OK);
  ASSERT_EQ(SyncList::Insert(2, "/b"), ERR_OK);

  ASSERT_EQ(SyncList::DelSyncList(1), ERR_OK);
  EXPECT_TRUE(Rows(1).empty());
  // Shows that the list itself is gone and not merely emptied: an empty white list would accept
  // "/a".
  EXPECT_EQ(SyncList::Insert(1, "/a"), ERR_TREE_NOENT);
  EXPECT_EQ(Rows(2), Paths{"/b/"});

  SyncList::Clear();
  // Without a list the tree needs nothing, although its row is still stored. AddSyncList below
  // brings the favourite back from that row.
  EXPECT_FALSE(SyncList::NeedSync(2, "/b"));
  EXPECT_EQ(Rows(2), Paths{"/b/"});
  ASSERT_EQ(SyncList::AddSyncList(2, SYNC_LIST_WHITE), ERR_OK);
  EXPECT_TRUE(SyncList::NeedSync(2, "/b/c"));
}

// What the tree model puts into main-database batches when a local tree goes: the guard runs
// with the main database's mutex held and drops the tree's list.
class DropListCondition : public OperationCondition {
 public:
  explicit DropListCondition(int tree_id) : tree_id_(tree_id) {}
  bool Evaluate(ContentOperation*) override {
    // Allowed with the database mutex held because DelSyncList takes only the inner map lock.
    // Taking sync_list_mutex here would reverse the order used by the favourite writers, which
    // hold it while they wait for the database.
    EXPECT_EQ(SyncList::DelSyncList(tree_id_), ERR_OK);
    return true;
  }

 private:
  int tree_id_;
};

// Reads the main database while the provider's observer lock is held, as the tree watcher does.
class ReadingObserver : public ContentObserver {
 public:
  void* OnQueryChange() override { return nullptr; }
  void OnHandleChange(void*) override {
    const char* columns[] = {TableTree::COLUMN_ID};
    auto cursor = GetContentResolver()->Query(TableTree::URI, columns, 1, nullptr);
    while (cursor->MoveToNext()) {
    }
    ++seen;
  }
  // Atomic because the changes it counts come from two threads and the test thread reads it at the
  // end.
  std::atomic<int> seen{0};
};

// Favourite writes hold the favourites' lock across main-database statements; batch guards reach
// the lists with the main database's mutex held; readers ask the lists while holding a cursor; an
// observer of the Tree table reads the database under the observer lock. Any lock-order cycle
// among them hangs this test, which then fails after the bound.
TEST_F(SyncListTest, FavouriteWritesBatchGuardsReadersAndObserversDoNotDeadlock) {
  // As a compile-time constant it can be read inside the lambdas without being captured, which
  // keeps them convertible to plain function pointers.
  constexpr int kRounds = 60;
  ASSERT_EQ(SyncList::AddSyncList(1, SYNC_LIST_WHITE), ERR_OK);
  // Row 2 must exist before the threads start: the batches and the updates each expect to change
  // exactly one row.
  ContentValues tree;
  tree.Put(TableTree::COLUMN_ID, int32_t{2});
  tree.Put(TableTree::COLUMN_UUID, "00000000-0000-4000-8000-000000000002");
  tree.Put(TableTree::COLUMN_SYNC_ID, int32_t{1});
  tree.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  tree.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
  ASSERT_EQ(GetContentResolver()->Insert(TableTree::URI, tree, OP_ON_CONFLICT_NONE), 2);

  // Each round removes what it inserted, so no insert is refused as covered and tree 1 ends
  // without rows.
  auto writer = [] {
    for (int i = 0; i < kRounds; ++i) {
      std::string path = "/w/" + std::to_string(i);
      EXPECT_EQ(SyncList::Insert(1, path.c_str()), ERR_OK);
      EXPECT_EQ(SyncList::Remove(1, path.c_str()), ERR_OK);
    }
  };
  // Each round depends on the guard of the one before. Had the row "/f/" survived, AddSyncList
  // would load it again and Insert would return ERR_SYNCLIST_EXIST.
  auto remover = [] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(SyncList::AddSyncList(2, SYNC_LIST_WHITE), ERR_OK);
      EXPECT_EQ(SyncList::Insert(2, "/f"), ERR_OK);
      OperationList batch;
      UpdateOperation* step = batch.NewUpdate(TableTree::URI, "%s = %d", TableTree::COLUMN_ID, 2);
      step->GetContentValues()->Put(TableTree::COLUMN_LAST_FIND, static_cast<int64_t>(i));
      step->SetCondition(new DropListCondition(2), true);
      EXPECT_EQ(GetContentResolver()->ApplyBatch(ContentProvider::AUTHORITY, batch), 1);
    }
  };
  auto reader = [] {
    for (int i = 0; i < kRounds * 4; ++i) {
      const char* columns[] = {TableTree::COLUMN_ID};
      // The cursor stays open while the lists are asked, which is the overlap under test. The
      // answers are ignored because other threads change the lists at the same time.
      auto cursor = GetContentResolver()->Query(TableTree::URI, columns, 1, nullptr);
      (void)cursor->MoveToNext();
      (void)SyncList::NeedSync(1, "/w/1");
      (void)SyncList::GetSyncListPathType(2, "/x");
    }
  };
  auto tree_writer = [] {
    for (int i = 0; i < kRounds; ++i) {
      ContentValues root;
      root.Put(TableTree::COLUMN_ROOT, "/r" + std::to_string(i));
      EXPECT_EQ(
          GetContentResolver()->Update(TableTree::URI, root, "%s = %d", TableTree::COLUMN_ID, 2),
          1);
    }
  };
  ReadingObserver observer;
  // Registered after row 2 was inserted, so the count covers changes made by the threads.
  ASSERT_TRUE(GetContentResolver()->RegisterContentObserver(TableTree::URI, false, &observer));

  std::vector<std::future<void>> done;
  // The unary plus turns each lambda into a function pointer. The lambdas have distinct types, and
  // the braced list needs a single one.
  for (auto* body : {+writer, +remover, +reader, +tree_writer}) {
    std::promise<void> finished;
    done.push_back(finished.get_future());
    // Detached so that a stuck thread cannot block the test in a join; the promise, moved into the
    // thread, reports the end instead.
    std::thread([body, finished = std::move(finished)]() mutable {
      body();
      finished.set_value();
    }).detach();
  }
  for (auto& f : done) {
    // The bound applies to each wait in turn, not to the four together.
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "favourite lists and the main database deadlocked";
      // _exit does not flush stdio buffers, so the failure message must be flushed first. Leaving
      // normally would destroy the observer and the fixture while stuck threads still use them.
      fflush(stdout);
      _exit(1);  // the stuck threads cannot be joined
    }
  }
  EXPECT_TRUE(GetContentResolver()->UnregisterContentObserver(TableTree::URI, &observer));
  // The remover's batches and the tree writer's updates change the Tree table kRounds times each:
  // 60 + 60 = 120 notifications at least.
  EXPECT_GE(observer.seen, 2 * kRounds);
  EXPECT_TRUE(Rows(1).empty());
  EXPECT_TRUE(Rows(2).empty());
}

}  // namespace
}  // namespace qv
