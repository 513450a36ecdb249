#include "core/sync/monitor.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/sync/fs_monitor.h"
#include "core/sync/monitor_report_event_request.h"
#include "core/sync/reporter.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/exit_broadcast.h"
#include "tests/support/failing_poll.h"
#include "tests/support/log_capture.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using Events = std::vector<std::pair<std::string, MsgReportEventType>>;

struct Received {
  std::string root;
  Events events;
  Clock::time_point at;
};

// A monitor on real in-process sockets, with this test standing in for the core around it: it
// publishes the exit broadcast and plays the inner worker's pull fronter.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalContextInit();
    exit_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PUB, 0);
    ASSERT_EQ(exit_->Bind(exit_uri), ERR_OK);
    inner_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PULL, 0);
    ASSERT_EQ(inner_->Bind("inproc://inner_pull_fronter"), ERR_OK);
  }

  // Ending the context waits until every socket is closed, so the next test binds the same
  // in-process endpoints afresh.
  void TearDown() override {
    StopMonitor();
    inner_.reset();
    exit_.reset();
    GlobalContextFinal();
  }

  void StartMonitor() {
    monitor_ = std::make_unique<Monitor>(GetFsMonitor());
    ASSERT_EQ(monitor_->Startup(), ERR_OK);
  }

  // Publishes the exit broadcast until the monitor has shut down, so a subscription that was not
  // yet through when the first one went out cannot hang the test.
  void StopMonitor() {
    if (!monitor_) return;
    ASSERT_NO_FATAL_FAILURE(
        test::ShutdownUnderExitBroadcast([this] { monitor_->Shutdown(); }, *exit_, "monitor"));
    monitor_.reset();
  }

  // The next request the monitor hands to the inner worker, waiting at most timeout_ms.
  bool NextRequest(int timeout_ms, Received* out) {
    MonitorReportEventRequest request;
    if (request.RecvFrom(*inner_, EL_NONE, timeout_ms, nullptr) != ERR_OK) return false;
    out->root = request.msg().tree_root();
    out->events.clear();
    for (const auto& e : request.msg().events()) out->events.emplace_back(e.path(), e.type());
    out->at = Clock::now();
    return true;
  }

  std::unique_ptr<ZmqSocket> exit_;
  std::unique_ptr<ZmqSocket> inner_;
  std::unique_ptr<Monitor> monitor_;
};

MsgMonitorReportEventRequestIOS Report(const std::string& root,
                                       std::vector<std::pair<std::string, int>> events) {
  MsgMonitorReportEventRequestIOS report;
  report.set_tree_root(root);
  for (const auto& [path, type] : events) {
    MsgReportEventIOS* e = report.add_events();
    e->set_path(path);
    e->set_type(static_cast<MsgReportEventTypeIOS>(type));
  }
  return report;
}

TEST_F(MonitorTest, ReportsPassTheFirstCreateOrDeleteOutsideIgnoredFoldersAndAreEchoed) {
  StartMonitor();
  ZmqSocket ui(GetGlobalContext(), ZMQ_REQ, 0);
  ASSERT_EQ(ui.Connect(fs_monitor_req_uri), ERR_OK);

  const MsgMonitorReportEventRequestIOS reports[] = {
      // Only the first event of a report counts.
      Report("/t1",
             {{"/t1/b", ET_CREATE_IOS}, {"/t1/zzz", ET_CREATE_IOS}, {"/t1/c", ET_DELETE_IOS}}),
      Report("/t1", {{"/t1/m", ET_MODIFY_IOS}}),
      Report("/t1", {{"/t1/n", ET_MOVE_TO_IOS}}),
      Report("/t1", {}),
      // Ignored folders at the top of the tree.
      Report("/t1", {{"/t1/.qvtm/x", ET_CREATE_IOS}}),
      Report("/t1", {{"/t1/RECYCLER", ET_DELETE_IOS}}),
      Report("/t2", {{"/t2/.qvtmAbC123", ET_CREATE_IOS}}),
      // Not at the top: passed on.
      Report("/t2", {{"/t2/a/RECYCLER/x", ET_DELETE_IOS}}),
      Report("/t1", {{"/t1/a", ET_DELETE_IOS}}),
  };
  for (const auto& report : reports) {
    SCOPED_TRACE(report.ShortDebugString());
    MonitorReportEventRequestIOS request;
    *request.mutable_msg() = report;
    ASSERT_EQ(request.SendTo(ui), ERR_OK);
    MonitorReportEventRequestIOS echo;
    ASSERT_EQ(echo.RecvFrom(ui, EL_NONE, 5000, nullptr), ERR_OK);
    EXPECT_EQ(echo.msg().SerializeAsString(), report.SerializeAsString());
  }

  // A body that does not parse is answered with the same frames and reports nothing.
  MsgHead head;
  head.set_version(1);
  head.set_code(MC_MONITOR_REPORT_EVENT_REQUEST);
  head.set_level(EL_NONE);
  head.set_uuid("");
  const std::string head_bytes = head.SerializeAsString();
  ZmqMsg head_frame;
  head_frame.SetData(head_bytes.data(), head_bytes.size());
  ZmqMsg body_frame;
  body_frame.SetData("\xff\xff\xff", 3);
  ASSERT_EQ(head_frame.SendTo(ui, ZMQ_SNDMORE), ERR_OK);
  ASSERT_EQ(body_frame.SendTo(ui, 0), ERR_OK);
  ZmqMsg echoed_head, echoed_body;
  zmq_pollitem_t item = {ui.handle(), 0, ZMQ_POLLIN, 0};
  ASSERT_EQ(PollItems(&item, 1, 5000, false), POLL_READY);
  ASSERT_EQ(echoed_head.RecvFrom(ui), ERR_OK);
  ASSERT_TRUE(echoed_head.more());
  ASSERT_EQ(echoed_body.RecvFrom(ui), ERR_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(echoed_body.data()), echoed_body.size()),
            "\xff\xff\xff");

  Received first, second, extra;
  ASSERT_TRUE(NextRequest(10000, &first));
  ASSERT_TRUE(NextRequest(10000, &second));
  EXPECT_EQ(first.root, "/t1");
  EXPECT_EQ(first.events, (Events{{"/t1/a", ET_DELETE}, {"/t1/b", ET_CREATE}}));
  EXPECT_EQ(second.root, "/t2");
  EXPECT_EQ(second.events, (Events{{"/t2/a/RECYCLER/x", ET_DELETE}}));
  EXPECT_FALSE(NextRequest(300, &extra));
}

TEST_F(MonitorTest, BurstsSettleBeforeTheyReachTheWorker) {
  StartMonitor();
  ZmqSocket listener(GetGlobalContext(), ZMQ_PUSH, 0);
  ASSERT_EQ(listener.Connect(monitor_listener_uri), ERR_OK);
  auto push = [&](const std::string& path, MsgReportEventType type) {
    MonitorReportEventRequest request;
    request.mutable_msg()->set_tree_root("/r");
    MsgReportEvent* e = request.mutable_msg()->add_events();
    e->set_path(path);
    e->set_type(type);
    ASSERT_EQ(request.SendTo(listener), ERR_OK);
  };

  // The monitor counts whole milliseconds of the steady clock; the times it is measured against
  // are taken before the events they time and cut to whole milliseconds the same way.
  auto whole_ms = [](Clock::time_point t) -> Clock::time_point {
    return std::chrono::floor<std::chrono::milliseconds>(t);
  };
  // A delete and a create arrive together; the created file then keeps changing for a while
  // past the first report time.
  const Clock::time_point start = whole_ms(Clock::now());
  push("/r/f", ET_CREATE);
  push("/r/d", ET_DELETE);
  // Requests are taken as they arrive, also while the modifies go on.
  std::vector<Received> got;
  Received r;
  Clock::time_point last_modify;
  while (Clock::now() - start < std::chrono::milliseconds(2600)) {
    if (NextRequest(20, &r)) got.push_back(r);
    last_modify = whole_ms(Clock::now());
    push("/r/f", ET_MODIFY);
  }
  // Then everything until the monitor has been quiet for longer than one report period.
  while (NextRequest(got.empty() ? 10000 : 3000, &r)) got.push_back(r);
  ASSERT_FALSE(got.empty());
  EXPECT_GE(got[0].at - start, std::chrono::milliseconds(Monitor::kReportDelayMs));
  EXPECT_EQ(got[0].events.front(), (std::pair<std::string, MsgReportEventType>("/r/d", ET_DELETE)));

  int deletes = 0;
  Clock::time_point last_f{};
  for (const Received& req : got) {
    EXPECT_EQ(req.root, "/r");
    for (const auto& [path, type] : req.events) {
      if (path == "/r/d") ++deletes;
      if (path != "/r/f") continue;
      // The create was replaced by the newer modify before any report time, and nothing was
      // reported while the file kept changing every few milliseconds.
      EXPECT_EQ(type, ET_MODIFY);
      EXPECT_GT(req.at, last_modify);
      last_f = req.at;
    }
  }
  EXPECT_EQ(deletes, 1);
  ASSERT_GT(last_f, last_modify) << "the settled modify never arrived";
  EXPECT_GE(last_f - last_modify, std::chrono::milliseconds(Monitor::kSettleMs));
}

class FakeSource : public IFsMonitor {
 public:
  err_t Startup(IFsReporter*) override { return startup; }
  err_t Shutdown() override { return ERR_OK; }
  err_t AddWatchDir(const std::string&) override { return watch; }
  err_t DelWatchDir(const std::string&) override { return watch; }

  err_t startup = ERR_OK;
  err_t watch = ERR_OK;
};

TEST_F(MonitorTest, WatchCallsAndStartupFailures) {
  FakeSource source;
  {
    Monitor monitor(&source);
    EXPECT_EQ(monitor.AddWatchDir("/t"), ERR_KERNEL_NOT_STARTUP);
    EXPECT_EQ(monitor.DelWatchDir("/t"), ERR_KERNEL_NOT_STARTUP);

    source.startup = ERR_GENERAL;
    EXPECT_EQ(monitor.Startup(), ERR_OS_THREAD);
    EXPECT_EQ(monitor.AddWatchDir("/t"), ERR_KERNEL_NOT_STARTUP);
  }
  // The failed start left no socket open behind it: ending the context would wait for it.
  inner_.reset();
  exit_.reset();
  std::promise<void> ended;
  std::thread([&ended] {
    GlobalContextFinal();
    ended.set_value();
  }).detach();
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a socket of the failed start is still open";
  SetUp();

  source.startup = ERR_OK;
  monitor_ = std::make_unique<Monitor>(&source);
  ASSERT_EQ(monitor_->Startup(), ERR_OK);
  EXPECT_EQ(monitor_->Startup(), ERR_OK);
  EXPECT_EQ(monitor_->AddWatchDir("/t"), ERR_OK);
  EXPECT_EQ(monitor_->DelWatchDir("/t"), ERR_OK);
  source.watch = ERR_GENERAL;
  EXPECT_EQ(monitor_->AddWatchDir("/t"), ERR_MONITOR);
  EXPECT_EQ(monitor_->DelWatchDir("/t"), ERR_MONITOR);
  StopMonitor();  // before the source goes
}

// Started while the process has no descriptor left, neither monitor thread gets its sockets: each
// refuses to start, and stops when asked instead of waiting for ever for an exit broadcast it
// cannot hear. Once descriptors are free again the monitor starts.
TEST_F(MonitorTest, AStartWithoutDescriptorsFailsAndStillStops) {
  // Once before, so that the sanitizers' first checks of this code (which may need a descriptor)
  // are done.
  StartMonitor();
  StopMonitor();
  FakeSource source;
  monitor_ = std::make_unique<Monitor>(&source);
  ASSERT_EQ(ERR_OK, monitor_->Startup());
  StopMonitor();
  Reporter reporter;
  err_t monitor_started = ERR_OK;
  err_t fs_monitor_started = ERR_OK;
  {
    test::DescriptorShortage shortage(std::chrono::milliseconds(500));
    ASSERT_TRUE(shortage.ran_out());
    monitor_ = std::make_unique<Monitor>(&source);
    monitor_started = monitor_->Startup();
    fs_monitor_started = GetFsMonitor()->Startup(&reporter);
  }
  EXPECT_EQ(ERR_ZMQ, monitor_started);
  EXPECT_EQ(ERR_ZMQ, fs_monitor_started);
  StopMonitor();
  ASSERT_NO_FATAL_FAILURE(test::ShutdownUnderExitBroadcast([] { (void)GetFsMonitor()->Shutdown(); },
                                                           *exit_, "file system monitor"));

  StartMonitor();
  StopMonitor();
}

// Both monitor threads: a poll that keeps failing neither spins nor floods the log, and the exit
// broadcast still ends the loop.
TEST_F(MonitorTest, FailingPollBacksOffLogsOnceAndLeavesOnExit) {
  struct Case {
    const char* name;
    const char* log_text;
    // Starts the loop with the given poll; returns the call that stops it.
    std::function<std::function<void()>(PollFunction)> start;
  };
  FakeSource source;
  std::unique_ptr<Monitor> monitor;
  std::unique_ptr<FsMonitor> fs_monitor;
  const Case cases[] = {
      {"event monitor", "Monitor zmq_poll fail",
       [&](PollFunction poll) -> std::function<void()> {
         monitor = std::make_unique<Monitor>(&source);
         monitor->set_poll_function(std::move(poll));
         EXPECT_EQ(monitor->Startup(), ERR_OK);
         return [&]() { monitor->Shutdown(); };
       }},
      {"file-system monitor", "FsMonitor zmq_poll fail",
       [&](PollFunction poll) -> std::function<void()> {
         fs_monitor = std::make_unique<FsMonitor>();
         fs_monitor->set_poll_function(std::move(poll));
         EXPECT_EQ(fs_monitor->Startup(nullptr), ERR_OK);
         return [&]() { EXPECT_EQ(fs_monitor->Shutdown(), ERR_OK); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    LogInitialize(&log);
    test::FailingPoll poll;
    std::function<void()> stop = c.start(poll.function());
    EXPECT_TRUE(poll.WaitAttempts(5));
    EXPECT_LE(poll.attempts(), poll.MostAttemptsWithBackoff());
    EXPECT_EQ(log.Count(c.log_text), 1);
    EXPECT_TRUE(test::ShutdownWhileFailing(&poll, stop, [this]() {
      ZmqMsg empty;
      (void)empty.SendTo(*exit_, 0);
    }));
    LogInitialize(nullptr);
  }
}

}  // namespace
}  // namespace qv
