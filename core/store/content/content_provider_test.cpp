/*
 * Drives the content resolver and its providers against real SQLite files in a temporary folder,
 * and checks what callers and observers see. The main fixture starts the framework before each
 * test and shuts it down afterwards, because tests reach the same process-wide resolver through
 * GetContentResolver(). A second fixture puts the databases on a very small disk, so that commits
 * and steps fail for lack of room. Small observers, guards and executors record when and on which
 * thread they were called. The threading tests wait with a time limit, so a lock held too long
 * shows up as a failed expectation. The last test needs no framework and checks who deletes a
 * step's helpers.
 */
#include "core/store/content/content_provider.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/os/os_thread.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_observer.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_config.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/operation_list.h"
#include "core/store/sqlite/selection.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// Upper limit for waits that are expected to succeed. A wait returns as soon as the result is
// ready, so a passing run does not spend these ten seconds.
constexpr auto kHangBound = std::chrono::seconds(10);

// Counts notifications and then runs an optional callback on the notifying thread. OnQueryChange
// gives null, so OnHandleChange has nothing to free. The count rises before the callback runs, so
// a callback already sees its own notification counted.
class CountingObserver : public ContentObserver {
 public:
  void* OnQueryChange() override { return nullptr; }
  void OnHandleChange(void*) override {
    ++count;
    if (on_change) on_change();
  }
  std::atomic<int> count{0};
  std::function<void()> on_change;
};

// A condition with a preset answer that counts how often it is asked. With add_value it also
// writes into the step's own values before answering, which shows whether the guard runs before
// the step's values are used. The text is kept as a bare pointer, so it must outlive the guard;
// the tests pass literals.
class Guard : public OperationCondition {
 public:
  explicit Guard(bool pass, const char* add_value = nullptr) : pass_(pass), add_(add_value) {}
  bool Evaluate(ContentOperation* op) override {
    ++evaluated;
    if (add_ != nullptr) op->GetContentValues()->Put(TableConfig::COLUMN_VALUE, add_);
    return pass_;
  }
  int evaluated = 0;

 private:
  bool pass_;
  const char* add_;
};

// Adds to a tally that lives outside the object, so several steps can share one. The batch test
// gives the same int to two steps and expects it to reach 2.
class Counter : public OperationPostProcess {
 public:
  explicit Counter(int* runs) : runs_(runs) {}
  void Evaluate() override { ++*runs_; }

 private:
  int* runs_;
};

// Gives each test its own folder and a freshly started framework. TearDown runs before the
// fixture's members are destroyed, so the framework is shut down while dir_ still exists.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ERR_OK, StartupContentFramework(Folder())); }
  void TearDown() override { ShutdownContentFramework(); }

  std::string Folder() const { return dir_.Sub("Database"); }

  // REPLACE lets a test write the same name twice. A failed ASSERT leaves only this helper, not
  // the test that called it, so the caller carries on with the failure recorded.
  static void PutConfig(const char* name, const char* value) {
    ContentValues v;
    v.Put(TableConfig::COLUMN_NAME, name);
    v.Put(TableConfig::COLUMN_VALUE, value);
    ASSERT_GT(GetContentResolver()->Insert(TableConfig::URI, v, OP_ON_CONFLICT_REPLACE), 0);
  }

  // Returns the table as sorted "name=value" strings, such as "a=1". The cursor is released on
  // return, so a caller can write afterwards without holding the connection.
  static std::vector<std::string> ConfigRows() {
    const char* columns[] = {TableConfig::COLUMN_NAME, TableConfig::COLUMN_VALUE};
    std::vector<std::string> rows;
    // The last argument is a WHERE template, so the sort order rides behind a condition that holds
    // for every row.
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->Query(TableConfig::URI, columns, 2, "1 ORDER BY name");
    while (cursor->MoveToNext()) {
      rows.push_back(std::string(cursor->GetString(0)) + "=" + cursor->GetString(1));
    }
    return rows;
  }

  test::TempDir dir_;
};

// Sends seven steps through one batch: a guarded insert, a blocked one, a failing one, an ignored
// one, an update that hits, a delete that misses and an update that misses in another table. It
// then checks the total, the rows credited to each step, the helpers that ran and who was
// notified.
TEST_F(ProviderTest, BatchGuardsStepsAndNotifications) {
  CountingObserver config_observer;
  CountingObserver device_observer;
  IContentResolver* resolver = GetContentResolver();
  ASSERT_TRUE(resolver->RegisterContentObserver(TableConfig::URI, false, &config_observer));
  ASSERT_TRUE(resolver->RegisterContentObserver(TableDevice::URI, false, &device_observer));
  // Notified only after the commit: another connection already sees the batch's rows.
  std::vector<std::string> seen_by_observer;
  // Reads through a separate SQLite connection, which cannot see uncommitted rows of the
  // resolver's connection. Were the observer called before the commit, seen_by_observer would lack
  // the row the batch wrote.
  config_observer.on_change = [&] {
    sqlite3* other = nullptr;
    sqlite3_open((Folder() + "/Quorvel.db").c_str(), &other);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(other, "SELECT name || '=' || value FROM Config ORDER BY name", -1, &stmt,
                       nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      seen_by_observer.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(other);
  };

  int post_runs = 0;
  int skipped_post_runs = 0;
  // The list takes ownership through the true passed to SetCondition, while the raw pointers stay
  // here to read the counters. Those reads are valid as long as list is alive.
  auto* pass = new Guard(true, "1");  // its step gets the value only when the guard runs
  auto* block = new Guard(false);
  OperationList list;
  InsertOperation* a = list.NewInsert(TableConfig::URI, OP_ON_CONFLICT_NONE);
  a->GetContentValues()->Put(TableConfig::COLUMN_NAME, "a");
  a->SetCondition(pass, true);
  a->SetPostProcess(new Counter(&post_runs), true);
  InsertOperation* b = list.NewInsert(TableConfig::URI, OP_ON_CONFLICT_NONE);
  b->GetContentValues()->Put(TableConfig::COLUMN_NAME, "b");
  b->SetCondition(block, true);
  b->SetPostProcess(new Counter(&skipped_post_runs), true);
  // A failing step: logged, counted as nothing, the rest still commit; its post-process runs.
  InsertOperation* dup = list.NewInsert(TableConfig::URI, OP_ON_CONFLICT_NONE);
  dup->GetContentValues()->Put(TableConfig::COLUMN_NAME, "a");
  // Shares post_runs with step a, so the final 2 means that the post-process ran after the
  // successful step and after the failing one.
  dup->SetPostProcess(new Counter(&post_runs), true);
  // An ignored insert still counts one.
  InsertOperation* ignored = list.NewInsert(TableConfig::URI, OP_ON_CONFLICT_IGNORE);
  ignored->GetContentValues()->Put(TableConfig::COLUMN_NAME, "a");
  // Two stages fill this condition: the template puts in the column name at once, giving "name =
  // ?", and the question mark is bound later to the "a" put into the selection.
  UpdateOperation* update = list.NewUpdate(TableConfig::URI, "%s = ?", TableConfig::COLUMN_NAME);
  update->GetContentValues()->Put(TableConfig::COLUMN_VALUE, "2");
  update->GetSelection()->Put("a");
  list.NewDelete(TableConfig::URI, "%s = 'nothing'", TableConfig::COLUMN_NAME);
  // No device row exists, so this update matches nothing. It is here to show that a step without
  // effect leaves the observer of its table uncalled.
  list.NewUpdate(TableDevice::URI, "%s = 42", TableDevice::COLUMN_ID)
      ->GetContentValues()
      ->Put(TableDevice::COLUMN_NAME, "x");
  ASSERT_EQ(7, list.GetCount());
  // Both ends are checked: index 7 is one past the last of seven steps and -1 lies before the
  // first. Each gives null.
  EXPECT_EQ(nullptr, list.GetAt(7));
  EXPECT_EQ(nullptr, list.GetAt(-1));

  // The 3 is made of the insert of a, the ignored insert and the update. The blocked insert, the
  // failed duplicate, the delete and the device update add nothing.
  EXPECT_EQ(3, resolver->ApplyBatch(ContentProvider::AUTHORITY, list));
  // Each step tells what it did, so a caller can tell the ignored insert from the applied one.
  std::vector<int32_t> applied;
  for (int i = 0; i < list.GetCount(); ++i) applied.push_back(list.GetAt(i)->GetAppliedRows());
  // These sum to 2, not to the 3 returned above, because the ignored insert counts towards the
  // batch but wrote no row.
  EXPECT_EQ((std::vector<int32_t>{1, 0, 0, 0, 1, 0, 0}), applied);

  // Step a got "1" from its guard and the later update turned it into "2", so the steps ran in
  // list order and saw each other's writes.
  EXPECT_EQ((std::vector<std::string>{"a=2"}), ConfigRows());
  EXPECT_EQ(1, pass->evaluated);
  EXPECT_EQ(1, block->evaluated);
  EXPECT_EQ(2, post_runs);
  // A step held back by its guard must not run its post-process either.
  EXPECT_EQ(0, skipped_post_runs);
  // The batch changed Config in more than one step, yet the observer hears of it once.
  EXPECT_EQ(1, config_observer.count);
  EXPECT_EQ((std::vector<std::string>{"a=2"}), seen_by_observer);
  EXPECT_EQ(0, device_observer.count);
  // No provider serves this authority, so the resolver answers -1 itself and the list is not run
  // again.
  EXPECT_EQ(-1, resolver->ApplyBatch("TreeProvider/no-such-tree", list));
  // The observers are locals, so they must be unregistered before the test returns; otherwise the
  // provider would keep pointers to dead objects.
  resolver->UnregisterContentObserver(TableConfig::URI, &config_observer);
  resolver->UnregisterContentObserver(TableDevice::URI, &device_observer);
}

// A tree database on a 1 MiB disk, registered with the framework, and batches of inserts of
// large rows into its File table.
class ProviderFullDiskTest : public ::testing::Test {
 protected:
  // Forty rows with paths above 2000 characters carry at least 80,000 bytes of text, so a batch
  // needs real room on the disk.
  static constexpr int kSteps = 40;

  // The small disk has to be in place before the framework creates its files in that folder. Where
  // it cannot be set up, the test is skipped before anything is started.
  void SetUp() override {
    folder_ = dir_.Sub("Database");
    disk_ = std::make_unique<test::SmallDisk>(folder_, 1);
    if (!disk_->ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_EQ(ERR_OK, StartupContentFramework(folder_));
    auto tree = std::make_unique<TreeProvider>(kUuid);
    ASSERT_EQ(ERR_OK, tree->OnCreate(folder_));
    // Read before the provider is moved into the resolver, since the local pointer is empty
    // afterwards.
    authority_ = tree->GetAuthority();
    ASSERT_TRUE(GetContentResolver()->AddProvider(std::move(tree)));
    ASSERT_TRUE(GetContentResolver()->RegisterContentObserver(uri_, true, &observer_));
    framework_ = true;
  }
  // GoogleTest calls TearDown after a skipped SetUp too. framework_ is set as SetUp's last act, so
  // a skipped test does not shut down a framework it did not start.
  void TearDown() override {
    if (!framework_) return;
    GetContentResolver()->UnregisterContentObserver(uri_, &observer_);
    ShutdownContentFramework();
  }

  // The index makes each path and usn distinct: i = 0 gives a path starting "/f0p" with usn 1, i =
  // 39 one starting "/f39p" with usn 40. Repeating an index in the same table would repeat the
  // path.
  void AddInsert(OperationList* list, int i) {
    ContentValues* v = list->NewInsert(uri_, OP_ON_CONFLICT_NONE)->GetContentValues();
    v->Put(TableFile::COLUMN_PATH, "/f" + std::to_string(i) + std::string(2000, 'p'));
    v->Put(TableFile::COLUMN_TYPE, int32_t{1});
    v->Put(TableFile::COLUMN_STATUS, int32_t{1});
    v->Put(TableFile::COLUMN_USN, int64_t{i + 1});
    v->Put(TableFile::COLUMN_SHA1, std::string(40, 'a'));
    v->Put(TableFile::COLUMN_MTIME, int64_t{1});
    v->Put(TableFile::COLUMN_LENGTH, int64_t{1});
    v->Put(TableFile::COLUMN_UNIX_ATTR, int32_t{0644});
    v->Put(TableFile::COLUMN_ANDROID_ATTR, int32_t{0644});
    v->Put(TableFile::COLUMN_WIN_ATTR, int32_t{0});
    v->Put(TableFile::COLUMN_LOCAL_VCLOCK, int32_t{1});
  }
  void AddInserts(OperationList* list) {
    for (int i = 0; i < kSteps; ++i) AddInsert(list, i);
  }

  // Counts through the resolver. A query that yields no row gives -1, so the tests can tell an
  // empty table (0) from one that could not be read.
  int64_t Rows() {
    const char* columns[] = {"count(*)"};
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->Query(uri_, columns, 1, nullptr);
    return cursor->MoveToNext() ? cursor->GetInt64(0) : -1;
  }

  // A step's guard that fills the disk, or gives its room back.
  struct DiskStep : OperationCondition {
    DiskStep(ProviderFullDiskTest* t, bool f) : test(t), fill(f) {}
    bool Evaluate(ContentOperation*) override {
      if (fill) {
        done = test->disk_->Fill(test->Filler());
      } else {
        // Deleting the filler file is what frees the space, and done records whether that worked.
        done = unlink(test->Filler().c_str()) == 0;
        // A guard may write through the same provider, in a batch of its own that nests in the
        // one under way.
        OperationList own;
        // Index kSteps is one past the outer batch's 0 to 39, so the nested row cannot clash with
        // any of theirs and a refusal has another cause.
        test->AddInsert(&own, kSteps);
        nested = GetContentResolver()->ApplyBatch(test->authority_, own);
      }
      return true;
    }
    // The guard reaches the disk, the authority and AddInsert through the fixture, which outlives
    // it because the lists that own such guards are locals of the test body.
    ProviderFullDiskTest* test;
    bool fill;
    bool done = false;
    // Starts at 0 so that the -1 expected later must have come from the nested ApplyBatch.
    int32_t nested = 0;
  };
  // Lies in the databases' own folder, so it takes its space from the same small disk.
  std::string Filler() const { return folder_ + "/filler"; }

  static constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Members are destroyed in reverse order, so disk_ goes while the folder held by dir_ is still
  // there.
  test::TempDir dir_;
  std::string folder_;
  std::unique_ptr<test::SmallDisk> disk_;
  std::string authority_;
  const Uri uri_ = TableFile::GenUri(kUuid);
  CountingObserver observer_;
  bool framework_ = false;
};

// A batch whose commit the full disk refuses kept nothing: it says so, each step reads as not
// applied, and no observer hears of rows that are not there.
TEST_F(ProviderFullDiskTest, ABatchWhoseCommitFailsCountsNothing) {
  OperationList list;
  AddInserts(&list);
  // The last step's guard takes the disk's last space after every row went into the cache.
  auto* fill = new DiskStep(this, true);
  // Step 39 is the last, so the 39 inserts before it have already run when the disk fills up.
  list.GetAt(kSteps - 1)->SetCondition(fill, true);
  EXPECT_EQ(-1, GetContentResolver()->ApplyBatch(authority_, list));
  EXPECT_TRUE(fill->done);
  // The earlier steps did insert their rows within the transaction. Their counts have to return to
  // 0 when the commit fails, or a caller would take lost rows for stored ones.
  for (int i = 0; i < kSteps; ++i) EXPECT_EQ(0, list.GetAt(i)->GetAppliedRows()) << i;
  EXPECT_EQ(0, observer_.count);
  unlink(Filler().c_str());
  // A 0 here means the table was read and is empty, because Rows() gives -1 when the query yields
  // nothing.
  EXPECT_EQ(0, Rows());
}

// The disk is full when a batch begins: its first step fails and SQLite ends the transaction
// under way. Room returns in the middle of the batch. The steps after it must not be kept one by
// one outside the transaction while the batch says it kept nothing: a copy of a peer's rows would
// then hold the later rows (the higher usns) and never ask again for the earlier ones.
TEST_F(ProviderFullDiskTest, AStepAfterTheFullDiskEndedTheTransactionIsNotKeptOnItsOwn) {
  // Filled before the batch starts, in contrast to the test above, so the failure comes from an
  // early step and not from the commit.
  ASSERT_TRUE(disk_->Fill(Filler()));
  OperationList list;
  AddInserts(&list);
  auto* room = new DiskStep(this, false);
  // Step 20 of 0 to 39 frees the space, so it and the 19 after it would have room to succeed if
  // they were run on their own.
  list.GetAt(kSteps / 2)->SetCondition(room, true);
  EXPECT_EQ(-1, GetContentResolver()->ApplyBatch(authority_, list));
  EXPECT_TRUE(room->done);
  // The nested batch is refused as well, although there is room by then: it belongs to an outer
  // batch whose transaction is already lost.
  EXPECT_EQ(-1, room->nested);
  for (int i = 0; i < kSteps; ++i) EXPECT_EQ(0, list.GetAt(i)->GetAppliedRows()) << i;
  EXPECT_EQ(0, Rows());
  EXPECT_EQ(0, observer_.count);
  // The connection is sound afterwards: the same batch goes through whole once there is room.
  OperationList again;
  // A new list with the same rows but without the guard. All 40 go in, which also proves that none
  // of the paths was left over from the lost batch.
  AddInserts(&again);
  EXPECT_EQ(kSteps, GetContentResolver()->ApplyBatch(authority_, again));
  EXPECT_EQ(kSteps, Rows());
}

// Runs a series of writes and compares three observers after each one: tree and Config watch
// exactly their URI, while the file observer also asks for descendants.
TEST_F(ProviderTest, ObserversHearOfChangesToWhatTheyWatch) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto tree = std::make_unique<TreeProvider>(uuid);
  ASSERT_EQ(ERR_OK, tree->OnCreate(Folder()));
  IContentResolver* resolver = GetContentResolver();
  ASSERT_TRUE(resolver->AddProvider(std::move(tree)));
  const Uri file_uri = TableFile::GenUri(uuid);

  CountingObserver tree_exact, config_exact, files;
  ASSERT_TRUE(resolver->RegisterContentObserver(TableTree::URI, false, &tree_exact));
  ASSERT_TRUE(resolver->RegisterContentObserver(TableConfig::URI, false, &config_exact));
  ASSERT_TRUE(resolver->RegisterContentObserver(file_uri, true, &files));

  // The three numbers are running totals after the step, not what the step adds. A step that
  // notifies nobody therefore repeats the numbers of the one before it.
  struct Step {
    const char* name;
    std::function<void()> write;
    int tree, config, file;
  };
  // Returns the values on the heap so that a test can build the array of pointers BulkInsert
  // takes. The caller has to keep the returned owners alive for the length of that call.
  auto file_values = [](const char* path) {
    auto v = std::make_unique<ContentValues>();
    v->Put(TableFile::COLUMN_TYPE, 1);
    v->Put(TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
    v->Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1));
    v->Put(TableFile::COLUMN_LENGTH, static_cast<int64_t>(1));
    v->Put(TableFile::COLUMN_USN, static_cast<int64_t>(1));
    v->Put(TableFile::COLUMN_SHA1, "");
    v->Put(TableFile::COLUMN_UNIX_ATTR, 0);
    v->Put(TableFile::COLUMN_ANDROID_ATTR, 0);
    v->Put(TableFile::COLUMN_WIN_ATTR, 0);
    v->Put(TableFile::COLUMN_LOCAL_VCLOCK, 1);
    v->Put(TableFile::COLUMN_PATH, path);
    return v;
  };
  const Step steps[] = {
      {"config insert", [] { PutConfig("k", "v"); }, 0, 1, 0},
      {"update changing nothing",
       [&] {
         // The condition matches no row, so the update returns 0 and the Config total stays at 1
         // from the step before.
         ContentValues v;
         v.Put(TableConfig::COLUMN_VALUE, "w");
         EXPECT_EQ(0,
                   resolver->Update(TableConfig::URI, v, "%s = 'none'", TableConfig::COLUMN_NAME));
       },
       0, 1, 0},
      {"bulk insert of two file rows",
       [&] {
         auto x = file_values("/x");
         auto y = file_values("/y");
         // Two rows go in with one call and the file total moves from 0 to 1: a bulk insert
         // notifies once, not once per row.
         const ContentValues* rows[] = {x.get(), y.get()};
         EXPECT_EQ(2, resolver->BulkInsert(file_uri, rows, 2, OP_ON_CONFLICT_NONE));
       },
       0, 1, 1},
      {"file delete", [&] { EXPECT_EQ(2, resolver->Delete(file_uri, nullptr)); }, 0, 1, 2},
      {"tree delete of nothing", [&] { EXPECT_EQ(0, resolver->Delete(TableTree::URI, nullptr)); },
       0, 1, 2},
  };
  // The steps build on each other and must run in order: the delete expects exactly the two file
  // rows inserted before it.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_EQ(step.tree, tree_exact.count);
    EXPECT_EQ(step.config, config_exact.count);
    EXPECT_EQ(step.file, files.count);
  }

  ASSERT_TRUE(resolver->UnregisterContentObserver(TableConfig::URI, &config_exact));
  // This write would have raised the total to 2 had the observer still been registered.
  PutConfig("k2", "v");
  EXPECT_EQ(1, config_exact.count);
  resolver->UnregisterContentObserver(TableTree::URI, &tree_exact);
  resolver->UnregisterContentObserver(file_uri, &files);
}

// An observer that needs an answer from another thread's query of the same database: that query
// waits for the connection mutex, so a writer that still held the mutex (or a cursor) while
// notifying would leave the observer waiting for itself.
TEST_F(ProviderTest, WritersLeaveTheConnectionBeforeObserversRun) {
  IContentResolver* resolver = GetContentResolver();
  CountingObserver observer;
  std::vector<bool> answered;
  observer.on_change = [&] {
    // Detached, so that a writer at fault makes the test fail instead of hang.
    auto done = std::make_shared<std::promise<void>>();
    // The promise is shared with the detached thread, which may set it long after this callback
    // has given up and returned. A promise on the callback's stack would be gone by then.
    std::future<void> reader = done->get_future();
    std::thread([done] {
      ConfigRows();
      done->set_value();
    }).detach();
    // Records the outcome and returns even on a timeout, so the writer is let go and the test can
    // report the failure.
    answered.push_back(reader.wait_for(std::chrono::seconds(2)) == std::future_status::ready);
  };
  ASSERT_TRUE(resolver->RegisterContentObserver(TableConfig::URI, false, &observer));

  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"single insert", [] { PutConfig("a", "1"); }},
      {"batch",
       [&] {
         OperationList list;
         // The insert sets just the name. REPLACE keeps the step from failing should the row exist
         // already.
         InsertOperation* op = list.NewInsert(TableConfig::URI, OP_ON_CONFLICT_REPLACE);
         op->GetContentValues()->Put(TableConfig::COLUMN_NAME, "b");
         EXPECT_EQ(1, resolver->ApplyBatch(ContentProvider::AUTHORITY, list));
       }},
      {"rows collected, cursor released, then written",
       [&] {
         // The inner scope ends the cursor before the first update. Updating inside the loop would
         // keep the cursor open while observers run, which is the very wait this test looks for.
         std::vector<std::string> names;
         {
           const char* columns[] = {TableConfig::COLUMN_NAME};
           std::unique_ptr<ICursor2> cursor =
               resolver->Query(TableConfig::URI, columns, 1, nullptr);
           while (cursor->MoveToNext()) names.emplace_back(cursor->GetString(0));
         }
         for (const std::string& name : names) {
           ContentValues v;
           // By now the table holds a and b from the cases before, so two updates run, one writing
           // "a!" and one "b!", and the observer answers each.
           v.Put(TableConfig::COLUMN_VALUE, name + "!");
           Selection by_name("%s = ?", TableConfig::COLUMN_NAME);
           by_name.Put(name);
           EXPECT_EQ(1, resolver->sUpdate(TableConfig::URI, v, by_name));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that the check below proves that this very write notified. Without
    // it the loop over answered could pass with nothing in it.
    answered.clear();
    c.write();
    ASSERT_FALSE(answered.empty());
    for (bool ok : answered) EXPECT_TRUE(ok);
  }
  resolver->UnregisterContentObserver(TableConfig::URI, &observer);
}

// Shows that an open cursor keeps the connection: a writer on another thread has to wait until the
// cursor is released, and then goes through.
TEST_F(ProviderTest, CursorOnOneThreadHoldsOffWriterOnAnother) {
  PutConfig("a", "1");
  IContentResolver* resolver = GetContentResolver();
  const char* columns[] = {TableConfig::COLUMN_NAME};
  std::unique_ptr<ICursor2> cursor = resolver->Query(TableConfig::URI, columns, 1, nullptr);
  ASSERT_TRUE(cursor->MoveToNext());

  // The future from std::async blocks in its destructor until the writer ends, so the cursor must
  // be released before this scope is left.
  auto writer = std::async(std::launch::async, [] {
    ContentValues v;
    v.Put(TableConfig::COLUMN_NAME, "b");
    v.Put(TableConfig::COLUMN_VALUE, "2");
    return GetContentResolver()->Insert(TableConfig::URI, v, OP_ON_CONFLICT_NONE);
  });
  // Here the timeout is the wanted result: the insert must still be waiting after 300 ms.
  // Releasing the cursor on the next line is what lets it finish.
  EXPECT_EQ(std::future_status::timeout, writer.wait_for(std::chrono::milliseconds(300)));
  cursor.reset();
  ASSERT_EQ(std::future_status::ready, writer.wait_for(kHangBound));
  EXPECT_GT(writer.get(), 0);
  EXPECT_EQ((std::vector<std::string>{"a=1", "b=2"}), ConfigRows());
}

// Runs what it is given on a thread of its own, one runnable at a time.
class ThreadExecutor : public IRunnableExecutor {
 public:
  // Waits for every thread it started, so no runnable is still at work once the executor is gone.
  ~ThreadExecutor() override {
    for (std::thread& t : threads_) t.join();
  }
  // Takes ownership: the runnable is deleted on its own thread after Run. The thread list has no
  // lock, so calls to Execute must not overlap.
  void Execute(IRunnable* runnable) override {
    threads_.emplace_back([runnable] {
      std::unique_ptr<IRunnable> owned(runnable);
      owned->Run();
    });
  }

 private:
  std::vector<std::thread> threads_;
};

// Splits a notification into two halves: OnQueryChange gathers a value, and OnHandleChange
// receives it on a thread of the executor that GetHandler names. Each half records its thread so
// the test can compare them.
class ExecutorObserver : public ContentObserver {
 public:
  explicit ExecutorObserver(IRunnableExecutor* executor) : executor_(executor) {}
  void* OnQueryChange() override {
    query_thread = std::this_thread::get_id();
    // Ownership of this int travels with the pointer to OnHandleChange, which frees it.
    return new int(42);
  }
  void OnHandleChange(void* change) override {
    std::unique_ptr<int> value(static_cast<int*>(change));
    // A promise can be set once and throws on a second call, so this observer serves a single
    // notification; the test makes one write while it is registered.
    handled.set_value({std::this_thread::get_id(), *value});
  }
  IRunnableExecutor* GetHandler() override { return executor_; }

  std::thread::id query_thread;
  std::promise<std::pair<std::thread::id, int>> handled;

 private:
  IRunnableExecutor* executor_;
};

TEST_F(ProviderTest, ObserverWithExecutorGathersOnTheWriterAndActsOnItsOwnThread) {
  ThreadExecutor executor;
  ExecutorObserver observer(&executor);
  std::future<std::pair<std::thread::id, int>> handled = observer.handled.get_future();
  ASSERT_TRUE(GetContentResolver()->RegisterContentObserver(TableConfig::URI, false, &observer));
  PutConfig("a", "1");
  // Can be read without waiting, because the gathering half ran on this thread before PutConfig
  // returned.
  EXPECT_EQ(std::this_thread::get_id(), observer.query_thread);
  ASSERT_EQ(std::future_status::ready, handled.wait_for(kHangBound));
  auto [thread, value] = handled.get();
  // The acting half must have run elsewhere, and the 42 shows that it got the very value gathered
  // on the writer's thread.
  EXPECT_NE(std::this_thread::get_id(), thread);
  EXPECT_EQ(42, value);
  GetContentResolver()->UnregisterContentObserver(TableConfig::URI, &observer);
}

TEST_F(ProviderTest, UnknownTableFailsWithoutSql) {
  IContentResolver* resolver = GetContentResolver();
  const Uri bogus("Content", ContentProvider::AUTHORITY, "/Version");
  const char* columns[] = {"version"};
  // Even a failed query gives a cursor object, so callers can go straight to MoveToNext without a
  // null check.
  std::unique_ptr<ICursor2> cursor = resolver->Query(bogus, columns, 1, nullptr);
  EXPECT_FALSE(cursor->MoveToNext());
  ContentValues v;
  v.Put("version", 9);
  // Writes report the unknown table as -1, which keeps it apart from a 0 for a write that matched
  // nothing.
  EXPECT_EQ(-1, resolver->Insert(bogus, v, OP_ON_CONFLICT_NONE));
  EXPECT_EQ(-1, resolver->Delete(bogus, nullptr));
  // Only the first path segment names the table.
  EXPECT_GT(resolver->Insert(
                Uri("Content", ContentProvider::AUTHORITY, "/Config/extra"),
                [] {
                  ContentValues c;
                  c.Put(TableConfig::COLUMN_NAME, "n");
                  return c;
                }(),
                OP_ON_CONFLICT_NONE),
            0);
}

// A step owns its guard and post-process only when told so: replaced owned objects are deleted,
// the same object set again without ownership goes back to the caller, borrowed ones are never
// deleted.
TEST(ContentOperationTest, OwnsOnlyWhatItWasGiven) {
  // Serves as guard and as post-process in one object, the two Evaluate forms differing in their
  // parameter. Its destructor adds to a counter outside the object, so a deletion can be observed
  // after it happened.
  struct Tracked : OperationCondition, OperationPostProcess {
    explicit Tracked(int* deleted) : deleted(deleted) {}
    ~Tracked() override { ++*deleted; }
    bool Evaluate(ContentOperation*) override { return true; }
    void Evaluate() override {}
    int* deleted;
  };
  int deleted = 0;
  {
    DeleteOperation op(TableConfig::URI);
    op.SetCondition(new Tracked(&deleted), true);
    op.SetCondition(new Tracked(&deleted), true);
    EXPECT_EQ(1, deleted);  // the first, replaced
    op.SetPostProcess(new Tracked(&deleted), true);
  }
  // Three objects were handed over: one went when it was replaced, the second guard and the
  // post-process went with the operation.
  EXPECT_EQ(3, deleted);

  deleted = 0;
  Tracked borrowed(&deleted);
  auto* handed_back = new Tracked(&deleted);
  {
    DeleteOperation op(TableConfig::URI);
    op.SetCondition(handed_back, true);
    op.SetCondition(handed_back, true);  // the same object again: kept, not deleted
    EXPECT_EQ(0, deleted);
    // Setting the same object with false withdraws the ownership given above, so the operation
    // leaves it alone when it is destroyed.
    op.SetCondition(handed_back, false);
    op.SetPostProcess(&borrowed, false);
    EXPECT_EQ(handed_back, op.GetCondition());
  }
  EXPECT_EQ(0, deleted);
  // Deleting it here is valid just because the operation gave it back. borrowed lives on the stack
  // and ends with the test, after the last check of the counter.
  delete handed_back;
  EXPECT_EQ(1, deleted);
}

}  // namespace
}  // namespace qv
