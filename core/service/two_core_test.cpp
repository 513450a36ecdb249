// Two cores of one account, each in a network namespace of its own joined by a veth pair: this
// process runs one, a child process (this test binary again, in the child role) the other. They
// find each other by discovery, exchange their device information, and then list and download
// across.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/messaging/worker.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/service/quorvel_kernel.h"
#include "core/service/worker_pools.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

constexpr char kChildRole[] = "QV_TWO_CORE_CHILD";
constexpr char kChildDir[] = "QV_TWO_CORE_DIR";
constexpr char kChildOut[] = "QV_TWO_CORE_OUT";
constexpr char kFileContent[] = "bytes that only the child holds\n";

// With QV_TEST_LOG set, the core's lines go to the standard error stream (for a failing run).
class StderrLogger : public ILogger {
 public:
  void AppendToLog(int level, const char* file, int line, const char*, int, const char* msg,
                   size_t len) override {
    fprintf(stderr, "[%d %s:%d] %.*s\n", level, file, line, static_cast<int>(len), msg);
  }
};
StderrLogger stderr_logger;

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void PutRow(const std::string& tree_uuid, const std::string& path, int type, int64_t length,
            const std::string& sha1, int64_t mtime_ms, int64_t usn) {
  ContentValues v;
  v.Put(TableFile::COLUMN_PATH, path);
  v.Put(TableFile::COLUMN_TYPE, static_cast<int32_t>(type));
  v.Put(TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
  v.Put(TableFile::COLUMN_MTIME, mtime_ms);
  v.Put(TableFile::COLUMN_LENGTH, length);
  v.Put(TableFile::COLUMN_USN, usn);
  v.Put(TableFile::COLUMN_SHA1, sha1);
  v.Put(TableFile::COLUMN_WIN_ATTR, static_cast<int32_t>(0));
  v.Put(TableFile::COLUMN_UNIX_ATTR, static_cast<int32_t>(type == 1 ? 0644 : 0755));
  v.Put(TableFile::COLUMN_ANDROID_ATTR, static_cast<int32_t>(0));
  v.Put(TableFile::COLUMN_LOCAL_VCLOCK, static_cast<int32_t>(1));
  (void)GetContentResolver()->Insert(TableFile::GenUri(tree_uuid), v, OP_ON_CONFLICT_REPLACE);
}

// The child's part: its end of the veth pair, a core of the same account, one sync with a tree
// that keeps everything ("/" a favourite) and whose rows are written here (no scan runs), then
// it waits to be killed.
void RunChildCore() {
  const std::string dir = getenv(kChildDir);
  const int out = atoi(getenv(kChildOut));
  if (system("ip link set lo up && ip addr add 10.78.0.2/24 dev qv1 && ip link set qv1 up && "
             "ip route add 224.0.0.0/4 dev qv1") != 0) {
    _exit(3);
  }
  IQuorvelKernel* kernel = GetQuorvelKernel("actual");
  const std::string app_data = dir + "/child";
  const std::string root = dir + "/child_tree";
  if (OsCreateDirectory(app_data, true) != 0 || OsCreateDirectory(root + "/a", true) != 0 ||
      kernel->Initialize(app_data.c_str(), "user", "passwd1234", nullptr) != 0 ||
      kernel->Startup(app_data.c_str(), -1, nullptr, nullptr) != 0) {
    _exit(4);
  }
  SyncInfo sync;
  TreeInfo tree;
  if (kernel->CreateSync("shared", &sync) != 0 ||
      kernel->CreateTree(sync.sync_id, root.c_str(), &tree) != 0 ||
      kernel->AddFavorite(tree.tree_id, "/") != 0) {
    _exit(5);
  }
  const std::string file = root + "/c";
  if (!WriteFile(file, kFileContent) || !WriteFile(root + "/a/b", "b")) _exit(6);
  struct stat st;
  stat(file.c_str(), &st);
  std::string sha1;
  (void)Sha1Hex(kFileContent, &sha1);
  std::string b_sha1;
  (void)Sha1Hex("b", &b_sha1);
  struct stat b_st;
  stat((root + "/a/b").c_str(), &b_st);
  PutRow(tree.tree_uuid, "/a", 2, 0, "", 1000, 1);
  PutRow(tree.tree_uuid, "/a/b", 1, 1, b_sha1, b_st.st_mtim.tv_sec * 1000LL, 2);
  PutRow(tree.tree_uuid, "/c", 1, static_cast<int64_t>(strlen(kFileContent)), sha1,
         st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000, 3);
  const std::string ready = "ready " + sync.sync_uuid + "\n";
  if (write(out, ready.data(), ready.size()) < 0) _exit(7);
  // The parent ends this process; a bound keeps a lost child from living on. Idling, not a wait.
  for (int i = 0; i < 1200; ++i) usleep(100 * 1000);
  _exit(0);
}

TEST(TwoCoreChild, Serve) {
  if (getenv(kChildRole) == nullptr) GTEST_SKIP() << "only the two-core test starts this role";
  RunChildCore();
}

class TwoCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_ASSERT_PRIVATE_NETNS();
    // The child starts before anything of this process runs a thread.
    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(0, pipe(to_parent));
    ASSERT_EQ(0, pipe(to_child));
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      close(to_parent[0]);
      close(to_child[1]);
      char go = 0;
      if (unshare(CLONE_NEWNET) != 0 || write(to_parent[1], "u", 1) != 1 ||
          read(to_child[0], &go, 1) != 1) {
        _exit(2);
      }
      setenv(kChildRole, "1", 1);
      setenv(kChildDir, dir_.path().c_str(), 1);
      setenv(kChildOut, std::to_string(to_parent[1]).c_str(), 1);
      execl("/proc/self/exe", "service_tests", "--gtest_filter=TwoCoreChild.Serve",
            static_cast<char*>(nullptr));
      _exit(2);
    }
    close(to_parent[1]);
    close(to_child[0]);
    from_child_ = to_parent[0];
    char unshared = 0;
    ASSERT_EQ(1, read(from_child_, &unshared, 1));
    // The link of an earlier case went with its child's namespace: make the pair again as the
    // namespace wrapper made it.
    if (system("ip link show qv1 >/dev/null 2>&1") != 0) {
      ASSERT_EQ(0, system("ip link add qv0 type veth peer name qv1 && ip link set qv0 up && "
                          "ip addr add 10.78.0.1/24 dev qv0 && ip route add 224.0.0.0/4 dev qv0"));
    }
    ASSERT_EQ(0, system(("ip link set qv1 netns " + std::to_string(child_)).c_str()));
    ASSERT_EQ(1, write(to_child[1], "m", 1));
    close(to_child[1]);

    kernel_ = GetQuorvelKernel("actual");
    if (getenv("QV_TEST_LOG") != nullptr) LogInitialize(&stderr_logger);
    Config::ResetToDefaults();
    app_data_ = dir_.Sub("parent");
    ASSERT_EQ(0, OsCreateDirectory(app_data_, false));
    ASSERT_EQ(0, kernel_->Initialize(app_data_.c_str(), "user", "passwd1234", nullptr));
    ASSERT_EQ(0, kernel_->Startup(app_data_.c_str(), -1, nullptr, nullptr));
    ASSERT_TRUE(CreateWorker(WORKER_OUTER) != nullptr) << "the kernel's peer workers are missing";
  }

  void TearDown() override {
    KillChild();
    if (kernel_ != nullptr) kernel_->Shutdown();
    if (from_child_ >= 0) close(from_child_);
    LogInitialize(nullptr);
  }

  void KillChild() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
  }

  // The child's sync uuid once its core is up (bounded generously).
  std::string WaitChildReady() {
    std::string line;
    char c = 0;
    fd_set fds;
    for (;;) {
      FD_ZERO(&fds);
      FD_SET(from_child_, &fds);
      timeval wait = {60, 0};
      if (select(from_child_ + 1, &fds, nullptr, nullptr, &wait) != 1) return "";
      if (read(from_child_, &c, 1) != 1) return "";
      if (c == '\n') break;
      line.push_back(c);
    }
    return line.rfind("ready ", 0) == 0 ? line.substr(6) : "";
  }

  // This core's id of the child's sync once device information has been exchanged and the
  // child's tree is listed; -1 when that does not happen within the bound. Discovery is asked to
  // look again now and then rather than waiting for its own period.
  int WaitChildSync(const std::string& sync_uuid) {
    int found = -1;
    int polls = 0;
    (void)test::WaitUntil(
        [&] {
          if (polls++ % 8 == 0) IssueDiscoverBroadcast();
          QuerySyncInfoResult result;
          if (kernel_->QuerySyncInfo(&result) != 0) return false;
          for (const SyncInfo& sync : result.sync_infos) {
            for (const TreeInfo& tree : sync.trees) {
              if (sync.sync_uuid == sync_uuid && !tree.is_local) found = sync.sync_id;
            }
          }
          return found != -1;
        },
        60000, 250);
    return found;
  }

  // The sync lists a tree of the child (any tree of another device).
  bool ChildTreeListed(int sync_id) {
    SyncInfo sync;
    if (kernel_->QuerySyncInfo(sync_id, &sync) != 0) return false;
    for (const TreeInfo& tree : sync.trees) {
      if (!tree.is_local) return true;
    }
    return false;
  }

  std::vector<std::pair<std::string, int>> List(int sync_id, const char* path) {
    ListSyncResult result;
    EXPECT_EQ(0, kernel_->ListSync(sync_id, path, &result));
    std::vector<std::pair<std::string, int>> names;
    for (const FileMeta& f : result.files) names.push_back({f.name, f.type});
    return names;
  }

  test::TempDir dir_;
  IQuorvelKernel* kernel_ = nullptr;
  std::string app_data_;
  pid_t child_ = -1;
  int from_child_ = -1;
};

TEST_F(TwoCoreTest, ListingAndDownloadReachTheOtherCore) {
  const std::string sync_uuid = WaitChildReady();
  ASSERT_FALSE(sync_uuid.empty()) << "the child core did not start";
  const int sync_id = WaitChildSync(sync_uuid);
  ASSERT_NE(-1, sync_id) << "the cores did not exchange device information";
  TreeInfo local;
  ASSERT_EQ(0, OsCreateDirectory(dir_.Sub("parent_tree"), true));
  ASSERT_EQ(0, kernel_->CreateTree(sync_id, dir_.Sub("parent_tree").c_str(), &local));

  // The top of the child's tree, each name once: a folder holding a file is one folder. The
  // child answers once this core's new tree has reached it; until then a listing holds only what
  // is here.
  const std::vector<std::pair<std::string, int>> top{{"a", 1}, {"c", 0}};
  std::vector<std::pair<std::string, int>> listed;
  (void)test::WaitUntil(
      [&] {
        listed = List(sync_id, "/");
        return !listed.empty();
      },
      30000, 200);
  EXPECT_EQ(top, listed);
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"b", 0}}), List(sync_id, "/a"));

  // A file that is no favourite comes down on request, byte for byte.
  const std::string target = dir_.Sub("download_c");
  int task = -1;
  ASSERT_EQ(0, kernel_->StartupDownload(sync_id, "/c", target, &task));
  DownloadStatus status;
  (void)test::WaitUntil(
      [&] {
        EXPECT_EQ(0, kernel_->QueryDownloadStatus(task, &status));
        return status.status == DOWNLOAD_STATE_DONE || status.status == DOWNLOAD_STATE_FAILED;
      },
      30000, 100);
  ASSERT_EQ(DOWNLOAD_STATE_DONE, status.status) << "error " << status.error_code;
  EXPECT_EQ(kFileContent, ReadFile(target));
  EXPECT_EQ(0, kernel_->ShutdownDownload(task));

  // Gone without a word: within the minute the copy already fetched still serves the listing.
  KillChild();
  EXPECT_EQ(top, List(sync_id, "/"));
}

// The account's token derives from what is stored: committing the same account again after a
// restart, when no password is held in memory any more, changes nothing for the other device; a
// new passphrase makes the two devices strangers, and the child's tree leaves this core's list.
TEST_F(TwoCoreTest, SameAccountAfterARestartKeepsTheOtherDevicesTrees) {
  const std::string sync_uuid = WaitChildReady();
  ASSERT_FALSE(sync_uuid.empty()) << "the child core did not start";
  ASSERT_NE(-1, WaitChildSync(sync_uuid)) << "the cores did not exchange device information";
  // A restart of the application: nothing held in memory survives it.
  kernel_->Shutdown();
  Config::ResetToDefaults();
  ASSERT_EQ(0, kernel_->Startup(app_data_.c_str(), -1, nullptr, nullptr));
  const int sync_id = WaitChildSync(sync_uuid);
  ASSERT_NE(-1, sync_id);
  ASSERT_EQ(0, kernel_->SetAccount("user", "passwd1234"));
  // Time for an announcement to travel and be acted on, had there been one: a window watched for
  // what must not happen, not a wait.
  for (int i = 0; i < 30; ++i) {
    usleep(100 * 1000);
    ASSERT_TRUE(ChildTreeListed(sync_id)) << "after " << i * 100 << " ms";
  }
  ASSERT_EQ(0, kernel_->SetAccount("another", "passwd1234"));
  EXPECT_TRUE(test::WaitUntil([&] { return !ChildTreeListed(sync_id); }, 30000, 100));
}

}  // namespace
}  // namespace qv
