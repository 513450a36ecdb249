#include "core/store/content/content_framework.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_sync_list.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/damage_mark.h"
#include "core/store/sqlite/store_fault.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_only_bind.h"
#include "tests/support/store/database_damage.h"
#include "tests/support/store/tree_databases.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

constexpr const char* kLocalUuid = "11111111-1111-4111-8111-111111111111";
constexpr const char* kRemoteUuid = "22222222-2222-4222-8222-222222222222";
constexpr int kRows = 3000;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using test::AddFileRows;
using test::EmptyFilePathIndex;
using test::MiddlePage;
using test::OverwritePage;
using test::RawExec;
using test::RawValue;
using test::SwapFileIndexes;
using test::SyncIndexPage;
using test::WriteFileRow;

class StoreCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.Sub("Database");
    LogInitialize(&log_);
  }
  void TearDown() override {
    ShutdownContentFramework();
    GetContentResolver()->SetOpenBound(SIZE_MAX);
    GetContentResolver()->SetClosableBound(ContentResolver::kDefaultClosableBound);
    LogInitialize(nullptr);
  }

  std::string MainDb() const { return folder_ + "/Quorvel.db"; }
  std::string TreeDb(const char* uuid) const { return folder_ + "/" + uuid + ".db"; }

  // A store as a running device leaves it: a local tree with a favourite and a remote tree, each
  // tree database holding kRows file rows.
  void MakeStore() {
    ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
    IContentResolver* resolver = GetContentResolver();
    for (const char* uuid : {kLocalUuid, kRemoteUuid}) {
      ContentValues tree;
      tree.Put(TableTree::COLUMN_UUID, uuid);
      tree.Put(TableTree::COLUMN_ROOT, dir_.Sub(uuid));
      tree.Put(TableTree::COLUMN_DEVICE_ID,
               static_cast<int32_t>(std::string(uuid) == kLocalUuid ? 0 : 5));
      tree.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(1));
      tree.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
      tree.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
      ASSERT_GT(resolver->Insert(TableTree::URI, tree, OP_ON_CONFLICT_NONE), 0);
    }
    local_id_ = resolver->QueryInt32(TableTree::URI, TableTree::COLUMN_ID, -1, "%s = '%s'",
                                     TableTree::COLUMN_UUID, kLocalUuid);
    ContentValues favourite;
    favourite.Put(TableSyncList::COLUMN_TREE_ID, local_id_);
    favourite.Put(TableSyncList::COLUMN_PATH, "/");
    ASSERT_GT(resolver->Insert(TableSyncList::URI, favourite, OP_ON_CONFLICT_NONE), 0);
    ShutdownContentFramework();
    // Each tree's database is made with its row, as adding a tree does.
    for (const char* uuid : {kLocalUuid, kRemoteUuid}) {
      TreeProvider provider(uuid);
      ASSERT_EQ(ERR_OK, provider.OnCreate(folder_));
    }
    for (const char* uuid : {kLocalUuid, kRemoteUuid}) AddFileRows(TreeDb(uuid), kRows);
  }

  // The store made afresh, then started and shut down once, as a device runs.
  void MakeStoreThatRanOnce() {
    ShutdownContentFramework();
    std::filesystem::remove_all(folder_);
    MakeStore();
    ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
    ShutdownContentFramework();
  }

  int32_t TreeStatus(const char* uuid) {
    return GetContentResolver()->QueryInt32(TableTree::URI, TableTree::COLUMN_STATUS, -1,
                                            "%s = '%s'", TableTree::COLUMN_UUID, uuid);
  }

  test::TempDir dir_;
  test::LogCapture log_;
  std::string folder_;
  int32_t local_id_ = -1;
};

// A damaged, cut or emptied store is refused before anything reads or writes it, the file is left
// byte for byte as it was, and the log names it.
TEST_F(StoreCheckTest, DamagedStoreIsRefusedAndLeftAsItWas) {
  const struct {
    const char* what;
    std::function<std::string()> damage;  // the file it damaged
    err_t want;
  } cases[] = {
      {"a page of random bytes in the middle of the local tree's database",
       [this] {
         std::string db = TreeDb(kLocalUuid);
         OverwritePage(db, MiddlePage(db));
         return db;
       },
       ERR_DATABASE_DAMAGED},
      {"a page of random bytes in the middle of the remote tree's database",
       [this] {
         std::string db = TreeDb(kRemoteUuid);
         OverwritePage(db, MiddlePage(db));
         return db;
       },
       ERR_DATABASE_DAMAGED},
      {"a page of random bytes in an index of the main database's Sync table",
       [this] {
         std::string db = MainDb();
         OverwritePage(db, SyncIndexPage(db));
         return db;
       },
       ERR_DATABASE_DAMAGED},
      {"the main database cut short",
       [this] {
         std::string db = MainDb();
         EXPECT_EQ(0, truncate(db.c_str(), std::filesystem::file_size(db) / 2));
         return db;
       },
       ERR_DATABASE_DAMAGED},
      {"the main database cut to 0 bytes beside the trees' databases",
       [this] {
         EXPECT_EQ(0, truncate(MainDb().c_str(), 0));
         return MainDb();
       },
       ERR_MAIN_DATABASE_EMPTIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_);
    MakeStore();
    const std::string damaged = c.damage();
    const std::string before = Bytes(damaged);
    EXPECT_EQ(c.want, StartupContentFramework(folder_));
    EXPECT_TRUE(before == Bytes(damaged)) << "the damaged file was written to";
    EXPECT_GE(log_.Count(damaged), 1) << "no log line names " << damaged;
    ShutdownContentFramework();
  }
}

// An empty main database alone is what a first start interrupted before it wrote anything leaves:
// it is taken as new, so the device goes on to its first-run set-up.
TEST_F(StoreCheckTest, EmptyMainDatabaseAloneStartsAsNew) {
  ASSERT_TRUE(std::filesystem::create_directories(folder_));
  { std::ofstream(MainDb()).flush(); }
  ASSERT_EQ(0u, std::filesystem::file_size(MainDb()));
  EXPECT_EQ(ERR_OK, StartupContentFramework(folder_));
  EXPECT_EQ("8", RawValue(MainDb(), "SELECT version FROM Version"));
}

// A local tree whose database the user removed, or that was cut to nothing while the device was
// stopped, gets no provider and no new empty database: it stays in its sync, with its favourites,
// and waits for a copy of its rows until one is put in place. A remote tree's
// database, a copy of the peer's rows, is made afresh: at the start when it was cut, and only once
// its rows are needed when it is gone, as for a folder that never held a row here (thousands of
// them in an offer taken up, which a start would otherwise make one by one).
TEST_F(StoreCheckTest, MissingOrEmptiedTreeDatabase) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> lose;
    int64_t local_size_after;  // -1: no file
    const char* said;          // what the log says of both files, beyond "is missing"
  } cases[] = {
      {"removed", [](const std::string& db) { ASSERT_EQ(0, unlink(db.c_str())); }, -1, nullptr},
      {"cut to 0 bytes", [](const std::string& db) { ASSERT_EQ(0, truncate(db.c_str(), 0)); }, 0,
       "is empty (0 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShutdownContentFramework();
    std::filesystem::remove_all(folder_);
    MakeStore();
    c.lose(TreeDb(kLocalUuid));
    c.lose(TreeDb(kRemoteUuid));
    const std::string missing_line = TreeDb(kLocalUuid) + " of tree " + kLocalUuid + " is missing";
    const int before = log_.Count(missing_line);
    const int said_before = c.said != nullptr ? log_.Count(c.said) : 0;
    ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
    EXPECT_EQ(TableTree::STATUS_NORMAL, TreeStatus(kLocalUuid));
    const std::vector<TreeWithoutDatabase> missing = TreesAwaitingCopy();
    ASSERT_EQ(1u, missing.size());
    EXPECT_EQ(kLocalUuid, missing[0].uuid);
    EXPECT_EQ(local_id_, missing[0].id);
    EXPECT_TRUE(TreeAwaitsCopy(local_id_));
    EXPECT_TRUE(TreeAwaitsCopy(std::string(kLocalUuid)));
    EXPECT_FALSE(TreeAwaitsCopy(std::string(kRemoteUuid)));
    EXPECT_EQ(1u, TreesAwaitingCopy().size()) << "it waits until its copy is in place";
    // It stays in its sync with its favourites, and nothing made a database for it.
    EXPECT_EQ(TableTree::STATUS_NORMAL, TreeStatus(kLocalUuid));
    EXPECT_EQ(1, GetContentResolver()->QueryInt32(TableSyncList::URI, "count(*)", -1, "%s = %d",
                                                  TableSyncList::COLUMN_TREE_ID, local_id_));
    EndAwaitingCopy(local_id_);
    EXPECT_FALSE(TreeAwaitsCopy(local_id_));
    if (c.local_size_after < 0) {
      EXPECT_FALSE(std::filesystem::exists(TreeDb(kLocalUuid)));
    } else {
      EXPECT_EQ(static_cast<uintmax_t>(c.local_size_after),
                std::filesystem::file_size(TreeDb(kLocalUuid)));
    }
    // One line for the local tree, whose rows are asked for; the remote one was made again.
    EXPECT_EQ(before + 1, log_.Count(missing_line));
    if (c.said != nullptr) {
      EXPECT_EQ(said_before + 2, log_.Count(c.said));
      EXPECT_EQ(1, log_.Count(TreeDb(kLocalUuid) + " of tree " + kLocalUuid + " " + c.said +
                              ": taken as missing"));
    }
    EXPECT_EQ(TableTree::STATUS_NORMAL, TreeStatus(kRemoteUuid));
    EXPECT_EQ(c.local_size_after >= 0, std::filesystem::exists(TreeDb(kRemoteUuid)));
    EXPECT_EQ(0, GetContentResolver()->QueryInt32(TableFile::GenUri(kRemoteUuid), "count(*)", -1,
                                                  nullptr));
    EXPECT_EQ("0", test::RawValue(TreeDb(kRemoteUuid), "SELECT count(*) FROM File"));
  }
}

// An index that lost the rows its table kept is found at start: after a stop that was not clean
// (the store's databases closed by a crash or a kill, not by the shutdown), or with a journal left
// over beside a database, by the full check, which names the first row missing; after a clean stop
// by counting the index against its table. The log gives the finding, not the schema's name.
TEST_F(StoreCheckTest, AnIndexBehindItsTableIsFoundAtStart) {
  const std::string kMissing = "row 1 missing from index sqlite_autoindex_File_1";
  const struct {
    const char* what;
    // How the store was last closed; the local tree's path index misses its rows before that
    // when damage_first, after it otherwise.
    std::function<void(const std::string&)> stop;
    bool damage_first;
    std::string finding;
  } cases[] = {
      {"the store closed without the shutdown, as a crash closes it",
       [this](const std::string&) {
         ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
         (void)GetContentResolver()->Cleanup();
       },
       false, kMissing},
      {"a writer stopped in the middle of a transaction, leaving its journal",
       [](const std::string& db) {
         // The child writes and dies before its commit: SQLite left the original pages in
         // the journal, which the next connection rolls back.
         pid_t child = fork();
         ASSERT_GE(child, 0);
         if (child == 0) {
           sqlite3* raw = nullptr;
           sqlite3_open(db.c_str(), &raw);
           sqlite3_exec(raw, "PRAGMA cache_size = 1; BEGIN; UPDATE File SET mtime = mtime + 1;",
                        nullptr, nullptr, nullptr);
           _exit(0);
         }
         int status = 0;
         ASSERT_EQ(child, waitpid(child, &status, 0));
         ASSERT_GT(std::filesystem::file_size(db + "-journal"), 0u);
       },
       true, kMissing},
      {"a clean stop", [](const std::string&) {}, true,
       "index sqlite_autoindex_File_1 holds 0 of the " + std::to_string(kRows) + " rows of File"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(MakeStoreThatRanOnce());
    const std::string db = TreeDb(kLocalUuid);
    if (c.damage_first) EmptyFilePathIndex(db);
    c.stop(db);
    if (!c.damage_first) EmptyFilePathIndex(db);
    const std::string finding = db + " is damaged : " + c.finding;
    const int said = log_.Count(finding);
    EXPECT_EQ(ERR_DATABASE_DAMAGED, StartupContentFramework(folder_));
    EXPECT_EQ(said + 1, log_.Count(finding));
    EXPECT_EQ(0, log_.Count("*** in database main ***"));
  }
}

// Pages left out of the free list (a crash that lost the journal's last writes of a deletion)
// read "Page N is never used", which says nothing of what was lost. Where an index also lost the
// rows of its table, the log gives that finding, as the full check (a stop not clean) or the count
// of each index (a clean stop) finds it.
TEST_F(StoreCheckTest, TheFindingThatExplainsTheDamageIsLogged) {
  const struct {
    const char* what;
    bool clean;
    std::string finding;
  } cases[] = {
      {"a stop not clean", false, "row 1 missing from index sqlite_autoindex_File_1"},
      {"a clean stop", true,
       "index sqlite_autoindex_File_1 holds 0 of the " + std::to_string(kRows / 2) +
           " rows of File"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(MakeStoreThatRanOnce());
    const std::string db = TreeDb(kLocalUuid);
    test::RawExec(db, "DELETE FROM File WHERE id > " + std::to_string(kRows / 2) + ";");
    EmptyFilePathIndex(db);
    // The free list forgotten: its pages are used by nothing.
    {
      std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(32);
      const char zeros[8] = {};
      file.write(zeros, sizeof(zeros));
    }
    ASSERT_NE(test::RawValue(db, "PRAGMA integrity_check(1)").find("is never used"),
              std::string::npos);
    if (!c.clean) ASSERT_EQ(0, unlink((folder_ + "/.clean-stop").c_str()));
    EXPECT_EQ(ERR_DATABASE_DAMAGED, StartupContentFramework(folder_));
    EXPECT_EQ(1, log_.Count(db + " is damaged : " + c.finding));
    EXPECT_EQ(0, log_.Count(db + " is damaged : Page "));
  }
}

// Only a regular file at the mark's path says the last stop was clean: a FIFO, a folder or a
// symbolic link there (to a regular file, even) is no mark a stop of the store left, so the start
// checks every database in full. What the start may take away without touching anything else (a
// FIFO, a link, which it removes as itself and not what it points to) goes, and the stop leaves
// its mark there again; a folder, which may hold what is not the store's, stays.
TEST_F(StoreCheckTest, OnlyARegularFileAtTheMarkPathSaysTheStopWasClean) {
  const std::string mark = folder_ + "/.clean-stop";
  const std::string elsewhere = dir_.Sub("elsewhere");
  const struct {
    const char* what;
    std::function<int()> make;  // 0 once made, in place of the regular mark
    bool taken_away;
  } cases[] = {
      {"a FIFO", [&] { return mkfifo(mark.c_str(), 0600); }, true},
      {"a folder", [&] { return mkdir(mark.c_str(), 0700); }, false},
      {"a symbolic link to a regular file",
       [&] {
         std::ofstream(elsewhere) << "kept";
         return symlink(elsewhere.c_str(), mark.c_str());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(MakeStoreThatRanOnce());
    struct stat st;
    ASSERT_EQ(0, lstat(mark.c_str(), &st));
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "the clean stop left no regular mark";
    ASSERT_EQ(0, unlink(mark.c_str()));
    ASSERT_EQ(0, c.make()) << strerror(errno);
    const int full = log_.Count("was not closed cleanly: each database is checked in full");
    const int not_a_mark = log_.Count(mark + " is no regular file");
    ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
    EXPECT_EQ(full + 1, log_.Count("The store in " + folder_ +
                                   " was not closed cleanly: each database is checked in full"));
    EXPECT_EQ(not_a_mark + 1, log_.Count(mark + " is no regular file"));
    EXPECT_EQ(c.taken_away, lstat(mark.c_str(), &st) != 0);
    ShutdownContentFramework();
    if (c.taken_away) {
      ASSERT_EQ(0, lstat(mark.c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "the stop left no mark";
    } else {
      ASSERT_EQ(0, lstat(mark.c_str(), &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the folder at the mark's path went";
      std::filesystem::remove(mark);
    }
    if (std::filesystem::exists(elsewhere)) EXPECT_EQ("kept", Bytes(elsewhere));
  }
}

// A symbolic link put at the mark's path while the store runs is not followed by the stop: the
// file it names keeps its bytes, no mark is left, and the next start checks in full.
TEST_F(StoreCheckTest, AStopWritesNoMarkThroughALinkAtItsPath) {
  const std::string mark = folder_ + "/.clean-stop";
  const std::string elsewhere = dir_.Sub("elsewhere");
  ASSERT_NO_FATAL_FAILURE(MakeStoreThatRanOnce());
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  std::ofstream(elsewhere) << "kept";
  ASSERT_EQ(0, symlink(elsewhere.c_str(), mark.c_str())) << strerror(errno);
  ShutdownContentFramework();
  EXPECT_EQ("kept", Bytes(elsewhere));
  const int full = log_.Count("was not closed cleanly: each database is checked in full");
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  EXPECT_EQ(full + 1, log_.Count("was not closed cleanly: each database is checked in full"));
  ShutdownContentFramework();
  EXPECT_EQ("kept", Bytes(elsewhere));
}

// Lets a reader that waits on a FIFO go once a generous bound has passed, so that a start held by
// one fails its test instead of hanging it: a writer that opens and closes the FIFO ends the
// reader's open with an empty read. Whether it had to is told by released().
class FifoReleaser {
 public:
  explicit FifoReleaser(std::vector<std::string> fifos) : fifos_(std::move(fifos)) {
    thread_ = std::thread([this] {
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done_.load()) {
        if (std::chrono::steady_clock::now() >= bound) {
          for (const std::string& fifo : fifos_) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            released_.store(true);
            close(fd);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~FifoReleaser() {
    done_.store(true);
    thread_.join();
  }
  bool released() const { return released_.load(); }

 private:
  std::vector<std::string> fifos_;
  std::atomic<bool> done_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

// What stands beside a database where SQLite looks for its journal (and for a write-ahead log,
// which it opens whenever one is there) and is no regular file cannot be one: SQLite would wait
// for ever reading a FIFO there, and refuses the database for a link. The start takes such an
// entry away as a name alone (the file a link names keeps its bytes) and opens the database; a
// folder, which may hold what is not the store's, stays, and its database is refused without
// waiting. A regular journal stays: it may roll back a transaction a crash cut (see
// AnIndexBehindItsTableIsFoundAtStart).
TEST_F(StoreCheckTest, WhatIsNoRegularFileAtAJournalPathHoldsNoStart) {
  const std::string elsewhere = dir_.Sub("elsewhere");
  const std::string fifo_elsewhere = dir_.Sub("fifo-elsewhere");
  const struct {
    const char* what;
    std::vector<std::string> entries;  // beside the databases, each made by make
    std::function<int(const std::string&)> make;
    bool taken_away;
  } cases[] = {
      {"a FIFO at each database's journal path",
       {MainDb() + "-journal", TreeDb(kLocalUuid) + "-journal", TreeDb(kRemoteUuid) + "-journal"},
       [](const std::string& entry) { return mkfifo(entry.c_str(), 0600); },
       true},
      {"a FIFO at the write-ahead log's path",
       {MainDb() + "-wal", TreeDb(kLocalUuid) + "-wal"},
       [](const std::string& entry) { return mkfifo(entry.c_str(), 0600); },
       true},
      {"a symbolic link to a FIFO",
       {TreeDb(kLocalUuid) + "-journal"},
       [&](const std::string& entry) {
         if (mkfifo(fifo_elsewhere.c_str(), 0600) != 0) return -1;
         return symlink(fifo_elsewhere.c_str(), entry.c_str());
       },
       true},
      {"a symbolic link to a regular file",
       {MainDb() + "-journal", TreeDb(kRemoteUuid) + "-wal"},
       [&](const std::string& entry) {
         std::ofstream(elsewhere) << "kept";
         return symlink(elsewhere.c_str(), entry.c_str());
       },
       true},
      {"a folder",
       {TreeDb(kLocalUuid) + "-journal"},
       [](const std::string& entry) { return mkdir(entry.c_str(), 0700); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(MakeStoreThatRanOnce());
    std::filesystem::remove(fifo_elsewhere);
    std::vector<int> said;
    for (const std::string& entry : c.entries) {
      ASSERT_EQ(0, c.make(entry)) << strerror(errno);
      said.push_back(log_.Count(entry + " is no regular file"));
    }
    err_t rc = ERR_OK;
    {
      FifoReleaser releaser(c.entries);
      rc = StartupContentFramework(folder_);
      EXPECT_FALSE(releaser.released()) << "the start waited on a FIFO";
    }
    struct stat st;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const std::string& entry = c.entries[i];
      SCOPED_TRACE(entry);
      EXPECT_EQ(said[i] + 1, log_.Count(entry + " is no regular file"));
      EXPECT_EQ(c.taken_away, lstat(entry.c_str(), &st) != 0);
    }
    if (c.taken_away) {
      EXPECT_EQ(ERR_OK, rc);
      EXPECT_TRUE(WriteFileRow(kLocalUuid, "/after"));
      EXPECT_TRUE(WriteFileRow(kRemoteUuid, "/after"));
    } else {
      EXPECT_NE(ERR_OK, rc);
      EXPECT_GE(log_.Count("Open database of this device's tree " + std::string(kLocalUuid)), 1);
    }
    ShutdownContentFramework();
    for (const std::string& entry : c.entries) std::filesystem::remove_all(entry);
    if (std::filesystem::exists(elsewhere)) EXPECT_EQ("kept", Bytes(elsewhere));
  }
}

// A file found damaged while the device ran stays refused, whatever its check would say, until the
// user moves it out or puts another copy in its place, which is then checked in full.
TEST_F(StoreCheckTest, DamageFoundOnceStaysRefusedUntilTheFileIsMovedOutOrReplaced) {
  MakeStore();
  const std::string db = TreeDb(kLocalUuid);
  const std::string sound_copy = dir_.Sub("sound-copy.db");
  std::filesystem::copy_file(db, sound_copy);
  SwapFileIndexes(db);
  // A clean stop: the start checks page by page and counts each index, and finds nothing; a write
  // meets the damage.
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  ShutdownContentFramework();
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  (void)GetContentResolver()->Delete(TableFile::GenUri(kLocalUuid), "%s = 5", TableFile::COLUMN_ID);
  std::string path;
  ASSERT_EQ(STORE_FAULT_DAMAGED,
            GetContentResolver()->GetStoreFault(TableFile::GenAuthority(kLocalUuid), &path));
  ShutdownContentFramework();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    EXPECT_EQ(ERR_DATABASE_DAMAGED, StartupContentFramework(folder_));
    ShutdownContentFramework();
  }
  EXPECT_EQ(2, log_.Count(db + " is damaged : database disk image is malformed (found before"));

  const struct {
    const char* what;
    std::function<void()> act;
    err_t want;
  } ways_out[] = {
      {"the damaged file copied over by a sound one",
       [&] {
         std::filesystem::copy_file(sound_copy, db,
                                    std::filesystem::copy_options::overwrite_existing);
       },
       ERR_OK},
      {"the damaged file moved out", [&] { std::filesystem::rename(db, dir_.Sub("moved.db")); },
       ERR_OK},
  };
  // Damaged again for the second way out.
  for (const auto& w : ways_out) {
    SCOPED_TRACE(w.what);
    w.act();
    EXPECT_EQ(w.want, StartupContentFramework(folder_));
    ShutdownContentFramework();
    if (std::filesystem::exists(db)) {
      SwapFileIndexes(db);
      // Marked as a read would mark it, without a restart that checks page by page only.
      ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
      (void)GetContentResolver()->Delete(TableFile::GenUri(kLocalUuid), "%s = 5",
                                         TableFile::COLUMN_ID);
      ShutdownContentFramework();
      EXPECT_EQ(ERR_DATABASE_DAMAGED, StartupContentFramework(folder_));
      ShutdownContentFramework();
    }
  }
  // Moved out, the tree waits for a copy of its rows, as a missing database does.
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  EXPECT_EQ(TableTree::STATUS_NORMAL, TreeStatus(kLocalUuid));
  const std::vector<TreeWithoutDatabase> missing = TreesAwaitingCopy();
  ASSERT_EQ(1u, missing.size());
  EXPECT_EQ(kLocalUuid, missing[0].uuid);
}

// A mark of damage that no longer holds is said: stale (another file in the damaged one's place)
// or unreadable (garbled by another program). Either way the file is checked in full, and the log
// says so and what the check found.
TEST_F(StoreCheckTest, AStaleOrUnreadableDamageMarkIsSaid) {
  const struct {
    const char* what;
    std::function<void(const std::string& db)> act;
    std::string said;
  } cases[] = {
      {"another copy put in place",
       [](const std::string& db) {
         WriteDamageMark(db, "an old finding");
         const std::string copy = db + ".copy";
         std::filesystem::copy_file(db, copy);
         std::filesystem::rename(copy, db);
       },
       "Database @ was found damaged before (an old finding), and another file is in its place: "
       "its mark is dropped and the file checked in full"},
      {"the mark garbled",
       [](const std::string& db) {
         WriteDamageMark(db, "an old finding");
         std::ofstream(db + "-damaged", std::ios::trunc) << "garbage";
       },
       "The mark of damaged database @ cannot be read: it is dropped and the file checked in full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(MakeStoreThatRanOnce());
    const std::string db = TreeDb(kLocalUuid);
    c.act(db);
    const int checked = log_.Count("Database " + db + " passed the check in full");
    ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
    std::string said = c.said;
    said.replace(said.find('@'), 1, db);
    EXPECT_EQ(1, log_.Count(said));
    EXPECT_EQ(checked + 1, log_.Count("Database " + db + " passed the check in full"));
    EXPECT_FALSE(std::filesystem::exists(db + "-damaged"));
  }
}

// Every damaged tree database is found at the one start: the user learns of all of them at once,
// in the log and in the marks that name them, without a start per file.
TEST_F(StoreCheckTest, EveryDamagedTreeDatabaseIsNamedAtOneStart) {
  MakeStore();
  std::vector<std::string> damaged;
  for (const char* uuid : {kLocalUuid, kRemoteUuid}) {
    damaged.push_back(TreeDb(uuid));
    OverwritePage(TreeDb(uuid), MiddlePage(TreeDb(uuid)));
  }
  std::sort(damaged.begin(), damaged.end());
  EXPECT_EQ(ERR_DATABASE_DAMAGED, StartupContentFramework(folder_));
  EXPECT_EQ(damaged, MarkedDamaged(folder_));
  for (const std::string& db : damaged) {
    EXPECT_EQ(1, log_.Count("Database " + db + " is damaged : ")) << db;
  }
  // Nothing of the refused start stays open.
  EXPECT_EQ(-1, GetContentResolver()->QueryInt32(TableTree::URI, "count(*)", -1, nullptr));
}

// A data folder on a read-only mount is refused at once, not opened read-only to fail each write.
TEST_F(StoreCheckTest, ReadOnlyFolderIsRefused) {
  MakeStore();
  test::ReadOnlyBind read_only(folder_);
  if (!read_only.ok()) GTEST_SKIP() << "needs root to mount";
  EXPECT_EQ(ERR_DATA_NOT_WRITABLE, StartupContentFramework(folder_));
  EXPECT_GE(log_.Count(folder_ + " is not writable"), 1);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

std::string NumberedUuid(int n) {
  char uuid[37];
  snprintf(uuid, sizeof(uuid), "%08x-0000-4000-8000-%012x", n, n);
  return uuid;
}

void InsertTreeRow(const std::string& uuid, int sync_id, int device_id) {
  ContentValues tree;
  tree.Put(TableTree::COLUMN_UUID, uuid);
  tree.Put(TableTree::COLUMN_ROOT, "/" + uuid);
  tree.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
  tree.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
  tree.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  tree.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
  ASSERT_GT(GetContentResolver()->Insert(TableTree::URI, tree, OP_ON_CONFLICT_NONE), 0);
}

int FileRows(const std::string& uuid) {
  return GetContentResolver()->QueryInt32(TableFile::GenUri(uuid), "COUNT(*)", -1, nullptr);
}

// Other devices' trees in a sync this device keeps no folder in (as a stranger's offered folders
// are), more than twice as many as tree databases may be open at once, written and read by
// several threads at once: every write and read succeeds, and the databases held open stay within
// the bound (and the calls under way). After a restart the bound holds as well, the rows all
// there. The folders of an offer never taken up are not opened, and what an earlier run left of
// their databases is deleted.
TEST_F(StoreCheckTest, TreeDatabasesHeldOpenAreBounded) {
  const int bound = static_cast<int>(ContentResolver::kDefaultClosableBound);
  const int remote = bound * 2 + 10;
  constexpr int kThreads = 4;
  constexpr int kOffered = 5;
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  IContentResolver* resolver = GetContentResolver();
  InsertTreeRow(kLocalUuid, 1, TableDevice::LOCAL_DEVICE_ID);
  ASSERT_EQ(ERR_OK, OpenTreeDatabase(folder_, kLocalUuid));
  std::vector<std::string> uuids;
  for (int i = 0; i < remote; ++i) {
    uuids.push_back(NumberedUuid(1000 + i));
    InsertTreeRow(uuids.back(), 3, 5);
    ASSERT_EQ(ERR_OK, RegisterTreeDatabase(folder_, uuids.back()));
  }
  // Sync 2 was offered by device 7, of another account, and never taken up.
  ContentValues sync;
  sync.Put(TableSync::COLUMN_ID, static_cast<int32_t>(2));
  sync.Put(TableSync::COLUMN_UUID, NumberedUuid(2));
  sync.Put(TableSync::COLUMN_NAME, "offered");
  sync.Put(TableSync::COLUMN_LAST_SYNC, static_cast<int64_t>(0));
  sync.Put(TableSync::COLUMN_TYPE, TableSync::TYPE_SHARED);
  sync.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
  sync.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(7));
  sync.Put(TableSync::COLUMN_RESTORE_SHARE_PERM, TableSync::RESTORE_SHARE_PERM_NULL);
  ASSERT_GT(resolver->Insert(TableSync::URI, sync, OP_ON_CONFLICT_NONE), 0);
  std::vector<std::string> offered;
  for (int i = 0; i < kOffered; ++i) {
    offered.push_back(NumberedUuid(5000 + i));
    InsertTreeRow(offered.back(), 2, 7);
    ASSERT_EQ(ERR_OK, RegisterTreeDatabase(folder_, offered.back()));
  }
  EXPECT_EQ(0, test::CountTreeDatabases(folder_).files - 1) << "only this device's tree has one";

  std::atomic<bool> done{false};
  std::atomic<int> most_open{0};
  std::thread watch([&] {
    while (!done.load()) {
      const int open = test::CountTreeDatabases(folder_).open;
      most_open.store(std::max(most_open.load(), open));
      std::this_thread::yield();
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> syncs;
  for (int t = 0; t < kThreads; ++t) {
    syncs.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        for (int i = t; i < remote; i += kThreads) {
          const std::string path = "/r" + std::to_string(round);
          if (!WriteFileRow(uuids[i], path) || FileRows(uuids[i]) != round + 1) ++failures;
        }
      }
    });
  }
  for (std::thread& thread : syncs) thread.join();
  done.store(true);
  watch.join();
  EXPECT_EQ(0, failures.load());
  // The bound, this device's own tree, and at most one more for each call under way.
  EXPECT_LE(most_open.load(), bound + 1 + kThreads);
  EXPECT_LE(static_cast<int>(resolver->OpenClosableCount()), bound);
  EXPECT_EQ(remote + 1, test::CountTreeDatabases(folder_).files);
  // An earlier run made databases for the offer's folders.
  for (const std::string& uuid : offered) ASSERT_TRUE(WriteFileRow(uuid, "/x"));
  ShutdownContentFramework();

  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  const test::TreeDatabases restarted = test::CountTreeDatabases(folder_);
  EXPECT_LE(restarted.open, bound + 1);
  EXPECT_EQ(remote + 1, restarted.files) << "the offer's folders' databases stayed";
  for (const std::string& uuid : offered) {
    EXPECT_FALSE(std::filesystem::exists(TreeDb(uuid.c_str())));
  }
  int rows = 0;
  for (const std::string& uuid : uuids) rows += FileRows(uuid);
  EXPECT_EQ(remote * 2, rows);
  EXPECT_LE(test::CountTreeDatabases(folder_).open, bound + 1);
  EXPECT_GE(log_.Count("Deleted the databases of 5 folders in offers never taken up"), 1);
}

// The trees this device syncs from are read at every round of their syncs: the bound closes them
// last, after every folder of a sync this device keeps no folder in, so that a bound above their
// number never closes and opens them again at each round. Yet they count toward it: with more of
// them than the bound (a taken-up offer of thousands of folders, hundreds of syncs with one peer),
// no more are held open than the bound, at a start as well, and every one is still read and
// written.
TEST_F(StoreCheckTest, TreeDatabasesOfSyncsThisDeviceKeepsAFolderInCloseLastWithinTheBound) {
  constexpr int kJoined = 12;
  constexpr int kOthers = 12;
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  IContentResolver* resolver = GetContentResolver();
  InsertTreeRow(kLocalUuid, 1, TableDevice::LOCAL_DEVICE_ID);
  ASSERT_EQ(ERR_OK, OpenTreeDatabase(folder_, kLocalUuid));
  std::vector<std::string> joined;
  std::vector<std::string> others;
  for (int i = 0; i < kJoined + kOthers; ++i) {
    std::vector<std::string>& into = i < kJoined ? joined : others;
    into.push_back(NumberedUuid(3000 + i));
    InsertTreeRow(into.back(), i < kJoined ? 1 : 3, 5);
    ASSERT_EQ(ERR_OK, RegisterTreeDatabase(folder_, into.back()));
  }
  KeepTreeDatabasesOfJoinedSyncs();
  struct Case {
    size_t bound;
    int open;  // tree databases open after the rounds, this device's own included
  };
  // Above the joined trees' number: they all stay, the others fill what is left. Below it: the
  // bound holds, the others all closed first.
  for (const Case& c : {Case{kJoined + 4, kJoined + 4 + 1}, Case{4, 4 + 1}}) {
    SCOPED_TRACE(c.bound);
    resolver->SetClosableBound(c.bound);
    for (int round = 0; round < 2; ++round) {
      const std::string path = "/b" + std::to_string(c.bound) + "r" + std::to_string(round);
      for (const std::string& uuid : joined) ASSERT_TRUE(WriteFileRow(uuid, path));
      for (const std::string& uuid : others) ASSERT_TRUE(WriteFileRow(uuid, path));
    }
    EXPECT_EQ(c.open, test::CountTreeDatabases(folder_).open);
    EXPECT_EQ(c.bound, resolver->OpenClosableCount());
  }
  // With the joined trees read last, the bound above their number keeps them all.
  resolver->SetClosableBound(kJoined + 4);
  for (const std::string& uuid : others) ASSERT_TRUE(WriteFileRow(uuid, "/o"));
  for (const std::string& uuid : joined) ASSERT_TRUE(WriteFileRow(uuid, "/j"));
  for (const std::string& uuid : others) ASSERT_TRUE(WriteFileRow(uuid, "/o2"));
  for (const std::string& uuid : joined) EXPECT_EQ(5, FileRows(uuid)) << uuid;
  EXPECT_EQ(kJoined + 4 + 1, test::CountTreeDatabases(folder_).open);
  ShutdownContentFramework();

  resolver->SetClosableBound(4);
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  EXPECT_EQ(4 + 1, test::CountTreeDatabases(folder_).open);
  for (const std::string& uuid : others) EXPECT_EQ(6, FileRows(uuid)) << uuid;
  for (const std::string& uuid : joined) EXPECT_EQ(5, FileRows(uuid)) << uuid;
  EXPECT_EQ(4 + 1, test::CountTreeDatabases(folder_).open);
}

// A device in many syncs with one peer, under a low limit on descriptors: the bounds sized to the
// limit hold the open databases within it, so the start and every tree's reads and writes succeed
// (the trees of the syncs it keeps folders in used to be opened all at once and kept, and the
// start failed for want of descriptors).
TEST_F(StoreCheckTest, AStartWithMoreTreesThanDescriptorsSucceedsWithinTheLimit) {
  constexpr int kSyncs = 300;
  constexpr rlim_t kLimit = 256;
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  InsertTreeRow(kLocalUuid, 1, TableDevice::LOCAL_DEVICE_ID);
  ASSERT_EQ(ERR_OK, OpenTreeDatabase(folder_, kLocalUuid));
  std::vector<std::string> remote;
  for (int i = 0; i < kSyncs; ++i) {
    remote.push_back(NumberedUuid(7000 + i));
    InsertTreeRow(remote.back(), 1, 5);
    ASSERT_EQ(ERR_OK, RegisterTreeDatabase(folder_, remote.back()));
  }
  KeepTreeDatabasesOfJoinedSyncs();
  for (const std::string& uuid : remote) ASSERT_TRUE(WriteFileRow(uuid, "/a"));
  ShutdownContentFramework();

  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  low.rlim_cur = kLimit;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  BoundOpenDatabases(kLimit);
  const err_t started = StartupContentFramework(folder_);
  int failures = 0;
  int most_open = test::CountTreeDatabases(folder_).open;
  if (started == ERR_OK) {
    for (const std::string& uuid : remote) {
      if (!WriteFileRow(uuid, "/b")) ++failures;
      most_open = std::max(most_open, test::CountTreeDatabases(folder_).open);
    }
  }
  ShutdownContentFramework();
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  ASSERT_EQ(ERR_OK, started) << quorvel_strerror(started);
  EXPECT_EQ(0, failures);
  // A quarter of the limit and more is left to the rest.
  EXPECT_LE(most_open, static_cast<int>(kLimit * 3 / 4));

  BoundOpenDatabases(saved.rlim_cur);
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  for (const std::string& uuid : remote) EXPECT_EQ(2, FileRows(uuid)) << uuid;
}

// 400 syncs with one peer under a 1,024-descriptor limit: the bound sized to that limit holds all
// 801 databases open, so that a round over every sync closes and opens none of them again (the
// bound used to leave a quarter of the limit and 128 more to the rest, and each round closed and
// opened 160 of the peer's trees).
TEST_F(StoreCheckTest, FourHundredSyncsWithOnePeerStayOpenUnderAThousandDescriptors) {
  constexpr int kSyncs = 400;
  constexpr rlim_t kLimit = 1024;
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  // The test holds the databases itself, beside its own descriptors: it needs more than kLimit.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 2 * kLimit) {
    GTEST_SKIP() << "needs a hard limit of " << 2 * kLimit << " descriptors";
  }
  rlimit raised = saved;
  raised.rlim_cur = saved.rlim_max == RLIM_INFINITY ? 4 * kLimit : saved.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  BoundOpenDatabases(kLimit);
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  std::vector<std::string> remote;
  for (int i = 0; i < kSyncs; ++i) {
    const std::string local = NumberedUuid(8000 + i);
    InsertTreeRow(local, 10 + i, TableDevice::LOCAL_DEVICE_ID);
    ASSERT_EQ(ERR_OK, OpenTreeDatabase(folder_, local));
    remote.push_back(NumberedUuid(9000 + i));
    InsertTreeRow(remote.back(), 10 + i, 5);
    ASSERT_EQ(ERR_OK, RegisterTreeDatabase(folder_, remote.back()));
  }
  KeepTreeDatabasesOfJoinedSyncs();
  int failures = 0;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& uuid : remote) {
      if (!WriteFileRow(uuid, "/r" + std::to_string(round))) ++failures;
    }
  }
  const int open = test::CountTreeDatabases(folder_).open;
  const size_t closable = GetContentResolver()->OpenClosableCount();
  ShutdownContentFramework();
  BoundOpenDatabases(saved.rlim_cur);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_EQ(0, failures);
  EXPECT_EQ(static_cast<size_t>(kSyncs), closable);
  EXPECT_EQ(2 * kSyncs, open);
}

// Each device of a sync stores its trees in its own order: one that takes up another device's
// syncs learnt that device's tree of each before adding its own, and the device that made them
// added its own first. Whatever the order, with more trees than the bound holds under a low limit
// on descriptors, no more databases are open than the bound after every tree added or read, at the
// start and after a round over every sync, and the rest of the process still has the descriptors
// its sockets need; with a higher limit every database stays open. A device that opened other
// devices' trees before adding its own used to keep them all open (201 for 100 syncs under a limit
// of 256, as 1,001 for 500 syncs under 1,024), and its router found no descriptor left.
TEST_F(StoreCheckTest, EveryDeviceOfASyncStartsWithinTheBoundWhateverTheOrderOfItsTrees) {
  constexpr rlim_t kLimit = 256;
  // What the databases may hold of kLimit: an eighth and 64 more are the rest's.
  constexpr int kOpenBound = static_cast<int>(kLimit - kLimit / 8 - 64);
  // What the rest needs at once beside the databases: the sockets of a start, say.
  constexpr int kRestNeeds = 64;
  constexpr rlim_t kHigherLimit = 4 * kLimit;
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kHigherLimit) {
    GTEST_SKIP() << "needs a hard limit of " << kHigherLimit << " descriptors";
  }
  enum Order {
    kOthersFirst,          // every sync learnt before any was taken up
    kEachSyncOthersFirst,  // each sync taken up as soon as it was learnt
    kOwnFirst,             // the device that made the syncs
  };
  struct Case {
    const char* device;
    Order order;
    int syncs;
  };
  // The first case makes every database the others use again. 80 syncs hold one database beyond
  // the bound, 70 fit within it.
  const Case cases[] = {{"joining", kOthersFirst, 100},
                        {"joining", kEachSyncOthersFirst, 100},
                        {"creator", kOwnFirst, 100},
                        {"joining", kOthersFirst, 80},
                        {"joining", kOthersFirst, 70}};
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(std::string(c.device) + " of " + std::to_string(c.syncs) + " syncs, order " +
                 std::to_string(c.order));
    const std::string mark = "/" + std::to_string(n);
    ShutdownContentFramework();
    if (n > 0) RawExec(MainDb(), "DELETE FROM Tree;");
    BoundOpenDatabases(kLimit);
    ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
    struct Added {
      std::string uuid;
      int sync_id;
      bool own;
    };
    std::vector<Added> own;
    std::vector<Added> other;
    for (int i = 0; i < c.syncs; ++i) {
      own.push_back({NumberedUuid(20000 + i), 10 + i, true});
      other.push_back({NumberedUuid(30000 + i), 10 + i, false});
    }
    std::vector<Added> added;
    if (c.order == kEachSyncOthersFirst) {
      for (int i = 0; i < c.syncs; ++i) added.insert(added.end(), {other[i], own[i]});
    } else {
      const std::vector<Added>& then = c.order == kOwnFirst ? other : own;
      added = c.order == kOwnFirst ? own : other;
      added.insert(added.end(), then.begin(), then.end());
    }
    int most_open = 0;
    std::vector<std::string> others;
    for (const Added& tree : added) {
      InsertTreeRow(tree.uuid, tree.sync_id, tree.own ? TableDevice::LOCAL_DEVICE_ID : 5);
      if (tree.own) {
        ASSERT_EQ(ERR_OK, OpenTreeDatabase(folder_, tree.uuid));
      } else {
        others.push_back(tree.uuid);
        ASSERT_EQ(ERR_OK, RegisterTreeDatabase(folder_, tree.uuid));
        ASSERT_TRUE(WriteFileRow(tree.uuid, mark + "a"));
      }
      most_open = std::max(most_open, test::CountTreeDatabases(folder_).open + 1);
    }
    ShutdownContentFramework();
    const int held = std::min(2 * c.syncs + 1, kOpenBound);
    EXPECT_EQ(held, most_open) << "as the trees were added";

    // Started under the limit, then a change in every sync.
    rlimit low = saved;
    low.rlim_cur = kLimit;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    const err_t started = StartupContentFramework(folder_);
    const int open_at_start = test::CountTreeDatabases(folder_).open + 1;
    std::vector<int> rest;
    for (int i = 0; i < kRestNeeds; ++i) {
      const int fd = dup(STDERR_FILENO);
      if (fd < 0) break;
      rest.push_back(fd);
    }
    const int rest_had = static_cast<int>(rest.size());
    for (int fd : rest) close(fd);
    int failures = 0;
    if (started == ERR_OK) {
      for (const std::string& uuid : others) {
        if (!WriteFileRow(uuid, mark + "b")) ++failures;
      }
    }
    const int open_after_round = test::CountTreeDatabases(folder_).open + 1;
    ShutdownContentFramework();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_EQ(ERR_OK, started) << quorvel_strerror(started);
    EXPECT_EQ(held, open_at_start);
    EXPECT_EQ(kRestNeeds, rest_had);
    EXPECT_EQ(0, failures);
    EXPECT_EQ(held, open_after_round);

    // Above it every database stays open.
    rlimit high = saved;
    high.rlim_cur = kHigherLimit;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &high));
    BoundOpenDatabases(kHigherLimit);
    const err_t restarted = StartupContentFramework(folder_);
    const int open_above = test::CountTreeDatabases(folder_).open + 1;
    ShutdownContentFramework();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_EQ(ERR_OK, restarted) << quorvel_strerror(restarted);
    EXPECT_EQ(2 * c.syncs + 1, open_above);
  }
  BoundOpenDatabases(saved.rlim_cur);
}

// Another device's tree in a sync this device keeps a folder in whose database cannot be opened at
// the start for a cause other than damage (here a folder in the file's place; at large, no
// descriptor left): the start goes on without it, and the tree is tried again when next read, so
// that it works once the cause is gone.
TEST_F(StoreCheckTest, AnotherDevicesTreeThatCannotBeOpenedAtTheStartIsTriedAgain) {
  MakeStore();
  const std::string path = TreeDb(kRemoteUuid);
  ASSERT_TRUE(std::filesystem::remove(path));
  ASSERT_TRUE(std::filesystem::create_directory(path));
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  EXPECT_GE(log_.Count("Open database of another device's tree"), 1);
  EXPECT_FALSE(WriteFileRow(kRemoteUuid, "/while-blocked"));
  ASSERT_TRUE(std::filesystem::remove(path));
  EXPECT_TRUE(WriteFileRow(kRemoteUuid, "/after"));
  EXPECT_EQ(1, FileRows(kRemoteUuid));
}

// The start reads each tree row once: nothing in its query walks the rows of a tree's sync again
// for each row, so a sync naming thousands of folders costs their number, not its square.
TEST_F(StoreCheckTest, TheStartWalksNoSubqueryPerTreeRow) {
  ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
  ShutdownContentFramework();
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(MainDb().c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  std::string sql = "EXPLAIN QUERY PLAN SELECT ";
  const std::vector<std::string> columns = StartupTreeColumns();
  for (size_t i = 0; i < columns.size(); ++i) sql += (i > 0 ? ", " : "") + columns[i];
  sql += std::string(" FROM ") + TableTree::NAME + " WHERE " + TableTree::COLUMN_STATUS + " = 0";
  sqlite3_stmt* plan = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &plan, nullptr))
      << sqlite3_errmsg(db);
  std::vector<std::string> steps;
  while (sqlite3_step(plan) == SQLITE_ROW) {
    steps.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
  }
  sqlite3_finalize(plan);
  sqlite3_close(db);
  ASSERT_FALSE(steps.empty());
  for (const std::string& step : steps)
    EXPECT_EQ(std::string::npos, step.find("CORRELATED")) << step;
}

}  // namespace
}  // namespace qv
