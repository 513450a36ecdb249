/*
 * Drives the process-wide kernel object through its public calls and checks what each start, stop,
 * refusal and setting leaves behind. The fixture hands every test a stopped kernel, a fresh data
 * folder and a log capture; a test stores an account with Initialize, then calls Startup, because
 * a start without an account answers ERR_CONFIG. Evidence comes from return codes, captured log
 * lines, rows read back from the store and timer schedules. After a stop or a failed start,
 * ExpectNothingRunning compares threads, ports, listener and context with the stopped state. Where
 * the kernel's own inner worker would get in the way or hide its traffic, a counting one takes its
 * place through the worker factory.
 */
#include "core/service/quorvel_kernel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/worker.h"
#include "core/foundation/os/folder_lock.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/os/os_timer.h"
#include "core/foundation/os/os_udp_socket.h"
#include "core/foundation/os/qv_timer_scheduler_thread.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/service/kernel_settings.h"
#include "core/service/worker_pools.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/content/tree_provider.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/local_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/numbered_uuid.h"
#include "tests/support/private_netns.h"
#include "tests/support/read_only_bind.h"
#include "tests/support/service/kernel_test_fixture.h"
#include "tests/support/service/service_test_env.h"
#include "tests/support/store/database_damage.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

using test::HeldPort;

// Counts one kind of event and ignores the others. A test can raise that event itself and learn
// from the count whether the listener is still registered.
class CountingListener : public IEventListener {
 public:
  void NotifySyncStart(int) override {}
  void NotifySyncFinish(int) override {}
  void NotifySyncModify() override { ++modified; }
  void NotifyBackupModify() override {}
  void NotifyDownloadFileNumber(int) override {}
  // Atomic because an event can be raised on one thread while the test thread reads the count.
  std::atomic<int> modified{0};
};

// An inner worker that answers every request it is handed with an empty answer and counts the
// codes, standing in for the inner worker the kernel registers.
std::mutex inner_codes_mutex;
// Kept outside the worker because the factory makes a new instance whenever it is called. Codes
// handled before a restart stay counted, so a test waiting for the second start asks for a total
// of 2.
std::vector<int> inner_codes;  // guarded by inner_codes_mutex

// Handles just the three codes its constructor registers. Tests never hold a pointer to the
// instance: they register a factory for WORKER_INNER and read the results through the static
// Count.
class CountingInnerWorker : public Worker {
 public:
  CountingInnerWorker() : Worker("inner") {
    for (MsgCode code : {MC_ISSUE_DEVICE_INFO_REQUEST, MC_ISSUE_PUSH_DEVICE_INFO_REQUEST,
                         MC_REPORT_DATA_REQUEST}) {
      // One handler per code, since a handler remembers its code and chooses from it both the body
      // type to parse into and the code of its answer.
      RegisterHandler(code, std::make_unique<Counter>(code));
    }
  }
  // Connects the backend endpoint first and the exit endpoint second. If the first connect fails,
  // its error is returned at once and the exit socket stays unconnected.
  err_t Initialize() override {
    if (err_t rc = backend_socket().Connect(inner_backend_uri); rc != ERR_OK) return rc;
    return exit_socket().Connect(exit_uri);
  }

  // Scans the whole list under the lock, because a handler may be appending on the worker's thread
  // at the same moment.
  static int Count(int code) {
    std::lock_guard<std::mutex> lock(inner_codes_mutex);
    return static_cast<int>(std::count(inner_codes.begin(), inner_codes.end(), code));
  }

 private:
  // Takes any body: the test counts codes only.
  class Counter : public MessageHandler {
   public:
    explicit Counter(MsgCode code) : code_(code) {}
    // Gives the member whose type matches the code. The default branch serves
    // MC_REPORT_DATA_REQUEST, the third code registered, so a code added to the constructor needs
    // a case here unless it carries the same body. The message stays owned by the handler and is
    // reused for the next request.
    google::protobuf::MessageLite* mutable_msg() override {
      switch (code_) {
        case MC_ISSUE_DEVICE_INFO_REQUEST:
          return &device_info_;
        case MC_ISSUE_PUSH_DEVICE_INFO_REQUEST:
          return &push_;
        default:
          return &report_;
      }
    }
    // Counts first and answers second, so by the time a requester has its answer the request is
    // already in the count.
    err_t HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) override {
      {
        // The inner block ends the lock before the send below, which keeps a slow send from
        // holding up a test that is polling Count.
        std::lock_guard<std::mutex> lock(inner_codes_mutex);
        inner_codes.push_back(code_);
      }
      MsgHead head;
      head.set_version(1);
      // The answer's code is the request's code plus one, which relies on each of these requests
      // having its answer numbered right after it.
      head.set_code(static_cast<MsgCode>(code_ + 1));
      head.set_level(EL_NONE);
      head.set_uuid("");
      const std::string bytes = head.SerializeAsString();
      // Flag 0 without ZMQ_SNDMORE makes this a complete one-frame message: a head with no body
      // behind it. zmq_send gives -1 on failure, which becomes ERR_ZMQ.
      return zmq_send(socket.handle(), bytes.data(), bytes.size(), 0) < 0 ? ERR_ZMQ : ERR_OK;
    }

   private:
    MsgCode code_;
    MsgIssueDeviceInfoRequest device_info_;
    MsgIssuePushDeviceInfoRequest push_;
    MsgReportDataRequest report_;
  };
};

// Waits (bounded generously) until the inner worker has counted at least n of code.
bool WaitInnerCount(int code, int n) {
  // n is a total since the process began, not an increase since the call. The test is for at least
  // n, as a timer may add further requests between two polls.
  return test::WaitUntil([&] { return CountingInnerWorker::Count(code) >= n; });
}

// True when a socket of the type can take the port now (nothing of the core holds it).
bool PortFree(int type, int port) { return HeldPort(type, port, true).ok(); }

// All tests share one kernel object, so each has to give it back stopped and with the process-wide
// settings restored. TearDown does this even when a test ends early at a failed assertion.
class QuorvelKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests bind and probe fixed ports such as 9525, 9527 and 8848. In a network namespace of
    // their own these cannot collide with another program on the machine.
    QV_ASSERT_PRIVATE_NETNS();
    // The concrete type is needed for the timer accessors. A null result passes through the cast
    // unchanged, so the assertion on the next line still catches it.
    kernel_ = static_cast<QuorvelKernel*>(GetQuorvelKernel("actual"));
    ASSERT_NE(nullptr, kernel_);
    // Config is static state, and values loaded by an earlier test's start would otherwise carry
    // over into this one.
    Config::ResetToDefaults();
    // Taken while the kernel is stopped, as the baseline that ExpectNothingRunning compares with.
    threads_before_ = test::CountThreads();
    LogInitialize(&log_);
    app_data_ = dir_.Sub("quorvel");
    ASSERT_EQ(0, OsCreateDirectory(app_data_, false));
  }

  void TearDown() override {
    // First of all, because a running core still uses listener_ and log_, which are destroyed with
    // the fixture right after this method. The null check matters since TearDown also runs when
    // SetUp failed on a missing kernel.
    if (kernel_ != nullptr) kernel_->Shutdown();
    RegisterWorkerFactory(WORKER_INNER, nullptr);
    // The capture is a member of the fixture, so the logger must let go of it before the fixture
    // is destroyed.
    LogInitialize(nullptr);
    SetKernelSettings(KernelSettings());
  }

  // Stores the account "user" in the test's data folder, the step Startup depends on. Tests also
  // call it on a running core or a locked folder to see it refused.
  err_t Initialize() {
    return static_cast<err_t>(
        kernel_->Initialize(app_data_.c_str(), "user", "passwd1234", nullptr));
  }
  // A discover_port of -1 keeps the stored port, and a null prefix passes no tree root prefix. The
  // fixture's listener goes with every start, which is what lets ExpectNothingRunning check that a
  // stop removed it.
  err_t Startup(int discover_port = -1, const char* prefix = nullptr) {
    return static_cast<err_t>(
        kernel_->Startup(app_data_.c_str(), discover_port, &listener_, prefix));
  }

  // Nothing of a failed or stopped core is left: threads, timers, ports, the listener.
  void ExpectNothingRunning() {
    // The baseline dates from before the first start of the test, so a thread left over by an
    // earlier start in the same test shows up here as well.
    EXPECT_EQ(threads_before_, test::CountThreads());
    EXPECT_FALSE(OsTimer::GetScheduler()->IsRunning());
    // 9527 is the default route port and 9525 the default data port, both TCP; 8848 is the default
    // discovery port, which is UDP.
    EXPECT_TRUE(PortFree(SOCK_STREAM, 9527));
    EXPECT_TRUE(PortFree(SOCK_STREAM, 9525));
    EXPECT_TRUE(PortFree(SOCK_DGRAM, 8848));
    // The count is compared with its value a moment ago rather than with 0, because the core may
    // have reported changes while it ran. Raising the event by hand must then leave it unchanged.
    const int before = listener_.modified.load();
    GetEventNotifier()->NotifySyncModify();
    EXPECT_EQ(before, listener_.modified.load());
    EXPECT_EQ(nullptr, GetGlobalContext());
  }

  // 0 means the timer is not scheduled and 1 that it is. A value of 2 would mean it was scheduled
  // again without the first schedule being cancelled, and would fire twice as often.
  static int Schedules(OsTimer* timer) { return OsTimer::GetScheduler()->CountSchedules(timer); }

  // For rows that are already in the store: the asserted count of 1 fails if the id has no row.
  // Marking the row online and own gives it the properties of a real peer, so its id is what is
  // left to tell it apart.
  static void UpdateDevice(int id, int route_port) {
    ContentValues v;
    v.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_ONLINE);
    v.Put(TableDevice::COLUMN_IS_MINE, true);
    v.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(route_port));
    ASSERT_EQ(1, GetContentResolver()->Update(TableDevice::URI, v, "%s = %d",
                                              TableDevice::COLUMN_ID, id));
  }
  // Adds a new row, unlike UpdateDevice. The uuid number follows from the id, for example 105 for
  // device 5, so devices with different ids do not share one.
  static void InsertOwnDevice(int id, int route_port) {
    test::PutDevice(id, test::Uuid(100 + id), "peer", true, true, 2, route_port);
  }
  static void InsertIp(int device_id, const std::string& ip) { test::PutDeviceIp(device_id, ip); }

  // Not owned: the lookup gives the same object each time, and it outlives the fixture.
  QuorvelKernel* kernel_ = nullptr;
  test::TempDir dir_;
  test::LogCapture log_;
  CountingListener listener_;
  std::string app_data_;
  int threads_before_ = 0;
};

// An unknown, an empty and a null name give nullptr rather than a default object, so a caller has
// to check the result.
TEST_F(QuorvelKernelTest, OnlyActualGivesTheCore) {
  EXPECT_EQ(kernel_, GetQuorvelKernel("actual"));
  EXPECT_EQ(nullptr, GetQuorvelKernel("virtual"));
  EXPECT_EQ(nullptr, GetQuorvelKernel(""));
  EXPECT_EQ(nullptr, GetQuorvelKernel(nullptr));
}

// Each method is called on a stopped core and must answer without crashing, even though no store,
// worker or timer exists then. Integer calls answer 1 and text calls an empty string, and each
// logs a line naming itself.
TEST_F(QuorvelKernelTest, StoppedCoreAnswersItsNotStartedValues) {
  struct Case {
    // The name as the log line has it, which is not always the method's: GetFavoriteStatus logs
    // "IsFavorite", CancelShareSync logs "SetShareSyncPerm" and AddBackupTargetDevice logs
    // "AddBackupTragetDevice". The rows match those texts exactly, so changing a message in the
    // kernel means changing its row.
    const char* line_name;
    std::function<int()> call;
    int expected;
  };
  QuorvelKernel* k = kernel_;
  // Output arguments shared by the rows. What a stopped core leaves in them is not checked, just
  // the answer and the log line.
  SyncInfo sync;
  TreeInfo tree;
  BackupInfo backup;
  int out = 0;
  std::string blob;
  QuerySyncInfoResult syncs;
  QueryBackupInfoResult backups;
  TreeStatus tree_status;
  TreePairStatus pair_status;
  DiscoverDeviceResult discovered;
  DownloadStatus download;
  ListBackupTargetDeviceResult targets;
  std::vector<std::string> folders;
  const std::vector<Case> cases = {
      {"GetDiscoverPort", [&] { return k->GetDiscoverPort(); }, 1},
      {"GetRoutePort", [&] { return k->GetRoutePort(); }, 1},
      {"GetDataPort", [&] { return k->GetDataPort(); }, 1},
      {"GetSyncInterval", [&] { return k->GetSyncInterval(); }, 1},
      {"SetDeviceName", [&] { return k->SetDeviceName("n"); }, 1},
      {"SetAccount", [&] { return k->SetAccount("u", "p"); }, 1},
      {"SetDiscoverPort", [&] { return k->SetDiscoverPort(2000); }, 1},
      {"SetRoutePort", [&] { return k->SetRoutePort(2000); }, 1},
      {"SetDataPort", [&] { return k->SetDataPort(2000); }, 1},
      {"GetTransferThreadCount", [&] { return k->GetTransferThreadCount(); }, 1},
      {"SetTransferThreadCount", [&] { return k->SetTransferThreadCount(2); }, 1},
      {"GetUploadLimit", [&] { return static_cast<int>(k->GetUploadLimit()); }, 1},
      {"GetDownloadLimit", [&] { return static_cast<int>(k->GetDownloadLimit()); }, 1},
      {"SetUploadLimit", [&] { return k->SetUploadLimit(5); }, 1},
      {"SetDownloadLimit", [&] { return k->SetDownloadLimit(5); }, 1},
      {"SetSyncInterval", [&] { return k->SetSyncInterval(5); }, 1},
      {"QuerySyncInfo", [&] { return k->QuerySyncInfo(&syncs); }, 1},
      {"QuerySyncInfo", [&] { return k->QuerySyncInfo(1, &sync); }, 1},
      {"CreateSync", [&] { return k->CreateSync("s", &sync); }, 1},
      {"DestroySync", [&] { return k->DestroySync(1); }, 1},
      {"ImportSync", [&] { return k->ImportSync("b", &sync); }, 1},
      {"ExportSync", [&] { return k->ExportSync(1, &blob); }, 1},
      {"CreateTree", [&] { return k->CreateTree(1, "/r", &tree); }, 1},
      {"DestroyTree", [&] { return k->DestroyTree(1); }, 1},
      {"QueryTreeInfo", [&] { return k->QueryTreeInfo(1, &tree); }, 1},
      {"SetTreeRoot", [&] { return k->SetTreeRoot(1, "/r"); }, 1},
      {"AddFavorite", [&] { return k->AddFavorite(1, "/a"); }, 1},
      {"DelFavorite", [&] { return k->DelFavorite(1, "/a"); }, 1},
      {"IsFavorite", [&] { return k->GetFavoriteStatus(1, "/a"); }, 1},
      {"SyncOnce", [&] { return k->SyncOnce(1); }, 1},
      {"QueryTreeStatus", [&] { return k->QueryTreeStatus(1, &tree_status); }, 1},
      {"QueryTreePairStatus", [&] { return k->QueryTreePairStatus(1, 2, &pair_status); }, 1},
      {"StartupDiscoverDevice", [&] { return k->StartupDiscoverDevice(1, &out); }, 1},
      {"GetDiscoveredDevice", [&] { return k->GetDiscoveredDevice(1, &discovered); }, 1},
      {"ShutdownDiscoverDevice", [&] { return k->ShutdownDiscoverDevice(1); }, 1},
      {"ShareSync", [&] { return k->ShareSync(1, 0, 3); }, 1},
      {"SetShareSyncPerm", [&] { return k->CancelShareSync(1, 1); }, 1},
      {"DisconnectShareSync", [&] { return k->DisconnectShareSync(1); }, 1},
      {"SetShareSyncPerm", [&] { return k->SetShareSyncPerm(1, 1, 3); }, 1},
      {"GetShareSyncPerm", [&] { return k->GetShareSyncPerm(1, 1, &out); }, 1},
      {"StartupDownload", [&] { return k->StartupDownload(1, "/a", "/t", &out); }, 1},
      {"ShutdownDownload", [&] { return k->ShutdownDownload(1); }, 1},
      {"QueryDownloadStatus", [&] { return k->QueryDownloadStatus(1, &download); }, 1},
      {"SetBackground", [&] { return k->SetBackground(); }, 1},
      {"SetForeground", [&] { return k->SetForeground(); }, 1},
      {"QueryBackupInfo", [&] { return k->QueryBackupInfo(&backups); }, 1},
      {"QueryBackupInfo", [&] { return k->QueryBackupInfo(1, &backup); }, 1},
      {"CreateBackup", [&] { return k->CreateBackup("b", "/r", &backup); }, 1},
      {"DestroyBackup", [&] { return k->DestroyBackup(1); }, 1},
      {"AddBackupTragetDevice", [&] { return k->AddBackupTargetDevice(1, 1, &tree, "/r"); }, 1},
      {"AddBackupTragetDevice", [&] { return k->AddBackupTarget(1, 1, &tree, "/r"); }, 1},
      {"DelBackupDevice", [&] { return k->DelBackupTargetDevice(1, 1); }, 1},
      {"DelBackupDevice", [&] { return k->DelBackupTarget(1); }, 1},
      {"ListBackupTargetDevice", [&] { return k->ListBackupTargetDevice(1, &targets); }, 1},
      {"EnableSync", [&] { return k->EnableSync(1); }, 1},
      {"DisableSync", [&] { return k->DisableSync(1); }, 1},
      {"SetBackupRoot", [&] { return k->SetBackupRoot("/r"); }, 1},
      {"SetSyncMode", [&] { return k->SetSyncMode(1, 2, 0, 0); }, 1},
      {"GetSyncMode", [&] { return k->GetSyncMode(1, 2, &out, &out); }, 1},
      {"SetLocalDeviceAsCreator", [&] { return k->SetLocalDeviceAsCreator(1); }, 1},
      {"QueryFoldersWaitingForDisk", [&] { return k->QueryFoldersWaitingForDisk(1, &folders); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_name);
    EXPECT_EQ(c.expected, c.call());
    EXPECT_TRUE(log_.Has(LOG_ERROR,
                         std::string("You can not call ") + c.line_name + " before call startup"));
  }
  // The text getters have no number to answer with, so an empty string stands for "not started"
  // and they need a table of their own.
  struct StringCase {
    const char* name;
    std::function<std::string()> call;
  };
  const StringCase strings[] = {
      {"GetDeviceUuid", [&] { return k->GetDeviceUuid(); }},
      {"GetDeviceName", [&] { return k->GetDeviceName(); }},
      {"GetAccountName", [&] { return k->GetAccountName(); }},
      {"GetBackupRoot", [&] { return k->GetBackupRoot(); }},
  };
  for (const StringCase& c : strings) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("", c.call());
    EXPECT_TRUE(
        log_.Has(LOG_ERROR, std::string("You can not call ") + c.name + " before call startup"));
  }
  // Stopping a stopped core does no more than log a line, and TearDown relies on this when a test
  // has already stopped the core or never started it.
  kernel_->Shutdown();
  EXPECT_TRUE(log_.Has(LOG_ERROR, "You can not call Shutdown before call startup"));
  EXPECT_EQ(12, kernel_->GetVersion());
  // A listing on a stopped core finds no sync, touching neither a database nor the context.
  ListSyncResult files;
  EXPECT_EQ(ERR_SYNC_NOENT, kernel_->ListSync(1, "/", &files));
  EXPECT_EQ(nullptr, GetGlobalContext());
}

// Each row makes Startup fail at a different stage, from the path check to binding the discovery
// port. Whatever had been set up by then must be undone before the error is returned.
TEST_F(QuorvelKernelTest, FailingStartsLeaveNothingRunning) {
  struct Case {
    const char* name;
    std::string app_data;
    // Whether an account is stored first. Without one the start would end with ERR_CONFIG and not
    // get as far as the port being tested.
    bool initialized;
    int discover_port;
    bool hold_discover_port;
    err_t expected;
  };
  const std::string empty = dir_.Sub("empty");
  ASSERT_EQ(0, OsCreateDirectory(empty, false));
  // The rows run in order on one kernel object, so each also shows that the failure before it left
  // the core able to try again. Initialize is repeated on the same folder in the last three, which
  // works because the core is stopped each time.
  const Case cases[] = {
      {"relative data folder", "data", false, -1, false, ERR_INVALID_PATH},
      {"no account yet", empty, false, -1, false, ERR_CONFIG},
      {"discovery port below the range", app_data_, true, 1023, false, ERR_INVALID_PORT},
      {"discovery port above the range", app_data_, true, 65536, false, ERR_INVALID_PORT},
      {"discovery port held", app_data_, true, 30000, true, ERR_ADDRINUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.initialized) {
      ASSERT_EQ(ERR_OK, Initialize());
    }
    {
      // Lives until the end of this block: UDP port 30000 is taken during the start and released
      // before the leftovers are checked.
      std::unique_ptr<HeldPort> held;
      if (c.hold_discover_port)
        held = std::make_unique<HeldPort>(SOCK_DGRAM, c.discover_port, true);
      EXPECT_EQ(c.expected,
                kernel_->Startup(c.app_data.c_str(), c.discover_port, &listener_, nullptr));
    }
    ExpectNothingRunning();
    EXPECT_EQ(1, kernel_->GetDataPort());  // stopped
  }
  EXPECT_FALSE(OsDirExists(dir_.Sub("data")));
}

// Follows one kernel object through a refused start, a first run, a stop and two more starts,
// checking what is kept in the store (uuid, discovery port) and what must be rebuilt (timers).
TEST_F(QuorvelKernelTest, FirstRunThenStartStopStart) {
  EXPECT_EQ(ERR_CONFIG, Startup());
  ASSERT_EQ(ERR_OK, Initialize());
  ASSERT_EQ(ERR_OK, Startup());
  // The account can be set up this way only while the core is stopped; on a running core the call
  // is refused and SetAccount is the way to change it.
  EXPECT_EQ(ERR_GENERAL, Initialize());
  EXPECT_TRUE(log_.Has(LOG_ERROR, "You can not call Initialize after call startup"));
  EXPECT_EQ(ERR_OK, Startup());  // started: nothing happens
  const std::string uuid = kernel_->GetDeviceUuid();
  // The usual text form of a uuid: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(36u, uuid.size());
  EXPECT_EQ("user", kernel_->GetAccountName());
  EXPECT_EQ(9525, kernel_->GetDataPort());
  EXPECT_EQ(9527, kernel_->GetRoutePort());
  EXPECT_EQ(8848, kernel_->GetDiscoverPort());
  EXPECT_EQ(1, Schedules(kernel_->device_info_timer()));
  EXPECT_EQ(1, Schedules(kernel_->refresh_timer()));
  EXPECT_EQ(1, Schedules(kernel_->device_ip_check_timer()));
  EXPECT_EQ(1, Schedules(kernel_->report_timer()));
  EXPECT_EQ(1, Schedules(kernel_->sync_timer()));
  // Stays unscheduled until SetBackground is called.
  EXPECT_EQ(0, Schedules(kernel_->background_timer()));

  kernel_->Shutdown();
  ExpectNothingRunning();
  EXPECT_EQ("", kernel_->GetDeviceUuid());
  EXPECT_EQ(12, kernel_->GetVersion());

  // The same object starts again with every timer scheduled once, and the same account.
  ASSERT_EQ(ERR_OK, Startup(9000));
  // The uuid comes back from the store. If a start made a new one, peers would see this device as
  // a different one after each restart.
  EXPECT_EQ(uuid, kernel_->GetDeviceUuid());
  EXPECT_EQ(9000, kernel_->GetDiscoverPort());
  EXPECT_EQ(1, Schedules(kernel_->device_info_timer()));
  EXPECT_EQ(1, Schedules(kernel_->report_timer()));
  kernel_->Shutdown();
  ExpectNothingRunning();
  // -1 keeps the stored discovery port.
  ASSERT_EQ(ERR_OK, Startup(-1));
  // Were the port given to the previous start not saved, the default 8848 would come back here.
  EXPECT_EQ(9000, kernel_->GetDiscoverPort());
}

// Every entry beneath folder with its size, inode and time of change: what a start that must not
// touch the folder would change.
std::map<std::string, std::string> FolderState(const std::string& folder) {
  // Keyed by path, so a file that was added or removed makes two maps differ just as a changed one
  // does.
  std::map<std::string, std::string> state;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st;
    // lstat describes a symbolic link itself rather than its target. An entry that vanishes
    // between the listing and this call is left out.
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    // Gives text such as "12 4711 1700000000.5 1700000000.9" for a 12-byte file with inode 4711.
    // The inode reveals a file replaced by a copy of equal size, and the change time reveals a
    // rewrite whose modification time was set back.
    state[entry.path().string()] =
        std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
        std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  return state;
}

// A data folder another holder has (another process; here another holder of this one, which the
// lock shuts out alike) is refused at once, with a line naming it: nothing in it is read, checked
// or written, and its mark of a clean stop stays as it was.
TEST_F(QuorvelKernelTest, DataFolderHeldElsewhereIsRefusedTouchingNothing) {
  ASSERT_EQ(ERR_OK, Initialize());
  ASSERT_EQ(ERR_OK, Startup());
  kernel_->Shutdown();
  // The mark of a clean stop must exist beforehand, or its survival through the refused calls
  // would prove nothing.
  ASSERT_EQ(0, access((app_data_ + "/Database/.clean-stop").c_str(), F_OK));
  const struct Case {
    const char* name;
    std::function<err_t()> call;
  } cases[] = {
      {"Startup", [&] { return Startup(); }},
      {"Initialize", [&] { return Initialize(); }},
  };
  const std::string kInUse = "Data folder " + app_data_ +
                             " is in use by another process: this start reads and writes nothing "
                             "in it";
  FolderLock holder;
  int err = 0;
  ASSERT_EQ(FolderLock::kTaken, holder.Take(app_data_, &err));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, immediately before the call, so a difference can be put down to
    // that call alone.
    const std::map<std::string, std::string> before = FolderState(app_data_);
    const int said = log_.Count(kInUse);
    EXPECT_EQ(ERR_DATA_FOLDER_IN_USE, c.call());
    // Exactly one more than before, as the capture still holds the line from the previous row. It
    // also catches a refusal that is logged twice.
    EXPECT_EQ(said + 1, log_.Count(kInUse));
    EXPECT_EQ(0, log_.Count("was not closed cleanly"));
    EXPECT_EQ(before, FolderState(app_data_));
    ExpectNothingRunning();
  }
  // The lock excludes other holders within the same process too, so the start below would be
  // refused while this one is held.
  holder.Release();
  // Let go, the folder starts as its last stop left it: clean.
  ASSERT_EQ(ERR_OK, Startup());
  // Had a refused call removed or rewritten the mark, this start would take the folder for one
  // left by a crash and log the line.
  EXPECT_EQ(0, log_.Count("was not closed cleanly"));
}

// The core holds its data folder from its start to its stop, and lets it go on every way out: a
// stop, a start that fails after it took the folder, a first start without an account. The same
// process then starts on it again.
TEST_F(QuorvelKernelTest, DataFolderIsHeldWhileRunningAndLetGoByEveryStop) {
  FolderLock probe;
  int err = 0;
  // Finds out whether the folder is free by trying to lock it. The lock is given back at once,
  // since a probe that kept it would make the next Startup fail.
  const auto free_now = [&] {
    const bool free = probe.Take(app_data_, &err) == FolderLock::kTaken;
    probe.Release();
    return free;
  };
  EXPECT_EQ(ERR_CONFIG, Startup());
  EXPECT_TRUE(free_now()) << "after a start without an account";
  ASSERT_EQ(ERR_OK, Initialize());
  // Initialize leaves its store open, so the folder is already held between Initialize and
  // Startup. The Startup that follows has to cope with a lock its own kernel holds.
  EXPECT_FALSE(free_now()) << "Initialize's store is open";
  ASSERT_EQ(ERR_OK, Startup());
  EXPECT_FALSE(free_now()) << "while running";
  kernel_->Shutdown();
  EXPECT_TRUE(free_now()) << "after Shutdown";
  {
    // With the UDP port taken, the start fails after it has locked the folder, which is the way
    // out that could most easily leave the lock behind.
    HeldPort held(SOCK_DGRAM, 30000, true);
    EXPECT_EQ(ERR_ADDRINUSE, Startup(30000));
  }
  EXPECT_TRUE(free_now()) << "after a start that failed";
  ASSERT_EQ(ERR_OK, Startup());
  EXPECT_FALSE(free_now()) << "running again";
}

// A store found damaged, emptied or unwritable at the start refuses the start with a code of its
// own and a line naming the file or folder, before anything reads or writes it: nothing runs, the
// tree's folder is left as it was, and the damaged file too.
TEST_F(QuorvelKernelTest, DamagedEmptiedOrUnwritableStoreRefusesStartup) {
  struct Case {
    const char* name;
    // Damages the store after the device has stopped; gives the path the log names and, for a
    // mount, what holds it.
    std::function<std::string(const std::string& database, const std::string& tree_db,
                              std::unique_ptr<test::ReadOnlyBind>* hold)>
        damage;
    err_t expected;
  };
  // Each row damages a store that a real run has written and closed, and expects its own error
  // code, so that a caller can tell a damaged file from an emptied one or from a folder without
  // write access.
  const Case cases[] = {
      {"a page of random bytes in the local tree's database",
       [](const std::string&, const std::string& tree_db, std::unique_ptr<test::ReadOnlyBind>*) {
         test::OverwritePage(tree_db, test::MiddlePage(tree_db));
         return tree_db;
       },
       ERR_DATABASE_DAMAGED},
      {"a page of random bytes in an index of the main database",
       [](const std::string& database, const std::string&, std::unique_ptr<test::ReadOnlyBind>*) {
         const std::string db = database + "/Quorvel.db";
         // Damage in an index leaves the rows of the table itself readable, so a check that merely
         // read the tables could miss it.
         test::OverwritePage(db, test::SyncIndexPage(db));
         return db;
       },
       ERR_DATABASE_DAMAGED},
      {"the main database cut to 0 bytes",
       [](const std::string& database, const std::string&, std::unique_ptr<test::ReadOnlyBind>*) {
         const std::string db = database + "/Quorvel.db";
         // SQLite opens a file of 0 bytes as a new, empty database without an error. The kernel
         // therefore has to notice the lost content itself, or it would carry on as a device with
         // no syncs.
         EXPECT_EQ(0, truncate(db.c_str(), 0));
         return db;
       },
       ERR_MAIN_DATABASE_EMPTIED},
      {"the data folder bound read-only",
       [](const std::string& database, const std::string&,
          std::unique_ptr<test::ReadOnlyBind>* hold) {
         // Drops the last path component: ".../data4/Database" becomes ".../data4". The bind then
         // covers the whole data folder and not just the databases.
         const std::string data = database.substr(0, database.rfind('/'));
         *hold = std::make_unique<test::ReadOnlyBind>(data);
         // Gives the path together with the words that follow it in the log, because for this row
         // the reason has to be named as well.
         return database + " is not writable";
       },
       ERR_DATA_NOT_WRITABLE},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a data folder and a tree of its own, "data1" with "tree1" and so on, since a
    // store damaged by one row could not start for the next.
    app_data_ = dir_.Sub("data" + std::to_string(++n));
    const std::string root = dir_.Sub("tree" + std::to_string(n));
    ASSERT_EQ(0, OsCreateDirectory(app_data_, false));
    ASSERT_EQ(0, OsCreateDirectory(root, false));
    for (const char* name : {"/a.txt", "/b.txt"}) {
      FILE* f = fopen((root + name).c_str(), "w");
      ASSERT_NE(nullptr, f);
      fputs(name, f);
      fclose(f);
    }
    ASSERT_EQ(ERR_OK, Initialize());
    ASSERT_EQ(ERR_OK, Startup());
    SyncInfo sync;
    TreeInfo tree;
    ASSERT_EQ(ERR_OK, kernel_->CreateSync("docs", &sync));
    ASSERT_EQ(ERR_OK, kernel_->CreateTree(sync.sync_id, root.c_str(), &tree));
    // The stop closes the databases before they are altered, so what the next start finds on disk
    // is the damage alone and no open connection can write over it.
    kernel_->Shutdown();
    const std::string database = app_data_ + "/Database";
    // Each local tree has a database file named after its uuid, next to the main one.
    const std::string tree_db = database + "/" + tree.tree_uuid + ".db";
    // Fills the tree's database with enough rows to spread over many pages, which gives the first
    // row a page in the middle to overwrite.
    test::AddFileRows(tree_db, 3000);

    // Declared inside the loop so that a read-only mount is undone at the end of its row, also
    // when the row is left by continue.
    std::unique_ptr<test::ReadOnlyBind> hold;
    const std::string named = c.damage(database, tree_db, &hold);
    // Mounting needs privileges. Without them the row is reported as failed and skipped, because a
    // start on a writable folder would succeed and say nothing about this case.
    if (hold != nullptr && !hold->ok()) {
      ADD_FAILURE() << "needs root to mount";
      continue;
    }
    EXPECT_EQ(c.expected, Startup());
    ExpectNothingRunning();
    EXPECT_GE(log_.Count(named), 1) << "no line names " << named;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives entries in no particular order, so the names are sorted before
    // they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::vector<std::string>({"a.txt", "b.txt"}), names);
  }
}

TEST_F(QuorvelKernelTest, StartRunsRegisteredWorkersAndAQuickRestartItsOwnPasses) {
  // Registered before Startup, because the workers are set up during the start.
  RegisterWorkerFactory(WORKER_INNER, [] { return std::make_unique<CountingInnerWorker>(); });
  ASSERT_EQ(ERR_OK, Initialize());
  ASSERT_EQ(ERR_OK, Startup());
  // The start's device-information pass and its usage report reach the registered workers.
  EXPECT_TRUE(WaitInnerCount(MC_ISSUE_DEVICE_INFO_REQUEST, 1));
  EXPECT_TRUE(WaitInnerCount(MC_ISSUE_PUSH_DEVICE_INFO_REQUEST, 1));
  EXPECT_TRUE(WaitInnerCount(MC_REPORT_DATA_REQUEST, 1));
  kernel_->Shutdown();
  // A restart well within the 60 s gate still runs its own pass.
  ASSERT_EQ(ERR_OK, Startup());
  // The target is 2 because the first start's request is still in the count. If the time of the
  // last pass survived the stop, the gate would hold this one back and the wait would run out.
  EXPECT_TRUE(WaitInnerCount(MC_ISSUE_DEVICE_INFO_REQUEST, 2));
  EXPECT_TRUE(WaitInnerCount(MC_REPORT_DATA_REQUEST, 2));
}

// The core is running, so the calls get past the not-started check and reach the check of their
// arguments. No sync, tree or download exists here, which means the null check has to come before
// the given id is looked up.
TEST_F(QuorvelKernelTest, NullRecordsAndTextsAnswerTwoWithALine) {
  ASSERT_EQ(ERR_OK, Initialize());
  ASSERT_EQ(ERR_OK, Startup());
  QuorvelKernel* k = kernel_;
  SyncInfo sync;
  TreeInfo tree;
  int out = 0;
  struct Case {
    const char* name;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"QuerySyncInfo", [&] { return k->QuerySyncInfo(nullptr); }},
      {"CreateSync", [&] { return k->CreateSync(nullptr, &sync); }},
      {"CreateSync", [&] { return k->CreateSync("s", nullptr); }},
      {"CreateTree", [&] { return k->CreateTree(1, nullptr, &tree); }},
      {"AddFavorite", [&] { return k->AddFavorite(1, nullptr); }},
      {"GetFavoriteStatus", [&] { return k->GetFavoriteStatus(1, nullptr); }},
      {"SetAccount", [&] { return k->SetAccount("u", nullptr); }},
      {"GetShareSyncPerm", [&] { return k->GetShareSyncPerm(1, 1, nullptr); }},
      {"StartupDownload", [&] { return k->StartupDownload(1, "/a", "/t", nullptr); }},
      {"QueryDownloadStatus", [&] { return k->QueryDownloadStatus(1, nullptr); }},
      {"GetSyncMode", [&] { return k->GetSyncMode(1, 2, &out, nullptr); }},
      {"ListSync", [&] { return k->ListSync(1, "/", nullptr); }},
      {"ListBackupTargetDevice", [&] { return k->ListBackupTargetDevice(1, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ERR_GENERAL, c.call());
    EXPECT_TRUE(log_.Has(LOG_ERROR, std::string(c.name) + ": a required argument is null"));
  }
}

// A taken data or route port is no reason to fail, unlike a taken discovery port, which ends the
// start with ERR_ADDRINUSE. The kernel moves to another port and must save it.
TEST_F(QuorvelKernelTest, HeldDataAndRoutePortsMoveToSavedRandomPorts) {
  ASSERT_EQ(ERR_OK, Initialize());
  // Both ports stay taken until the end of the test, so the kernel cannot fall back to them later
  // in the start.
  HeldPort data(SOCK_STREAM, 9525, true);
  HeldPort route(SOCK_STREAM, 9527, true);
  ASSERT_TRUE(data.ok());
  ASSERT_TRUE(route.ok());
  ASSERT_EQ(ERR_OK, Startup());
  const int data_port = kernel_->GetDataPort();
  const int route_port = kernel_->GetRoutePort();
  EXPECT_NE(9525, data_port);
  EXPECT_NE(9527, route_port);
  // Reads the local device's own row. The fallback of -1 can never equal a real port, so a missing
  // row fails the comparison.
  auto stored = [](const char* column) {
    return GetContentResolver()->QueryInt32(TableDevice::URI, column, -1, "%s = %d",
                                            TableDevice::COLUMN_ID, TableDevice::LOCAL_DEVICE_ID);
  };
  EXPECT_EQ(data_port, stored(TableDevice::COLUMN_DATA_PORT));
  EXPECT_EQ(route_port, stored(TableDevice::COLUMN_ROUTE_PORT));
}

// Starts once with an old prefix, writes trees straight into the store while the core is stopped,
// then starts with a new prefix and reads the roots back.
TEST_F(QuorvelKernelTest, TreeRootPrefixMovesOnlyLocalRootsInsideTheOldPrefix) {
  const std::string old_prefix = dir_.Sub("A/x");
  const std::string new_prefix = dir_.Sub("B/x");
  ASSERT_EQ(ERR_OK, Initialize());
  ASSERT_EQ(ERR_OK, Startup(-1, old_prefix.c_str()));  // the first prefix moves nothing
  kernel_->Shutdown();

  struct Row {
    const char* name;
    std::string root;
    int device_id;
    std::string expected;
  };
  // A root moves when the old prefix is followed by a slash: "A/x/s1" becomes "B/x/s1". "A/xy/s3"
  // begins with the same characters but lies in another folder and stays, as does the prefix
  // itself. A root of device 5 stays because it is a path on another machine.
  const Row rows[] = {
      {"under the old prefix", old_prefix + "/s1", 0, new_prefix + "/s1"},
      {"deeper under it", old_prefix + "/s2/in", 0, new_prefix + "/s2/in"},
      {"outside, sharing its first bytes", dir_.Sub("A/xy/s3"), 0, dir_.Sub("A/xy/s3")},
      {"the prefix itself", old_prefix, 0, old_prefix},
      {"a remote root under it", old_prefix + "/r1", 5, old_prefix + "/r1"},
  };
  std::vector<int> ids;
  {
    // Opens the store without the rest of the core, so that no worker acts on the rows while they
    // are being written. It must be shut down again before Startup opens it.
    ASSERT_EQ(ERR_OK, StartupContentFramework(Config::database_dir()));
    int n = 1;
    for (const Row& row : rows) {
      // Both the present and the expected folder are made, so the root exists whether or not it
      // moves. The result is ignored because the two are the same folder in rows that stay.
      for (const std::string& folder : {row.root, row.expected}) {
        (void)OsCreateDirectory(folder, false);
      }
      ContentValues sync;
      sync.Put(TableSync::COLUMN_UUID, test::Uuid(n));
      sync.Put(TableSync::COLUMN_NAME, "s");
      sync.Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
      sync.Put(TableSync::COLUMN_TYPE, static_cast<int32_t>(TableSync::TYPE_NORMAL));
      sync.Put(TableSync::COLUMN_STATUS, static_cast<int32_t>(TableSync::STATUS_NORMAL));
      sync.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(0));
      sync.Put(TableSync::COLUMN_PERM, static_cast<int32_t>(TableSync::PERM_RDWR));
      const int sync_id =
          GetContentResolver()->InsertEx(TableSync::URI, sync, OP_ON_CONFLICT_NONE).row_id;
      ContentValues tree;
      // Sync uuids are numbered from 1 and tree uuids from 101, so with five rows the two ranges
      // do not meet.
      tree.Put(TableTree::COLUMN_UUID, test::Uuid(100 + n));
      tree.Put(TableTree::COLUMN_ROOT, row.root);
      tree.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(row.device_id));
      tree.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
      tree.Put(TableTree::COLUMN_STATUS, static_cast<int32_t>(TableTree::STATUS_NORMAL));
      tree.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
      tree.Put(TableTree::COLUMN_BACKUP_TYPE, static_cast<int32_t>(TableTree::BACKUP_NONE));
      ids.push_back(
          GetContentResolver()->InsertEx(TableTree::URI, tree, OP_ON_CONFLICT_NONE).row_id);
      // A tree of this device has its database from the start, as adding one makes it.
      if (row.device_id == 0) {
        TreeProvider provider(test::Uuid(100 + n));
        ASSERT_EQ(ERR_OK, provider.OnCreate(Config::database_dir()));
      }
      ++n;
    }
    ShutdownContentFramework();
  }
  ASSERT_EQ(ERR_OK, Startup(-1, new_prefix.c_str()));
  // The new prefix has to be remembered as well, since the next start compares with it to decide
  // whether roots must move.
  EXPECT_EQ(new_prefix, Config::tree_root_prefix());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    std::string root;
    ASSERT_TRUE(GetContentResolver()->QueryString(TableTree::URI, TableTree::COLUMN_ROOT, &root,
                                                  "%s = %d", TableTree::COLUMN_ID, ids[i]));
    EXPECT_EQ(rows[i].expected, root);
  }
}

TEST_F(QuorvelKernelTest, ExitIsAnnouncedToOwnOnlineDevicesButNeverRowsZeroAndMinusOne) {
  // The inner workers' own pushes would reach the fake peers too: only the exit is looked for.
  RegisterWorkerFactory(WORKER_INNER, [] { return std::make_unique<CountingInnerWorker>(); });
  ASSERT_EQ(ERR_OK, Initialize());
  ASSERT_EQ(ERR_OK, Startup());
  // The fake peers live on a context of their own: shutdown destroys the core's.
  ZmqContext context;
  struct Fake {
    int device_id;
    int port;
    std::unique_ptr<ZmqSocket> socket;
  } fakes[] = {{TableDevice::LOCAL_DEVICE_ID, 0, nullptr},
               {TableDevice::NULL_DEVICE_ID, 0, nullptr},
               {5, 0, nullptr}};
  int host = 1;
  for (Fake& fake : fakes) {
    // Each device its own loopback address: an address is recorded for one device only.
    const std::string ip = "127.0.0." + std::to_string(host++);
    // A ROUTER socket puts the sender's identity in front of each message it receives, which is
    // why the head is looked for in frame 2 and the body in frame 3.
    fake.socket = std::make_unique<ZmqSocket>(&context, ZMQ_ROUTER, 0);
    ASSERT_EQ(ERR_OK, test::StartOnFreePort(&fake.port, [&](int port) {
                return fake.socket->Bind("tcp://" + ip + ":" + std::to_string(port));
              }));
    // Rows 0 and -1 are in the store already and can only be updated, while device 5 has to be
    // inserted.
    if (fake.device_id == 5) {
      InsertOwnDevice(5, fake.port);
    } else {
      UpdateDevice(fake.device_id, fake.port);
    }
    InsertIp(fake.device_id, ip);
  }
  // Read before the stop, because a stopped core answers with an empty string.
  const std::string uuid = kernel_->GetDeviceUuid();
  kernel_->Shutdown();
  for (Fake& fake : fakes) {
    SCOPED_TRACE(fake.device_id);
    test::FrameList frames;
    // The expected message gets up to 5 s. Where none may come the wait runs its full length, so
    // it is kept to 500 ms.
    const bool got = test::RecvFrames(*fake.socket, fake.device_id == 5 ? 5000 : 500, &frames);
    EXPECT_EQ(fake.device_id == 5, got);
    if (!got) continue;
    ASSERT_EQ(4u, frames.size());  // [identity][empty][head][body]
    MsgHead head;
    ASSERT_TRUE(head.ParseFromString(frames[2]));
    EXPECT_EQ(MC_ANNOUNCE_EXIT_REQUEST, head.code());
    EXPECT_EQ(EL_NONE, head.level());
    MsgAnnounceExitRequest body;
    ASSERT_TRUE(body.ParseFromString(frames[3]));
    EXPECT_EQ(uuid, body.device_uuid());
  }
}

// The recorded peer never answers, so the exit announcement to it cannot complete. The stop must
// give up on it and still release its threads, ports and context.
TEST_F(QuorvelKernelTest, ShutdownWithASilentRecordedPeerReturns) {
  ASSERT_EQ(ERR_OK, Initialize());
  ASSERT_EQ(ERR_OK, Startup());
  InsertOwnDevice(5, 9527);
  InsertIp(5, "10.78.0.2");  // on the namespace's link, where nobody answers
  // Run on another thread so that the test can put a limit on the wait and report a stop that
  // exceeds it.
  auto done = std::async(std::launch::async, [this] { kernel_->Shutdown(); });
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(30)));
  ExpectNothingRunning();
}

// A user who changes the passphrase and quits at once: the change's pass is still under way (or
// not even begun) when the core stops, with a device of the account that never answers.
TEST_F(QuorvelKernelTest, ShutdownRightAfterAPassphraseChangeReturns) {
  struct Case {
    const char* what;
    bool wait_for_start;
  } cases[] = {{"at once", false}, {"once the change's pass has begun", true}};
  ASSERT_EQ(ERR_OK, Initialize());
  int account = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ERR_OK, Startup());
    // On the namespace's link, where nobody answers.
    InsertOwnDevice(5 + account, 9527);
    InsertIp(5 + account, "10.78.0." + std::to_string(2 + account));
    // Counted before the change, since the capture may hold the line from an earlier row, and
    // waiting for its mere presence would then end too soon.
    const int begun = log_.Count(LOG_INFO, "Start IssueTokenChanged");
    const std::string name = "account" + std::to_string(++account);
    ASSERT_EQ(0, kernel_->SetAccount(name.c_str(), "passwd5678"));
    // Covers the other moment to stop: the pass is already running and may be waiting for the
    // silent peer, instead of perhaps still being queued.
    if (c.wait_for_start) {
      ASSERT_TRUE(
          test::WaitUntil([&] { return log_.Count(LOG_INFO, "Start IssueTokenChanged") > begun; }));
    }
    auto done = std::async(std::launch::async, [this] { kernel_->Shutdown(); });
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(60)));
    ExpectNothingRunning();
  }
}

// Switching to the background cancels three timers and schedules one, and switching back reverses
// that. Each switch is made twice, because a second call that scheduled again would leave a timer
// firing double.
TEST_F(QuorvelKernelTest, BackgroundAndForegroundTwiceLeaveOneSchedulePerTimer) {
  ASSERT_EQ(ERR_OK, Initialize());
  ASSERT_EQ(ERR_OK, Startup());
  for (int i = 0; i < 2; ++i) ASSERT_EQ(ERR_OK, kernel_->SetBackground());
  EXPECT_TRUE(kernel_->is_background());
  EXPECT_EQ(0, Schedules(kernel_->device_info_timer()));
  EXPECT_EQ(0, Schedules(kernel_->sync_timer()));
  EXPECT_EQ(0, Schedules(kernel_->device_ip_check_timer()));
  EXPECT_EQ(1, Schedules(kernel_->background_timer()));
  // The refresh and report timers keep running in the background, so they must be neither
  // cancelled nor scheduled a second time.
  EXPECT_EQ(1, Schedules(kernel_->refresh_timer()));
  EXPECT_EQ(1, Schedules(kernel_->report_timer()));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(ERR_OK, kernel_->SetForeground());
  EXPECT_FALSE(kernel_->is_background());
  EXPECT_EQ(1, Schedules(kernel_->device_info_timer()));
  EXPECT_EQ(1, Schedules(kernel_->sync_timer()));
  EXPECT_EQ(1, Schedules(kernel_->device_ip_check_timer()));
  EXPECT_EQ(0, Schedules(kernel_->background_timer()));
}

TEST_F(QuorvelKernelTest, ShutdownEndsTheBackgroundWindow) {
  KernelSettings settings;
  // The short period makes the background timer fire soon after SetBackground, so the test need
  // not wait out the default one.
  settings.background_period_ms = 100;  // the window itself stays 300 s
  SetKernelSettings(settings);
  ASSERT_EQ(ERR_OK, Initialize());
  ASSERT_EQ(ERR_OK, Startup());
  ASSERT_EQ(ERR_OK, kernel_->SetBackground());
  // Stopping before the window has opened would not test it, so the stop waits for the line the
  // timer logs when it begins.
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Has(LOG_ERROR, "Start BackgroundOnTimer"); }));
  auto done = std::async(std::launch::async, [this] { kernel_->Shutdown(); });
  // The limit of 60 s is well below the window's 300 s: a stop that waited for the window to run
  // out would miss it.
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(60)));
  ExpectNothingRunning();
}

}  // namespace
}  // namespace qv
