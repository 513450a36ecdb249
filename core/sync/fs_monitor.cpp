#include "core/sync/fs_monitor.h"

#include <zmq.h>

#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "fsevent_report_request_ios.pb.h"
#include "kernel.pb.h"

namespace qv {
namespace {

// The report in the frames after the envelope: a head of version 1 with the report code, then a
// plain body. Anything else yields no report.
bool ParseReport(const std::vector<ZmqMsg>& frames, MsgMonitorReportEventRequestIOS* report) {
  if (frames.size() != 2) return false;
  MsgHead head;
  if (!head.ParseFromArray(frames[0].data(), static_cast<int>(frames[0].size()))) return false;
  if (head.version() != 1 || head.code() != MC_MONITOR_REPORT_EVENT_REQUEST) return false;
  if (head.level() == EL_ENCRYPT_WITH_ACCOUNT) return false;
  return report->ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size()));
}

}  // namespace

FsMonitor::FsMonitor() = default;
FsMonitor::~FsMonitor() = default;

err_t FsMonitor::Startup(IFsReporter* reporter) {
  reporter_ = reporter;
  if (!router_) {
    router_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_ROUTER, 0);
    (void)router_->Bind(fs_monitor_req_uri);
  }
  if (!exit_) {
    exit_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_SUB, 0);
    (void)exit_->Connect(exit_uri);
  }
  // Without its sockets (the process out of descriptors, say) the thread would never hear the
  // exit broadcast, and its stop would wait for ever: it does not start.
  if (router_->handle() == nullptr || exit_->handle() == nullptr) {
    QV_LOG_E("Startup FsMonitor fail : %s", quorvel_strerror(ERR_ZMQ));
    router_.reset();
    exit_.reset();
    return ERR_ZMQ;
  }
  QV_LOG_I("starting up FsMonitor");
  if (OsThread::Startup() != 0) {
    // Open sockets would keep the context's destruction waiting at shutdown.
    router_.reset();
    exit_.reset();
    return ERR_OS_THREAD;
  }
  return ERR_OK;
}

err_t FsMonitor::Shutdown() {
  int rc = OsThread::Shutdown();
  if (rc != 0) return ERR_OS_THREAD;
  router_.reset();
  exit_.reset();
  QV_LOG_I("FsMonitor Shutdown");
  return ERR_OK;
}

err_t FsMonitor::AddWatchDir(const std::string&) {
  QV_LOG_I("FsMonitor::AddWatchDir");
  return ERR_OK;
}

err_t FsMonitor::DelWatchDir(const std::string&) {
  QV_LOG_I("FsMonitor::DelWatchDir");
  return ERR_OK;
}

int FsMonitor::Run() {
  PollBackoff backoff;
  for (;;) {
    zmq_pollitem_t items[] = {{exit_->handle(), 0, ZMQ_POLLIN, 0},
                              {router_->handle(), 0, ZMQ_POLLIN, 0}};
    PollOutcome outcome = poll_(items, 2, -1, false, /*log_failure=*/false);
    if (outcome == POLL_TERMINATED) return 0;
    if (outcome == POLL_FAILED) {
      if (backoff.ShouldLog()) QV_LOG_E("FsMonitor zmq_poll fail : %s", zmq_strerror(zmq_errno()));
      if (backoff.Wait(exit_->handle())) return 0;
      continue;
    }
    backoff.Reset();
    if (outcome != POLL_READY) continue;
    if (items[0].revents & ZMQ_POLLIN) return 0;
    if (items[1].revents & ZMQ_POLLIN) ServeOneReport();
  }
}

void FsMonitor::ServeOneReport() {
  ZmqIdentify envelope;
  if (envelope.RecvFrom(*router_) != ERR_OK) {
    DrainRest(*router_);
    return;
  }
  // The frames are kept as they came, so the answer is the received message unchanged even when
  // it does not parse.
  std::vector<ZmqMsg> frames;
  bool more = envelope.more();
  while (more) {
    ZmqMsg frame;
    if (frame.RecvFrom(*router_) != ERR_OK) return;
    more = frame.more();
    frames.push_back(std::move(frame));
  }

  MsgMonitorReportEventRequestIOS report;
  if (ParseReport(frames, &report) && report.events_size() > 0 && reporter_ != nullptr) {
    const MsgReportEventIOS& first = report.events(0);
    int type = -1;
    if (first.type() == ET_DELETE_IOS) type = FS_EVENT_DELETE;
    if (first.type() == ET_CREATE_IOS) type = FS_EVENT_CREATE;
    if (type >= 0) (void)reporter_->Report(report.tree_root(), FsEvent{type, first.path()});
  }

  if (envelope.SendTo(*router_, frames.empty() ? 0 : ZMQ_SNDMORE) != ERR_OK) return;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].SendTo(*router_, i + 1 < frames.size() ? ZMQ_SNDMORE : 0) != ERR_OK) {
      QV_LOG_I("response err");
      return;
    }
  }
}

FsMonitor* GetFsMonitor() {
  static FsMonitor instance;
  return &instance;
}

}  // namespace qv
