// What the scan tests share: a main database and tree databases in a temporary folder reached
// through the process-wide resolver, a real folder per local tree, the tree watcher holding the
// trees as live, and readers of the File rows as they are stored.
#ifndef QV_TESTS_SUPPORT_SYNC_SCAN_TEST_ENV_H_
#define QV_TESTS_SUPPORT_SYNC_SCAN_TEST_ENV_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/models/usn_content.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"
#include "core/sync/read_fs_task.h"
#include "core/sync/refresh_task.h"
#include "core/sync/tree_change_observer.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

// One File row as stored.
struct Row {
  int32_t id = -1;
  int32_t type = 0;
  int32_t status = 0;
  int64_t mtime = 0;
  int64_t length = 0;
  int64_t usn = 0;
  std::string sha1;
  int32_t unix_attr = 0;
  int32_t android_attr = 0;
  int32_t win_attr = 0;
  int32_t local_vclock = 0;
  bool remote_null = true;
  std::string remote;
};
using Rows = std::map<std::string, Row>;

// Calls a function with every log line, on the logging thread: a test uses it to act at an exact
// point of a task (the task logs each step as it adds it).
class HookLogger : public ILogger {
 public:
  explicit HookLogger(std::function<void(const std::string&)> hook) : hook_(std::move(hook)) {}
  void AppendToLog(int, const char*, int, const char*, int, const char* msg, size_t len) override {
    hook_(std::string(msg, len));
  }

 private:
  std::function<void(const std::string&)> hook_;
};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalContextInit();
    db_dir_ = dir_.Sub("Database");
    ASSERT_EQ(StartupContentFramework(db_dir_), ERR_OK);
    root_ = dir_.Sub("tree");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    tree_id_ = AddLocalTree(root_, TableSync::PERM_RDWR, TableTree::BACKUP_NONE);
    // As start-up does: the first usn handed out is above every stored one.
    ASSERT_EQ(GetMaxUsnFromContent(), ERR_OK);
  }

  void TearDown() override {
    LogInitialize(nullptr);
    AbortClear();
    ResetAbortFlag();
    ShutdownContentFramework();
    GlobalContextFinal();
  }

  // A sync with the permission and one local tree of it on root, with its database; the tree
  // watcher is restarted so the tree is live. Returns the tree id.
  int AddLocalTree(const std::string& root, int perm, int backup_type, int device_id = 0) {
    const int sync_id = InsertSync(perm);
    const int id = next_tree_id_++;
    ContentValues v;
    v.Put(TableTree::COLUMN_ID, static_cast<int32_t>(id));
    v.Put(TableTree::COLUMN_UUID, Uuid(id));
    v.Put(TableTree::COLUMN_ROOT, root);
    v.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    v.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
    v.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    v.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
    v.Put(TableTree::COLUMN_BACKUP_TYPE, static_cast<int32_t>(backup_type));
    v.Put(TableTree::COLUMN_IS_ENABLED, int32_t{1});
    auto provider = std::make_unique<TreeProvider>(Uuid(id));
    EXPECT_EQ(provider->OnCreate(db_dir_), ERR_OK);
    EXPECT_TRUE(GetContentResolver()->AddProvider(std::move(provider)));
    EXPECT_EQ(GetContentResolver()->Insert(TableTree::URI, v, OP_ON_CONFLICT_NONE), id);
    AbortClear();
    AbortInit();
    return id;
  }

  static int InsertSync(int perm) {
    static int n = 100;
    ContentValues v;
    v.Put(TableSync::COLUMN_UUID, Uuid(++n));
    v.Put(TableSync::COLUMN_NAME, "s");
    v.Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
    v.Put(TableSync::COLUMN_TYPE, TableSync::TYPE_NORMAL);
    v.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
    v.Put(TableSync::COLUMN_DEVICE_ID, int32_t{0});
    v.Put(TableSync::COLUMN_PERM, static_cast<int32_t>(perm));
    InsertResult r = GetContentResolver()->InsertEx(TableSync::URI, v, OP_ON_CONFLICT_NONE);
    EXPECT_TRUE(r.ok);
    return static_cast<int>(r.row_id);
  }

  err_t Refresh(int type = ReadFsTask::TYPE_NORMAL) {
    RefreshTask task(Uuid(tree_id_), root_, tree_id_, type);
    return task.Run();
  }

  Rows ReadRows(int tree_id = -1) const {
    static const char* const kColumns[] = {"id",
                                           "path",
                                           "type",
                                           "status",
                                           "mtime",
                                           "length",
                                           "usn",
                                           "sha1",
                                           "unix_attr",
                                           "android_attr",
                                           "win_attr",
                                           "local_vclock",
                                           "remote_vclock",
                                           "remote_vclock IS NULL"};
    Rows rows;
    std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
        TableFile::GenUri(Uuid(tree_id < 0 ? tree_id_ : tree_id)), kColumns, 14, nullptr, nullptr);
    while (cursor->MoveToNext()) {
      Row r;
      r.id = cursor->GetInt32(0);
      r.type = cursor->GetInt32(2);
      r.status = cursor->GetInt32(3);
      r.mtime = cursor->GetInt64(4);
      r.length = cursor->GetInt64(5);
      r.usn = cursor->GetInt64(6);
      r.sha1 = cursor->GetString(7);
      r.unix_attr = cursor->GetInt32(8);
      r.android_attr = cursor->GetInt32(9);
      r.win_attr = cursor->GetInt32(10);
      r.local_vclock = cursor->GetInt32(11);
      const char* blob = static_cast<const char*>(cursor->GetBlobBase(12));
      r.remote.assign(blob ? blob : "", blob ? cursor->GetBlobSize(12) : 0);
      r.remote_null = cursor->GetBool(13);
      rows[cursor->GetString(1)] = r;
    }
    return rows;
  }

  // Rewrites columns of the row at path as another writer would, with a usn of its own.
  void WriteRow(const std::string& path, ContentValues* values, int tree_id = -1) {
    Selection at_path("%s = ?", TableFile::COLUMN_PATH);
    at_path.Put(path);
    EXPECT_EQ(GetContentResolver()->sUpdate(
                  TableFile::GenUri(Uuid(tree_id < 0 ? tree_id_ : tree_id)), *values, at_path),
              1);
  }

  std::string Abs(const std::string& rel) const { return root_ + rel; }
  void Write(const std::string& rel, const std::string& content) const {
    std::ofstream(Abs(rel), std::ios::binary | std::ios::trunc) << content;
  }
  void Mkdir(const std::string& rel) const { ASSERT_EQ(mkdir(Abs(rel).c_str(), 0755), 0) << rel; }
  void SetMtime(const std::string& rel, int64_t ms) const {
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_usec = times[1].tv_usec = (ms % 1000) * 1000;
    ASSERT_EQ(utimes(Abs(rel).c_str(), times), 0) << rel;
  }
  int64_t Mtime(const std::string& rel) const {
    OsFileStat stat;
    EXPECT_EQ(OsStat(Abs(rel), &stat), 0) << rel;
    return stat.mtime;
  }
  static std::string Sha1(const std::string& content) {
    std::string hex;
    (void)Sha1Hex(content, &hex);
    return hex;
  }

  TempDir dir_;
  std::string db_dir_;
  std::string root_;
  int tree_id_ = 0;
  int next_tree_id_ = 1;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_SYNC_SCAN_TEST_ENV_H_
