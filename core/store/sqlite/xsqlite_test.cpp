/*
 * Tests an XSQLite connection against a real database file in a temporary directory. The fixture
 * opens the file, creates table T and captures the log, so a test can check return values, stored
 * rows and messages together. Writes go through value lists or plain SQL, and the Names helpers
 * read the rows back through cursors. Later tests add pressure from outside: a shortage of
 * descriptors, and a second connection that holds the lock while a write runs on another thread.
 */
#include "core/store/sqlite/xsqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

class XSQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the database is opened, so that messages from opening it are captured too.
    LogInitialize(&logger_);
    ASSERT_EQ(ERR_OK, db_.Initialize(dir_.Sub("t.db")));
    // The unique name is the constraint that tests break on purpose. AUTOINCREMENT keeps the ids
    // of removed rows from being handed out again, which the exact ids expected below rely on.
    ASSERT_EQ(ERR_OK, db_.ExecSQL("CREATE TABLE T(id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                  "name TEXT UNIQUE NOT NULL, note TEXT, data BLOB);"));
  }
  // Detaches logger_ before the fixture destroys it.
  void TearDown() override { LogInitialize(nullptr); }

  int32_t InsertName(const std::string& name, OpOnConflict form = OP_ON_CONFLICT_NONE) {
    ContentValues v;
    v.Put("name", name);
    return db_.Insert("T", v, form);
  }

  // Takes the condition as SQL text and asks for no order; the overload below binds its arguments
  // and sorts by name.
  std::vector<std::string> Names(const char* where = nullptr) {
    const char* columns[] = {"name"};
    std::vector<std::string> out;
    std::unique_ptr<ICursor2> cursor = db_.Query("T", columns, 1, where);
    while (cursor->MoveToNext()) out.emplace_back(cursor->GetString(0));
    return out;
  }

  std::vector<std::string> Names(const Selection& selection) {
    const char* columns[] = {"name"};
    std::vector<std::string> out;
    std::unique_ptr<ICursor2> cursor = db_.sQuery("T", columns, 1, &selection, "name");
    while (cursor->MoveToNext()) out.emplace_back(cursor->GetString(0));
    return out;
  }

  // Declared before db_, so the directory outlives the connection to the file in it: members are
  // destroyed in reverse order.
  test::TempDir dir_;
  test::LogCapture logger_;
  XSQLite db_;
};

TEST_F(XSQLiteTest, InsertFormsReportRowIdsAndInsertExTellsOutcomesApart) {
  ASSERT_EQ(1, InsertName("a"));
  ASSERT_EQ(2, InsertName("b"));

  // A plain insert that breaks UNIQUE fails with a warning; REPLACE takes the row's place.
  EXPECT_EQ(-1, InsertName("a"));
  EXPECT_TRUE(logger_.Has(
      LOG_WARNING, "abort insert due to constraint: SQL: INSERT INTO T (name) VALUES (@name);"));
  // The old row 1 is removed and the new one gets 3, since 1 and 2 are used and the failed insert
  // took no id.
  EXPECT_EQ(3, InsertName("a", OP_ON_CONFLICT_REPLACE));

  // An ignored insert reports the connection's previous row id, indistinguishable from a new row;
  // InsertEx says what happened.
  EXPECT_EQ(3, InsertName("b", OP_ON_CONFLICT_IGNORE));
  ContentValues dup;
  dup.Put("name", std::string("b"));
  InsertResult ignored = db_.InsertEx("T", dup, OP_ON_CONFLICT_IGNORE);
  EXPECT_TRUE(ignored.ok);
  EXPECT_EQ(0, ignored.changes);
  EXPECT_EQ(-1, ignored.row_id);

  // An explicit id of -1 returns -1 from Insert although the row went in.
  ContentValues explicit_id;
  explicit_id.Put("id", static_cast<int32_t>(-1));
  explicit_id.Put("name", std::string("placeholder"));
  InsertResult placeholder = db_.InsertEx("T", explicit_id, OP_ON_CONFLICT_NONE);
  EXPECT_TRUE(placeholder.ok);
  EXPECT_EQ(1, placeholder.changes);
  EXPECT_EQ(-1, placeholder.row_id);
  EXPECT_EQ((std::vector<std::string>{"placeholder"}), Names("id = -1"));

  // The same id and name collide this time. Changes is 0 as for the ignored insert, so ok is what
  // tells a failure from a skipped row.
  InsertResult failed = db_.InsertEx("T", explicit_id, OP_ON_CONFLICT_NONE);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(0, failed.changes);
}

TEST_F(XSQLiteTest, UpdateAndDeleteCountRowsAndFailWithMinusOne) {
  for (const char* name : {"a", "b", "c"}) ASSERT_GT(InsertName(name), 0);
  ContentValues note;
  note.Put("note", std::string("n"));
  ContentValues empty;

  EXPECT_EQ(3, db_.Update("T", note, nullptr));
  // No matching row is a success with count 0, distinct from the -1 of a statement that fails.
  EXPECT_EQ(0, db_.Update("T", note, "id = 99"));
  // An empty value list is malformed SQL.
  EXPECT_EQ(-1, db_.Update("T", empty, "id = 1"));
  EXPECT_TRUE(logger_.Has(LOG_ERROR,
                          "sqlite3_prepare_v2() error : near \"WHERE\": syntax error; SQL : "
                          "UPDATE T SET  WHERE id = 1;"));
  EXPECT_EQ(-1, db_.Update("Missing", note, nullptr));

  // One selection serves three statements, so running a statement must leave its bound argument in
  // place.
  Selection by_name("name = ?");
  by_name.Put("b");
  EXPECT_EQ(1, db_.sUpdate("T", note, by_name));
  EXPECT_EQ(1, db_.sDelete("T", by_name));
  EXPECT_EQ(0, db_.sDelete("T", by_name));
  EXPECT_EQ(1, db_.Delete("T", "name = 'a'"));
  EXPECT_EQ(-1, db_.Delete("Missing", nullptr));
  EXPECT_TRUE(logger_.Has(LOG_ERROR,
                          "sqlite3_prepare_v2() eror : no such table: Missing; SQL : "
                          "DELETE FROM Missing;"));
  // Rows "b" and "a" are gone by now, so a delete without a condition finds just "c".
  EXPECT_EQ(1, db_.Delete("T", nullptr));
}

TEST_F(XSQLiteTest, QueryOfMissingTableIsEmptyAndNullTextReadsEmpty) {
  const char* columns[] = {"x"};
  std::unique_ptr<ICursor2> missing = db_.Query("Missing", columns, 1, nullptr);
  // A failed prepare still yields a cursor, already past its end, so a loop such as the one in
  // Names needs no null check.
  EXPECT_TRUE(missing->IsAfterLast());
  EXPECT_FALSE(missing->MoveToNext());
  EXPECT_TRUE(logger_.Has(LOG_ERROR,
                          "sqlite3_prepare_v2() error : no such table: Missing; SQL : "
                          "SELECT x FROM Missing "));

  // InsertName sets the name alone, which leaves note and data NULL.
  ASSERT_GT(InsertName("a"), 0);
  const char* note[] = {"note", "data"};
  std::unique_ptr<ICursor2> cursor = db_.Query("T", note, 2, nullptr);
  ASSERT_TRUE(cursor->MoveToNext());
  ASSERT_NE(nullptr, cursor->GetString(0));
  EXPECT_STREQ("", cursor->GetString(0));
  EXPECT_EQ(0, cursor->GetBlobSize(1));
}

TEST_F(XSQLiteTest, ValuesAndArgumentsAreBoundNotSpliced) {
  const std::string hostile = "x'); DROP TABLE T; --";
  ASSERT_GT(InsertName(hostile), 0);
  ASSERT_GT(InsertName("y"), 0);
  ContentValues blob;
  // The leading zero byte would cut the value to nothing if its length came from a terminator, so
  // the size has to travel with the bytes.
  const char bytes[] = {'\0', '\'', '"', ';'};
  blob.Put("data", bytes, static_cast<int32_t>(sizeof(bytes)));
  Selection by_name("name = ?");
  by_name.Put(hostile);
  ASSERT_EQ(1, db_.sUpdate("T", blob, by_name));

  EXPECT_EQ((std::vector<std::string>{hostile}), Names(by_name));
  Selection quote("name = ?");
  // Spliced between quotes this would read name = 'y' OR '1'='1' and match both rows; bound, it is
  // one odd name that no row has.
  quote.Put("y' OR '1'='1");
  EXPECT_TRUE(Names(quote).empty());

  const char* columns[] = {"data"};
  std::unique_ptr<ICursor2> cursor = db_.sQuery("T", columns, 1, &by_name, nullptr);
  ASSERT_TRUE(cursor->MoveToNext());
  ASSERT_EQ(static_cast<int32_t>(sizeof(bytes)), cursor->GetBlobSize(0));
  EXPECT_EQ(0, memcmp(bytes, cursor->GetBlobBase(0), sizeof(bytes)));
}

TEST_F(XSQLiteTest, ValuesAndSelectionsOwnCopiesOfTemporaries) {
  // Built from strings that are gone before the statement runs; ASan would see a borrowed pointer.
  auto make_values = [] {
    ContentValues v;
    std::string name = "temporary-name-long-enough-to-live-on-the-heap";
    v.Put("name", name);
    std::string note = "a note";
    // This overload gets a bare pointer, which dangles as soon as the lambda returns unless the
    // text was copied.
    v.Put("note", note.c_str());
    return v;
  };
  auto make_selection = [] {
    Selection s("name = ?");
    std::string name = "temporary-name-long-enough-to-live-on-the-heap";
    s.Put(name);
    return s;
  };
  ContentValues values = make_values();
  ASSERT_GT(db_.Insert("T", values, OP_ON_CONFLICT_NONE), 0);
  Selection selection = make_selection();
  EXPECT_EQ((std::vector<std::string>{"temporary-name-long-enough-to-live-on-the-heap"}),
            Names(selection));
}

// Room reserved for the copies is used as far as it goes; copies beyond it still get room of
// their own, and each keeps its bytes (ASan would see an overrun of the reserved block).
TEST(ContentValuesTest, ReservedCopiesHoldWhatFitsAndMoreBeyond) {
  // Counting terminators, the texts need 9, 1 and 301 bytes and the blob 5, 316 in all. So 1 is
  // too small for the first text, 9 fits it exactly, 10 fits the empty one as well, 64 falls short
  // at the long one and 5000 holds everything.
  for (size_t reserved : {size_t{1}, size_t{9}, size_t{10}, size_t{64}, size_t{5000}}) {
    SCOPED_TRACE(reserved);
    ContentValues v;
    v.Reserve(4, reserved);
    const std::string texts[] = {"12345678", "", std::string(300, 'x')};
    for (const std::string& t : texts) v.Put("t", t);
    const char blob[] = {1, 2, 3, 0, 4};
    v.Put("b", static_cast<const void*>(blob), 5);
    ASSERT_EQ(v.GetCount(), 4);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::string(v.GetString(i)), texts[i]);
    ASSERT_EQ(v.GetBlobSize(3), 5);
    EXPECT_EQ(memcmp(v.GetBlobBase(3), blob, 5), 0);
  }
}

TEST_F(XSQLiteTest, PrefixConditionIsLiteralAndCaseSensitive) {
  // The names are near misses: "_" and "%" would act as wildcards in LIKE, and "0" is the byte
  // right after "/", so "/a_b0" is where a range for "/a_b/" must stop. A final \xff cannot be
  // raised by one to form such an upper bound.
  for (const char* name : {"/a_b", "/a_b/x", "/a_b/y/z", "/axb/x", "/a%b/x", "/A_B/x", "/a_bc",
                           "/a_b0", "/a_\xff", "/a_\xff/x", "/b"}) {
    ASSERT_GT(InsertName(name), 0) << name;
  }
  struct Case {
    const char* prefix;
    std::vector<std::string> expected;
  };
  // Expected names stand in byte order, because Names sorts by name: "/" comes before "0", and "0"
  // before "c".
  const Case cases[] = {
      {"/a_b/", {"/a_b/x", "/a_b/y/z"}},
      {"/a%b/", {"/a%b/x"}},
      {"/A_B/", {"/A_B/x"}},
      {"/a_b", {"/a_b", "/a_b/x", "/a_b/y/z", "/a_b0", "/a_bc"}},
      {"/a_\xff", {"/a_\xff", "/a_\xff/x"}},
      {"/c", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Selection selection("%s", Selection::PrefixCondition("name").c_str());
    selection.PutPrefix(c.prefix);
    EXPECT_EQ(c.expected, Names(selection));
  }
  // The empty prefix matches all 11 names inserted above.
  Selection everything("%s", Selection::PrefixCondition("name").c_str());
  everything.PutPrefix("");
  EXPECT_EQ(11u, Names(everything).size());
}

TEST_F(XSQLiteTest, ExecSQLsIsAllOrNothing) {
  const char* good[] = {"INSERT INTO T (name) VALUES ('a');", "INSERT INTO T (name) VALUES ('b');"};
  EXPECT_EQ(ERR_OK, db_.ExecSQLs(good, 2));
  // With a count of 0 nothing runs; running the list again would break UNIQUE on "a".
  EXPECT_EQ(ERR_OK, db_.ExecSQLs(good, 0));

  struct Case {
    const char* name;
    const char* failing;
  };
  const Case cases[] = {
      {"statement yielding a row", "SELECT name FROM T;"},
      {"constraint", "INSERT INTO T (name) VALUES ('a');"},
      {"syntax", "INSERT INTO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing statement sits between two valid ones, so neither the "c" before it nor the "d"
    // after it may remain. Every case inserts "c" anew, which also needs the previous round to be
    // rolled back.
    const char* list[] = {"INSERT INTO T (name) VALUES ('c');", c.failing,
                          "INSERT INTO T (name) VALUES ('d');"};
    EXPECT_EQ(ERR_SQLITE, db_.ExecSQLs(list, 3));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Names());
  }
}

TEST_F(XSQLiteTest, NestedTransactionRollsBackOnlyItsOwnWork) {
  {
    XSQLiteTransation outer(&db_);
    ASSERT_GT(InsertName("outer"), 0);
    const char* failing[] = {"INSERT INTO T (name) VALUES ('inner');", "INSERT INTO"};
    EXPECT_EQ(ERR_SQLITE, db_.ExecSQLs(failing, 2));
    // The inner end must not have committed the outer work early.
    EXPECT_FALSE(sqlite3_get_autocommit(db_.handle()));
    // Makes the end of the scope roll back, taking "outer" with it.
    outer.MarkFailed();
  }
  EXPECT_TRUE(Names().empty());
  {
    XSQLiteTransation outer(&db_);
    const char* ok[] = {"INSERT INTO T (name) VALUES ('inner');"};
    EXPECT_EQ(ERR_OK, db_.ExecSQLs(ok, 1));
    EXPECT_EQ(ERR_OK, outer.Finish());
  }
  EXPECT_EQ((std::vector<std::string>{"inner"}), Names());
}

// A write whose journal finds no descriptor free waits for one, as for a lock, instead of
// failing.
TEST_F(XSQLiteTest, AWriteThatFindsNoDescriptorWaitsForOne) {
  ASSERT_EQ(1, InsertName("a"));
  // The logger is called once before: the sanitizer's first check of a call needs a descriptor.
  QV_LOG_W("Descriptors run out now");
  int32_t id = -1;
  {
    test::DescriptorShortage shortage(std::chrono::milliseconds(300));
    // Without a real shortage the insert would succeed at once and prove nothing about waiting.
    ASSERT_TRUE(shortage.ran_out());
    id = InsertName("b");
  }
  EXPECT_EQ(2, id);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Names());
}

// A second connection to the same file (another process, or a provider removed while one of its
// cursors lingers) holds the write lock.
class BusyTest : public XSQLiteTest {
 protected:
  void SetUp() override {
    // The base set-up comes first: it creates the table, which the exclusive lock taken below
    // would block.
    XSQLiteTest::SetUp();
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dir_.Sub("t.db").c_str(), &other_));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other_, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
  }
  void TearDown() override {
    // Closing ends a transaction still open, as in the abort test, which does not commit.
    sqlite3_close(other_);
    // The flag is shared beyond this fixture, so left raised it would reach the tests that follow.
    ResetAbortFlag();
    XSQLiteTest::TearDown();
  }
  sqlite3* other_ = nullptr;
};

TEST_F(BusyTest, WriterWaitsForTheLockToBeReleased) {
  auto writer = std::async(std::launch::async, [this] { return InsertName("a"); });
  // A timeout here means the insert is still waiting, having neither failed nor gone through the
  // lock.
  EXPECT_EQ(std::future_status::timeout, writer.wait_for(std::chrono::milliseconds(200)));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other_, "COMMIT;", nullptr, nullptr, nullptr));
  ASSERT_EQ(std::future_status::ready, writer.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(1, writer.get());
}

TEST_F(BusyTest, AbortEndsTheWaitWithAFailure) {
  auto writer = std::async(std::launch::async, [this] { return InsertName("a"); });
  // Raised while the wait is most likely under way; raised before it, the outcome is the same,
  // so the pause races with nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Abort();
  ASSERT_EQ(std::future_status::ready, writer.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(-1, writer.get());
  ResetAbortFlag();
  // Here the flag is up before the statement starts and other_ still holds the lock, so the wait
  // has to end from its first check on.
  EXPECT_EQ(ERR_SQLITE, [this] {
    Abort();
    return db_.ExecSQL("INSERT INTO T (name) VALUES ('b');");
  }());
}

}  // namespace
}  // namespace qv
