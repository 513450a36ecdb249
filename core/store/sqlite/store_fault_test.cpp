#include "core/store/sqlite/store_fault.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/xsqlite.h"
#include "tests/support/file_access_scope.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

constexpr int kRows = 200;

// A database in a folder of its own, whose file system a case then breaks for real: filled, made
// unwritable, or taken away.
class StoreFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_unique<test::LogCapture>();
    LogInitialize(logger_.get());
  }
  void TearDown() override {
    db_.CleanUp(false);
    scope_.reset();
    chmod(folder_.c_str(), 0755);
    disk_.reset();
    LogInitialize(nullptr);
  }

  // Mounts a small disk over the folder when asked; false when that cannot be done here.
  bool Open(bool small_disk) {
    if (small_disk) {
      disk_ = std::make_unique<test::SmallDisk>(folder_, 1);
      if (!disk_->ok()) return false;
    } else {
      std::filesystem::create_directories(folder_);
    }
    EXPECT_EQ(ERR_OK, db_.Initialize(folder_ + "/t.db"));
    EXPECT_EQ(ERR_OK, db_.ExecSQL("CREATE TABLE T(id INTEGER PRIMARY KEY, data BLOB);"));
    return true;
  }

  InsertResult InsertRow(int32_t size = 4096) {
    ContentValues v;
    v.Put("data", std::string(static_cast<size_t>(size), 'x').data(), size);
    return db_.InsertEx("T", v, OP_ON_CONFLICT_NONE);
  }

  int64_t RowCount() {
    const char* columns[] = {"count(*)"};
    std::unique_ptr<ICursor2> cursor = db_.Query("T", columns, 1, nullptr);
    return cursor->MoveToNext() ? cursor->GetInt64(0) : -1;
  }

  test::TempDir dir_;
  std::string folder_ = dir_.Sub("data");
  std::unique_ptr<test::LogCapture> logger_;
  std::unique_ptr<test::SmallDisk> disk_;
  std::unique_ptr<test::PermissionChecksScope> scope_;
  XSQLite db_;
};

struct FaultCase {
  const char* name;
  bool small_disk;
  StoreFault fault;
  // Breaks the file system under the database; false when that cannot be done here.
  std::function<bool()> make;
  // Mends it again; null when the fault cannot end (the file is gone).
  std::function<void()> mend;
};

// Every row written while the file system is broken fails; the log says once what is wrong and
// why, with no line per row, and once when writing works again.
TEST_F(StoreFaultTest, AFaultOfTheFileIsLoggedWhenItStartsAndEndsNotPerRow) {
  const FaultCase kCases[] = {
      {"full", true, STORE_FAULT_FULL, [&] { return disk_->Fill(folder_ + "/filler"); },
       [&] { unlink((folder_ + "/filler").c_str()); }},
      {"read-only", false, STORE_FAULT_READ_ONLY,
       [&] {
         // As root every folder is writable: the checks an ordinary user meets are put back.
         scope_ = std::make_unique<test::PermissionChecksScope>();
         return scope_->ok() && chmod(folder_.c_str(), 0555) == 0;
       },
       [&] {
         chmod(folder_.c_str(), 0755);
         scope_.reset();
       }},
      {"gone", false, STORE_FAULT_GONE, [&] { return std::filesystem::remove_all(folder_) > 0; },
       nullptr},
  };
  for (const FaultCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    folder_ = dir_.Sub(c.name);
    if (!Open(c.small_disk)) GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_TRUE(InsertRow().ok);
    ASSERT_TRUE(c.make()) << "cannot break the file system here";
    for (int i = 0; i < kRows; ++i) ASSERT_FALSE(InsertRow().ok) << "row " << i;

    const std::string why = StoreFaultText(c.fault);
    EXPECT_EQ(c.fault, db_.fault());
    EXPECT_EQ(1, logger_->Count("cannot be written (" + why + ")"));
    EXPECT_EQ(1, logger_->Count("INSERT INTO T"));
    EXPECT_EQ(0, logger_->Count("sqlite3_step() Error"));
    if (c.fault != STORE_FAULT_READ_ONLY) EXPECT_EQ(0, logger_->Count("readonly"));
    if (!c.mend) continue;

    c.mend();
    EXPECT_TRUE(InsertRow().ok);
    EXPECT_EQ(STORE_FAULT_NONE, db_.fault());
    EXPECT_EQ(1, logger_->Count("is written again (was " + why + "; " + std::to_string(kRows) +
                                " statements failed meanwhile)"));
    EXPECT_EQ(2, RowCount());
  }
}

// A nearly full disk: space comes back and goes again at once, over and over. That is one fault
// that lasts: one line when it starts and one when a write is first kept again, however often it
// comes and goes, while the file's fault reads true each moment.
TEST_F(StoreFaultTest, AFaultThatComesAndGoesIsOneFaultNotALinePerTurn) {
  constexpr int kTurns = 10;
  if (!Open(true)) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_TRUE(InsertRow().ok);
  const std::string filler = folder_ + "/filler";
  for (int turn = 0; turn < kTurns; ++turn) {
    SCOPED_TRACE(turn);
    ASSERT_TRUE(disk_->Fill(filler));
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(InsertRow().ok);
    EXPECT_EQ(STORE_FAULT_FULL, db_.fault());
    unlink(filler.c_str());
    EXPECT_TRUE(InsertRow().ok);
    EXPECT_EQ(STORE_FAULT_NONE, db_.fault());
  }
  EXPECT_EQ(1, logger_->Count("cannot be written (disk full)"));
  EXPECT_EQ(1, logger_->Count("is written again"));
  EXPECT_EQ(1 + kTurns, RowCount());
}

// A commit that the full disk refuses takes the transaction with it: nothing of it stays, and no
// rollback is tried on a transaction SQLite already ended.
TEST_F(StoreFaultTest, ACommitRefusedByAFullDiskIsNotRolledBackTwice) {
  if (!Open(true)) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_TRUE(InsertRow().ok);
  const std::string filler = folder_ + "/filler";
  {
    XSQLiteTransation transaction(&db_);
    ASSERT_EQ(ERR_OK, transaction.result());
    // New pages stay in the cache until the commit writes them.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(InsertRow().ok) << i;
    ASSERT_TRUE(disk_->Fill(filler));
    EXPECT_EQ(ERR_SQLITE, transaction.Finish());
  }
  EXPECT_EQ(0, logger_->Count("no transaction is active"));
  EXPECT_EQ(1, logger_->Count("cannot be written (disk full)"));
  EXPECT_EQ(STORE_FAULT_FULL, db_.fault());
  unlink(filler.c_str());
  EXPECT_EQ(1, RowCount());
}

// Random bytes over a page in the middle of the file: a read that meets the page marks the file
// damaged, once, and a later write does not clear the mark.
TEST_F(StoreFaultTest, ADamagedPageMetByAReadMarksTheFileForGood) {
  constexpr int kSmallRows = 600;
  ASSERT_TRUE(Open(false));
  {
    XSQLiteTransation transaction(&db_);
    // Rows small enough to live in the table's own pages, which SQLite checks as it reads them.
    for (int i = 0; i < kSmallRows; ++i) ASSERT_TRUE(InsertRow(300).ok);
    ASSERT_EQ(ERR_OK, transaction.Finish());
  }
  const std::string path = folder_ + "/t.db";
  db_.CleanUp(false);
  const int64_t pages = static_cast<int64_t>(std::filesystem::file_size(path)) / 4096;
  ASSERT_GT(pages, 20);
  std::mt19937 random(7);
  std::string garbage(4096, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1; the middle one holds rows of the table.
    file.seekp((pages / 2) * 4096);
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  ASSERT_EQ(ERR_OK, db_.Initialize(path));
  EXPECT_EQ(STORE_FAULT_NONE, db_.fault());

  const char* columns[] = {"id", "data"};
  for (int pass = 0; pass < 3; ++pass) {
    std::unique_ptr<ICursor2> cursor = db_.Query("T", columns, 2, nullptr);
    int rows = 0;
    while (cursor->MoveToNext()) ++rows;
    EXPECT_LT(rows, kSmallRows);
  }
  EXPECT_EQ(STORE_FAULT_DAMAGED, db_.fault());
  EXPECT_EQ(1, logger_->Count("is damaged"));
  (void)InsertRow();
  EXPECT_EQ(STORE_FAULT_DAMAGED, db_.fault());
  EXPECT_EQ(0, logger_->Count("is written again"));
}

}  // namespace
}  // namespace qv
