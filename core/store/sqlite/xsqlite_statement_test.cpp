#include "core/store/sqlite/xsqlite_statement.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"
#include "core/store/sqlite/xsqlite.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogInitialize(&logger_);
    path_ = dir_.Sub("t.db");
    ASSERT_EQ(ERR_OK, db_.Initialize(path_));
    ASSERT_EQ(ERR_OK, db_.ExecSQL("CREATE TABLE T(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT "
                                  "NULL, note TEXT);"));
    for (const char* name : {"a", "b", "c"}) ASSERT_GT(Insert(name, "n"), 0);
  }
  void TearDown() override { LogInitialize(nullptr); }

  int32_t Insert(const std::string& name, const std::string& note) {
    ContentValues v;
    v.Put("name", name);
    v.Put("note", note);
    return db_.Insert("T", v, OP_ON_CONFLICT_NONE);
  }

  // Every row of the query "column FROM T WHERE name >= ?", in name order.
  std::vector<std::string> Read(const char* column, const std::string& from) {
    Selection selection("name >= ?");
    selection.Put(from);
    std::vector<std::string> out;
    std::unique_ptr<ICursor2> cursor = db_.sQuery("T", &column, 1, &selection, "name");
    while (cursor->MoveToNext()) out.emplace_back(cursor->GetString(0));
    return out;
  }

  // Descriptors of this process open on the database file.
  int OpenDescriptors() const {
    char real[PATH_MAX];
    if (realpath(path_.c_str(), real) == nullptr) return -1;
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (dirent* entry = readdir(fds)) {
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      char target[PATH_MAX];
      ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::string(target) == real) ++count;
    }
    closedir(fds);
    return count;
  }

  test::TempDir dir_;
  test::LogCapture logger_;
  std::string path_;
  XSQLite db_;
};

TEST_F(StatementCacheTest, KeptStatementReadsAndWritesWithItsNewValues) {
  StatementCache::Stats before = db_.statement_stats();
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Read("name", "a"));
  EXPECT_EQ((std::vector<std::string>{"c"}), Read("name", "c"));
  // A cursor left after its first row gives its statement back; the next use starts over.
  {
    Selection selection("name >= ?");
    selection.Put(std::string("a"));
    const char* column = "name";
    std::unique_ptr<ICursor2> cursor = db_.sQuery("T", &column, 1, &selection, "name");
    ASSERT_TRUE(cursor->MoveToNext());
  }
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), Read("name", "b"));
  // Two cursors of one text at once each get a statement of their own.
  {
    Selection first("name >= ?");
    first.Put(std::string("a"));
    Selection second("name >= ?");
    second.Put(std::string("c"));
    const char* column = "name";
    std::unique_ptr<ICursor2> outer = db_.sQuery("T", &column, 1, &first, "name");
    ASSERT_TRUE(outer->MoveToNext());
    EXPECT_EQ((std::vector<std::string>{"c"}), Read("name", "c"));
    std::unique_ptr<ICursor2> inner = db_.sQuery("T", &column, 1, &second, "name");
    ASSERT_TRUE(inner->MoveToNext());
    EXPECT_STREQ("c", inner->GetString(0));
    EXPECT_FALSE(inner->MoveToNext());
    EXPECT_STREQ("a", outer->GetString(0));
    ASSERT_TRUE(outer->MoveToNext());
    EXPECT_STREQ("b", outer->GetString(0));
  }
  // Rows of one shape share one insert statement, each with its own values.
  for (const char* name : {"d", "e"}) ASSERT_GT(Insert(name, std::string("note-") + name), 0);
  EXPECT_EQ((std::vector<std::string>{"note-d", "note-e"}), Read("note", "d"));

  StatementCache::Stats after = db_.statement_stats();
  // The query, the two statements of its text made while it was lent out, and the note query;
  // everything else was reused.
  EXPECT_EQ(before.prepares + 4, after.prepares);
  EXPECT_GE(after.reuses, before.reuses + 6);
}

TEST_F(StatementCacheTest, FailedStepDoesNotSpoilTheNextUse) {
  // A constraint failure of a write.
  EXPECT_EQ(-1, Insert("a", "again"));
  const uint64_t prepares = db_.statement_stats().prepares;
  EXPECT_EQ(4, Insert("d", "n"));
  EXPECT_EQ(prepares, db_.statement_stats().prepares);

  // A failure in the middle of a query's rows (an integer overflow while stepping).
  const char* column = "name";
  auto read = [&](int64_t value) {
    Selection selection("abs(?) > 0");
    selection.Put(value);
    std::vector<std::string> out;
    std::unique_ptr<ICursor2> cursor = db_.sQuery("T", &column, 1, &selection, "name");
    while (cursor->MoveToNext()) out.emplace_back(cursor->GetString(0));
    return out;
  };
  EXPECT_TRUE(read(INT64_MIN).empty());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), read(1));

  EXPECT_EQ(-1, Insert("b", "again"));
  EXPECT_EQ(5, Insert("e", "n"));
}

TEST_F(StatementCacheTest, KeptStatementsFollowSchemaChanges) {
  ASSERT_EQ((std::vector<std::string>{"a", "b", "c"}), Read("name", "a"));

  // Another connection rebuilds the table with its columns in another order.
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path_.c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other,
                                    "DROP TABLE T; CREATE TABLE T(note TEXT, name TEXT UNIQUE, "
                                    "id INTEGER PRIMARY KEY); INSERT INTO T VALUES ('x', 'y', 1);",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(other);
  EXPECT_EQ((std::vector<std::string>{"y"}), Read("name", "a"));

  // The table gone: the kept statement fails like any query of a missing table, then serves
  // again once the table is back.
  ASSERT_EQ(ERR_OK, db_.ExecSQL("DROP TABLE T;"));
  EXPECT_TRUE(Read("name", "a").empty());
  EXPECT_EQ(-1, Insert("z", "n"));
  ASSERT_EQ(ERR_OK, db_.ExecSQL("CREATE TABLE T(name TEXT UNIQUE, note TEXT);"));
  ASSERT_GT(Insert("z", "n"), 0);
  EXPECT_EQ((std::vector<std::string>{"z"}), Read("name", "a"));
}

TEST_F(StatementCacheTest, CacheIsBoundedAndCloseFinalisesEverything) {
  for (int i = 0; i < static_cast<int>(StatementCache::kDefaultCapacity) * 2; ++i) {
    Selection selection("name >= ?");
    selection.Put(std::string("a"));
    std::string column = "name || '" + std::to_string(i) + "'";
    const char* columns[] = {column.c_str()};
    std::unique_ptr<ICursor2> cursor = db_.sQuery("T", columns, 1, &selection, nullptr);
    ASSERT_TRUE(cursor->MoveToNext());
  }
  EXPECT_EQ(StatementCache::kDefaultCapacity, db_.statement_stats().kept);
  // The most recent texts stay.
  const uint64_t prepares = db_.statement_stats().prepares;
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Read("name", "a"));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Read("name", "a"));
  EXPECT_EQ(prepares + 1, db_.statement_stats().prepares);

  // A cursor still open when the connection closes keeps the file until it goes.
  std::unique_ptr<ICursor2> open_cursor;
  {
    Selection selection("name >= ?");
    selection.Put(std::string("a"));
    const char* column = "name";
    open_cursor = db_.sQuery("T", &column, 1, &selection, "name");
    ASSERT_TRUE(open_cursor->MoveToNext());
  }
  EXPECT_EQ(1, OpenDescriptors());
  db_.CleanUp(false);
  EXPECT_EQ(0u, db_.statement_stats().kept);
  EXPECT_EQ(1, OpenDescriptors());
  open_cursor.reset();
  // Every statement finalised: the connection is really closed.
  EXPECT_EQ(0, OpenDescriptors());

  // Opened again, the connection starts with an empty cache that works.
  ASSERT_EQ(ERR_OK, db_.Initialize(path_));
  EXPECT_EQ(0u, db_.statement_stats().kept);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Read("name", "a"));
}

TEST_F(StatementCacheTest, QueryEachLooksUpEveryKeyLiterally) {
  ASSERT_GT(Insert("' OR 1=1 --", "quoted"), 0);
  const std::vector<std::string> keys = {"c", "missing", "a", "' OR 1=1 --", "c"};
  const char* columns[] = {"name", "note"};
  std::vector<std::pair<size_t, std::string>> seen;
  auto visit = [&seen](size_t index, ICursor2* cursor) {
    seen.emplace_back(index, std::string(cursor->GetString(0)) + "/" + cursor->GetString(1));
  };
  ASSERT_TRUE(db_.QueryEach("T", columns, 2, "name", keys, visit));
  const std::vector<std::pair<size_t, std::string>> expected = {
      {0, "c/n"}, {2, "a/n"}, {3, "' OR 1=1 --/quoted"}, {4, "c/n"}};
  EXPECT_EQ(expected, seen);

  // Inside a transaction of the caller, the lookups see its uncommitted rows and leave it open.
  {
    XSQLiteTransation transaction(&db_);
    ASSERT_GT(Insert("missing", "new"), 0);
    seen.clear();
    ASSERT_TRUE(db_.QueryEach("T", columns, 2, "name", {"missing"}, visit));
    EXPECT_EQ((std::vector<std::pair<size_t, std::string>>{{0, "missing/new"}}), seen);
    EXPECT_FALSE(sqlite3_get_autocommit(db_.handle()));
  }
  // Ended without Finish: rolled back.
  seen.clear();
  ASSERT_TRUE(db_.QueryEach("T", columns, 2, "name", {"missing"}, visit));
  EXPECT_TRUE(seen.empty());

  EXPECT_FALSE(db_.QueryEach("Missing", columns, 2, "name", keys, visit));
  EXPECT_TRUE(sqlite3_get_autocommit(db_.handle()));
}

}  // namespace
}  // namespace qv
