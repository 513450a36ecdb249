// What the sync run tests share: two local trees of one sync in a temporary folder, scanned by the
// real refresh, a real transfer server on loopback with the tree-agent double, a put handler that
// applies each received push with PushSync and records what it carried, and a fake peer on the
// route port that wants every offered push.
#ifndef QV_TESTS_SUPPORT_SYNC_SYNC_RUN_TEST_ENV_H_
#define QV_TESTS_SUPPORT_SYNC_SYNC_RUN_TEST_ENV_H_

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/store/content/content_observer.h"
#include "core/store/sqlite/operation_list.h"
#include "core/sync/issue_find_request.h"
#include "core/sync/push_sync.h"
#include "core/sync/push_sync_meta.h"
#include "core/sync/refresh_task.h"
#include "core/sync/tree_change_observer.h"
#include "core/transfer/transfer_server.h"
#include "tests/support/fake_peer.h"
#include "tests/support/local_port.h"
#include "tests/support/sync/decision_test_fixture.h"
#include "tests/support/tree_agent_double.h"

namespace qv::test {

// Applies every received push for real, recording first how many stats and files it carried.
class ApplyingPutHandler : public IPutHandler {
 public:
  struct Push {
    int stats = 0;
    int files = 0;
    err_t result = ERR_OK;
  };
  err_t OnHandlePut(const std::string& tmp_dir) override {
    Push push;
    MsgPushSyncMeta meta;
    if (ReadPushSyncMetaFile(tmp_dir + "/.quorvel.meta", &meta) == ERR_OK) {
      push.stats = meta.remote_meta().stats_size();
    }
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tmp_dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename() != ".quorvel.meta") ++push.files;
    }
    push.result = PushSync(tmp_dir).Run();
    MutexAuto lock(&mutex_);
    pushes_.push_back(push);
    return push.result;
  }
  std::vector<Push> pushes() {
    MutexAuto lock(&mutex_);
    return pushes_;
  }

 private:
  Mutex mutex_;
  std::vector<Push> pushes_ GUARDED_BY(mutex_);
};

// Runs a callback after each batch applied on one table (on the writing thread).
class BatchHook : public ContentObserver {
 public:
  explicit BatchHook(std::function<void(int)> on_batch) : on_batch_(std::move(on_batch)) {}
  void* OnQueryChange() override { return nullptr; }
  void OnHandleChange(void*) override { on_batch_(++count_); }
  int count() const { return count_.load(); }

 private:
  std::function<void(int)> on_batch_;
  std::atomic<int> count_{0};
};

// With QV_TEST_LOG set, every line also goes to stderr.
class TeeLogger : public ILogger {
 public:
  explicit TeeLogger(ILogger* next) : next_(next) {}
  void AppendToLog(int level, const char* file, int line, const char* time, int thread_id,
                   const char* msg, size_t len) override {
    fprintf(stderr, "[%d %s:%d] %.*s\n", level, file, line, static_cast<int>(len), msg);
    next_->AppendToLog(level, file, line, time, thread_id, msg, len);
  }

 private:
  ILogger* next_;
};

class SyncRunTest : public DecisionTest {
 public:
  static constexpr int kSync = 1;
  static constexpr int kA = 1;
  static constexpr int kB = 2;

  void SetUp() override {
    DecisionTest::SetUp();
    if (getenv("QV_TEST_LOG") != nullptr) LogInitialize(&tee_);
    ResetAbortFlag();
    roots_[kA] = dir_.Sub("a");
    roots_[kB] = dir_.Sub("b");
    for (auto& [id, root] : roots_) ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // The route port answers push filters (wanting everything), the data port is the server.
    // The fake peer answers on a thread of its own, which a loaded machine running this under a
    // sanitizer may leave unscheduled for longer than a peer's 5 s: the run would then push
    // nothing, and a case that checks the pushed file would fail on scheduling alone. These cases
    // test what a push carries, not the protocol's wait; 60 s only stops a hang.
    SetPeerAnswerWaitMsForTesting(60000);
    peer_.On(MC_FILTER_PUSH_SYNC_META_REQUEST, [this](const PeerRequest& request) {
      ++filters_;
      MsgFilterPushSyncMetaRequest offered;
      request.ParseBody(&offered);
      MsgFilterPushSyncMetaResponse wanted;
      *wanted.mutable_stats() = offered.stats();
      return PeerAnswer::Reply(MC_FILTER_PUSH_SYNC_META_RESPONSE, wanted);
    });
    ASSERT_TRUE(peer_.Start());
    // This device's own ports come from the configuration.
    saved_route_port_ = Config::route_port();
    saved_data_port_ = Config::data_port();
    Config::set_route_port(peer_.port());
    InsertSync(kSync, TableSync::PERM_RDWR);
    for (int id : {kA, kB}) {
      InsertTree(id, kSync, 0, TableTree::BACKUP_NONE, roots_[id], true);
      ASSERT_EQ(SyncList::AddSyncList(id, SYNC_LIST_NULL), ERR_OK);
      agent_.AddTree(TreeUuid(id), id, kSync, roots_[id]);
    }
    ASSERT_EQ(test::StartOnFreePort(&data_port_,
                                    [this](int port) {
                                      return GetTransferServer()->Startup(port, &put_handler_,
                                                                          &agent_, nullptr);
                                    }),
              ERR_OK);
    Config::set_data_port(data_port_);
    AbortInit();
  }
  void TearDown() override {
    ResetAbortFlag();
    AbortClear();
    EXPECT_EQ(GetTransferServer()->Shutdown(), ERR_OK);
    peer_.Stop();
    SetPeerAnswerWaitMsForTesting(0);
    Config::set_route_port(saved_route_port_);
    Config::set_data_port(saved_data_port_);
    DecisionTest::TearDown();
  }

  const std::string& Root(int id) { return roots_[id]; }
  Uri FileUri(int id) { return TableFile::GenUri(TreeUuid(id)); }

  err_t Scan(int id) {
    RefreshTask task(TreeUuid(id), roots_[id], id, ReadFsTask::TYPE_NORMAL);
    return task.Run();
  }

  static void Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // Every entry below root except the hidden temporary folders: path -> content or "<dir>".
  static std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string rel =
          std::string("/").append(std::filesystem::relative(it->path(), root).string());
      if (rel.rfind("/.qvtm", 0) == 0) {
        out[rel] = "<tmp>";
        continue;
      }
      out[rel] = it->is_directory() ? "<dir>" : Read(it->path());
    }
    return out;
  }

  // Rows written straight into a tree's File table (no file on disk), usn from 1.
  void InsertRows(int tree_id, int count, const std::string& prefix, int status) {
    OperationList batch;
    for (int i = 0; i < count; ++i) {
      ContentValues* v = batch.NewInsert(FileUri(tree_id), OP_ON_CONFLICT_NONE)->GetContentValues();
      v->Put(TableFile::COLUMN_PATH, prefix + std::to_string(i));
      v->Put(TableFile::COLUMN_TYPE, static_cast<int32_t>(1));
      v->Put(TableFile::COLUMN_STATUS, static_cast<int32_t>(status));
      v->Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1600000000000));
      v->Put(TableFile::COLUMN_LENGTH, static_cast<int64_t>(0));
      v->Put(TableFile::COLUMN_USN, static_cast<int64_t>(i + 1));
      v->Put(TableFile::COLUMN_SHA1, Sha1Of(""));
      v->Put(TableFile::COLUMN_UNIX_ATTR, static_cast<int32_t>(0644));
      v->Put(TableFile::COLUMN_WIN_ATTR, static_cast<int32_t>(0));
      v->Put(TableFile::COLUMN_ANDROID_ATTR, static_cast<int32_t>(0644));
      v->Put(TableFile::COLUMN_LOCAL_VCLOCK, static_cast<int32_t>(1));
    }
    ASSERT_EQ(GetContentResolver()->ApplyBatch(TableFile::GenAuthority(TreeUuid(tree_id)), batch),
              count);
  }
  int RowCount(int tree_id) {
    return GetContentResolver()->QueryInt32(FileUri(tree_id), "COUNT(*)", -1, nullptr);
  }
  int64_t MaxUsn(int tree_id) {
    return GetContentResolver()->QueryInt64(FileUri(tree_id), "MAX(usn)", -1, nullptr);
  }
  static int64_t LastSync() {
    return GetContentResolver()->QueryInt64(TableSync::URI, TableSync::COLUMN_LAST_SYNC, -7,
                                            "%s = %d", TableSync::COLUMN_ID, kSync);
  }

  TeeLogger tee_{&log_};
  std::map<int, std::string> roots_;
  FakePeer peer_;
  std::atomic<int> filters_{0};
  int data_port_ = -1;
  int saved_route_port_ = 0;
  int saved_data_port_ = 0;
  TreeAgentDouble agent_;
  ApplyingPutHandler put_handler_;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_SYNC_SYNC_RUN_TEST_ENV_H_
