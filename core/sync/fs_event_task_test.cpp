#include "core/sync/fs_event_task.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/sync/fs_monitor.h"
#include "core/sync/monitor.h"
#include "core/sync/monitor_report_event_request.h"
#include "tests/support/broker_double.h"
#include "tests/support/exit_broadcast.h"
#include "tests/support/log_capture.h"
#include "tests/support/sync/scan_test_env.h"

namespace qv {
namespace {

using test::Row;
using test::Rows;

class FsEventTaskTest : public test::ScanTest {
 protected:
  MsgMonitorReportEventRequest Request(
      const std::vector<std::pair<std::string, MsgReportEventType>>& events) const {
    MsgMonitorReportEventRequest request;
    request.set_tree_root(root_);
    for (const auto& [path, type] : events) {
      MsgReportEvent* e = request.add_events();
      e->set_path(path);
      e->set_type(type);
    }
    return request;
  }

  err_t Rescan(const MsgMonitorReportEventRequest& request) {
    FsEventTask task(test::Uuid(tree_id_), tree_id_, ReadFsTask::TYPE_NORMAL, request);
    return task.Run();
  }

  // Rows that must not have changed.
  void ExpectUntouched(const Rows& before, const Rows& after, const std::set<std::string>& paths) {
    for (const std::string& p : paths) {
      SCOPED_TRACE(p);
      ASSERT_EQ(after.count(p), 1u);
      EXPECT_EQ(after.at(p).usn, before.at(p).usn);
      EXPECT_EQ(after.at(p).status, before.at(p).status);
    }
  }
};

// Only the reported paths are read again; a deleted folder takes every normal row below it,
// matched by its literal prefix ("_" is no wildcard, case counts), and nothing beside it.
TEST_F(FsEventTaskTest, RescansTouchOnlyTheReportedPaths) {
  for (const char* d : {"/a_", "/a_/s", "/ab", "/A_", "/keep"}) Mkdir(d);
  for (const char* f : {"/a_/x", "/a_/s/y", "/ab/z", "/A_/q", "/a_z", "/keep/f", "/keep/g"}) {
    Write(f, f);
  }
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows before = ReadRows();

  // Changes on disk, only some of them reported.
  ASSERT_EQ(system(("rm -r '" + Abs("/a_") + "'").c_str()), 0);
  Write("/keep/f", "changed and reported");
  Write("/keep/g", "changed, not reported");
  Mkdir("/m");
  Mkdir("/m/n");
  Mkdir("/m/.qvtm");
  Write("/m/x", "x");
  Write("/m/n/y", "y");
  Write("/m/.qvtm/t", "t");
  Write("/m/.quorvel.meta", "meta");
  Write("/unreported", "u");

  const MsgMonitorReportEventRequest request = Request({
      {Abs("/a_"), ET_DELETE},
      {Abs("/a_/x"), ET_DELETE},   // already covered by its folder: read once
      {Abs("/ghost"), ET_DELETE},  // neither on disk nor in the table
      {Abs("/keep/f"), ET_MODIFY},
      {Abs("/m"), ET_MOVE_TO},
      {Abs("/m/x"), ET_CREATE},  // also found by the walk of its folder
  });
  EXPECT_EQ(Rescan(request), ERR_OK);
  const Rows after = ReadRows();

  for (const char* p : {"/a_", "/a_/s", "/a_/x", "/a_/s/y"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(after.at(p).status, 2);
    EXPECT_EQ(after.at(p).local_vclock, before.at(p).local_vclock + 1);
  }
  ExpectUntouched(before, after, {"/ab", "/ab/z", "/A_", "/A_/q", "/a_z", "/keep", "/keep/g"});
  EXPECT_EQ(after.at("/keep/f").sha1, Sha1("changed and reported"));
  for (const char* p : {"/m", "/m/n", "/m/x", "/m/n/y"}) {
    SCOPED_TRACE(p);
    ASSERT_EQ(after.count(p), 1u);
    EXPECT_EQ(after.at(p).status, 1);
    EXPECT_EQ(after.at(p).local_vclock, 1);
  }
  EXPECT_EQ(after.at("/m/n/y").sha1, Sha1("y"));
  EXPECT_EQ(after.count("/ghost"), 0u);
  EXPECT_EQ(after.count("/unreported"), 0u);
  EXPECT_EQ(after.count("/m/.qvtm"), 0u);
  EXPECT_EQ(after.count("/m/.qvtm/t"), 0u);
  EXPECT_EQ(after.count("/m/.quorvel.meta"), 0u);
  EXPECT_EQ(after.size(), before.size() + 4);
}

// A path that is not the task's root followed by "/" is passed over, not cut by length: a
// sibling folder whose name begins with the root's would otherwise land in this tree's table.
TEST_F(FsEventTaskTest, EventsOutsideTheRootArePassedOver) {
  const std::string sibling = root_ + "X";
  ASSERT_EQ(mkdir(sibling.c_str(), 0755), 0);
  std::ofstream(sibling + "/f") << "f";
  Write("/f", "inside");
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows before = ReadRows();
  ASSERT_EQ(unlink(Abs("/f").c_str()), 0);

  test::LogCapture log;
  LogInitialize(&log);
  const MsgMonitorReportEventRequest request = Request({
      {sibling + "/f", ET_CREATE},
      {sibling, ET_MOVE_TO},
      {root_, ET_MODIFY},
      {root_ + "/../" + sibling.substr(sibling.rfind('/') + 1) + "/f", ET_CREATE},
      {root_ + "//f", ET_DELETE},
      {"relative/f", ET_CREATE},
  });
  EXPECT_EQ(Rescan(request), ERR_OK);
  LogInitialize(nullptr);
  EXPECT_TRUE(log.Has(LOG_WARNING, "Event path (" + sibling +
                                       "/f) is not a path below the tree "
                                       "root (" +
                                       root_ + ")"));
  const Rows after = ReadRows();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.at("/f").usn, before.at("/f").usn);
  EXPECT_EQ(after.at("/f").status, 1);
}

TEST_F(FsEventTaskTest, AbortOrTreeGoneWritesNothing) {
  Write("/f", "f");
  ASSERT_EQ(Refresh(), ERR_OK);
  const Rows before = ReadRows();
  ASSERT_EQ(unlink(Abs("/f").c_str()), 0);
  Write("/g", "g");
  const MsgMonitorReportEventRequest request =
      Request({{Abs("/f"), ET_DELETE}, {Abs("/g"), ET_CREATE}});

  Abort();
  EXPECT_EQ(Rescan(request), ERR_OK);
  ResetAbortFlag();
  FsEventTask gone(test::Uuid(tree_id_), 999, ReadFsTask::TYPE_NORMAL, request);
  EXPECT_EQ(gone.Run(), ERR_OK);
  const Rows after = ReadRows();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.at("/f").usn, before.at("/f").usn);
}

// The whole way: a report on the platform endpoint passes the real monitor, reaches the inner
// pull fronter (the broker double here) as a settled request, and that request rescans the
// tree.
TEST_F(FsEventTaskTest, ReportThroughTheMonitorRescansTheTree) {
  test::BrokerDouble broker;
  ASSERT_TRUE(broker.ok());
  Monitor monitor(GetFsMonitor());
  ASSERT_EQ(monitor.Startup(), ERR_OK);

  Write("/new", "reported");
  {
    ZmqSocket ui(GetGlobalContext(), ZMQ_REQ, 0);
    ASSERT_EQ(ui.Connect(fs_monitor_req_uri), ERR_OK);
    MonitorReportEventRequestIOS report;
    report.mutable_msg()->set_tree_root(root_);
    MsgReportEventIOS* e = report.mutable_msg()->add_events();
    e->set_path(Abs("/new"));
    e->set_type(ET_CREATE_IOS);
    ASSERT_EQ(report.SendTo(ui), ERR_OK);
    MonitorReportEventRequestIOS echo;
    ASSERT_EQ(echo.RecvFrom(ui, EL_NONE, 10000, nullptr), ERR_OK);
  }

  test::ReceivedMessage received;
  // The monitor lets a burst settle for two seconds.
  const bool got = broker.Receive(inner_pull_fronter_uri, 20000, &received);
  test::ShutdownUnderExitBroadcast([&] { monitor.Shutdown(); }, broker.socket(exit_uri), "monitor");
  ASSERT_TRUE(got);
  EXPECT_EQ(received.head.code(), MC_MONITOR_REPORT_EVENT_REQUEST);
  MsgMonitorReportEventRequest request;
  ASSERT_TRUE(received.ParseBody(&request));
  EXPECT_EQ(request.tree_root(), root_);
  ASSERT_EQ(request.events_size(), 1);

  EXPECT_EQ(Rescan(request), ERR_OK);
  const Rows rows = ReadRows();
  ASSERT_EQ(rows.count("/new"), 1u);
  EXPECT_EQ(rows.at("/new").sha1, Sha1("reported"));
  EXPECT_EQ(rows.at("/new").local_vclock, 1);
}

}  // namespace
}  // namespace qv
