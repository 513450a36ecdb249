/*
 * Runs a thread that gathers file events from a pull socket, merges them by tree root and path,
 * and pushes them on in batches once they have settled. Run alternates between Receive, which
 * fills the pending map, and ReportPending, which empties it, with one deadline linking the two.
 * Startup opens the sockets before it starts the event source and the thread, and Shutdown goes
 * the other way. The loop ends on the exit broadcast or when polling reports termination.
 */
#include "core/sync/monitor.h"

#include <zmq.h>

#include <algorithm>
#include <chrono>

#include "core/foundation/base/log.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/sync/fs_monitor.h"
#include "core/sync/monitor_report_event_request.h"
#include "core/sync/reporter.h"

namespace qv {
namespace {

// Settling is measured on a steady clock, so a change of the wall clock neither holds events
// back for long nor lets a burst through early.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Construction just stores the source; the sockets wait for Startup because they need the global
// context.
Monitor Monitor::monitor(GetFsMonitor());

Monitor::Monitor(IFsMonitor* source) : source_(source) {}

// Defined here because the header only declares ZmqSocket and Reporter, and unique_ptr needs the
// full types to delete them.
Monitor::~Monitor() = default;

err_t Monitor::Startup() {
  if (started_) return ERR_OK;
  if (!pull_) {
    pull_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PULL, 0);
    (void)pull_->Bind(monitor_listener_uri);
  }
  if (!exit_) {
    exit_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_SUB, 0);
    (void)exit_->Connect(exit_uri);
  }
  if (!push_) {
    push_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PUSH, 0);
    (void)push_->Connect(inner_pull_fronter_uri);
  }
  // Without its sockets (the process out of descriptors, say) the thread would never hear the
  // exit broadcast, and its stop would wait for ever: it does not start.
  if (pull_->handle() == nullptr || exit_->handle() == nullptr || push_->handle() == nullptr) {
    QV_LOG_E("Startup Monitor fail : %s", quorvel_strerror(ERR_ZMQ));
    ReleaseSockets();
    return ERR_ZMQ;
  }
  // A reporter left from a start whose thread failed is reused, as the source's thread may still
  // hold it.
  if (!reporter_) reporter_ = std::make_unique<Reporter>();
  if (source_->Startup(reporter_.get()) != ERR_OK) {
    QV_LOG_E("Startup fs_monitor fail.");
    ReleaseSockets();
    return ERR_OS_THREAD;
  }
  if (OsThread::Startup() != 0) {
    QV_LOG_E("Startup thread fail.");
    // The source's thread runs until the exit broadcast, so it cannot be joined here, and it
    // still uses the reporter: both stay as they are.
    pull_.reset();
    exit_.reset();
    push_.reset();
    return ERR_OS_THREAD;
  }
  // Set last, so watch calls from other threads are refused until everything runs.
  started_ = true;
  return ERR_OK;
}

// Sends no stop signal itself: the exit broadcast must go out for Run to return. The sockets and
// the reporter go after both threads, which use them until they end.
void Monitor::Shutdown() {
  if (!started_) return;
  (void)source_->Shutdown();
  (void)OsThread::Shutdown();
  ReleaseSockets();
  pending_.clear();
  started_ = false;
}

// Sockets left open would keep the context's destruction waiting at shutdown.
void Monitor::ReleaseSockets() {
  pull_.reset();
  exit_.reset();
  push_.reset();
  reporter_.reset();
}

err_t Monitor::AddWatchDir(const std::string& root) {
  if (!started_) {
    QV_LOG_E("Monitor has not startup.");
    return ERR_KERNEL_NOT_STARTUP;
  }
  return source_->AddWatchDir(root) == ERR_OK ? ERR_OK : ERR_MONITOR;
}

err_t Monitor::DelWatchDir(const std::string& root) {
  if (!started_) {
    QV_LOG_I("Monitor has not startup.");
    return ERR_KERNEL_NOT_STARTUP;
  }
  return source_->DelWatchDir(root) == ERR_OK ? ERR_OK : ERR_MONITOR;
}

int Monitor::Run() {
  int64_t deadline = -1;  // unset
  PollBackoff backoff;
  for (;;) {
    int timeout = -1;
    // A deadline already past must give 0, because a negative timeout waits without limit: with
    // deadline 12000 and the clock at 12003, the difference is -3.
    if (deadline >= 0) timeout = static_cast<int>(std::max<int64_t>(deadline - NowMs(), 0));
    zmq_pollitem_t items[] = {{exit_->handle(), 0, ZMQ_POLLIN, 0},
                              {pull_->handle(), 0, ZMQ_POLLIN, 0}};
    PollOutcome outcome = poll_(items, 2, timeout, false, /*log_failure=*/false);
    if (outcome == POLL_TERMINATED) return 0;
    if (outcome == POLL_FAILED) {
      if (backoff.ShouldLog()) QV_LOG_E("Monitor zmq_poll fail : %s", zmq_strerror(zmq_errno()));
      if (backoff.Wait(exit_->handle())) return 0;
      continue;
    }
    backoff.Reset();
    if (outcome == POLL_READY) {
      if (items[0].revents & ZMQ_POLLIN) return 0;
      if (items[1].revents & ZMQ_POLLIN) {
        Receive();
        // Just the first event of a burst sets the deadline, so steady traffic cannot postpone the
        // report. An event at 10000 sets 12000, and one at 11000 leaves it there.
        if (deadline < 0 && !pending_.empty()) deadline = NowMs() + kReportDelayMs;
      }
    }
    if (deadline >= 0 && NowMs() >= deadline) {
      deadline = ReportPending() ? NowMs() + kReportDelayMs : -1;
    }
  }
}

void Monitor::Receive() {
  MonitorReportEventRequest request;
  if (request.RecvFrom(*pull_, EL_NONE, nullptr) != ERR_OK) {
    // Discards the remaining frames, so the next receive starts at a message boundary.
    DrainRest(*pull_);
    return;
  }
  const MsgMonitorReportEventRequest& body = request.msg();
  // Returns before the lookup below, which would create an empty entry for the root and make Run
  // set a deadline.
  if (body.events_size() == 0) return;
  auto& paths = pending_[body.tree_root()];
  int64_t now = NowMs();
  for (const MsgReportEvent& event : body.events()) {
    ListenerEvent& entry = paths[event.path()];
    // The newest type wins, so a create followed by a delete is reported as a delete.
    entry.type = event.type();
    if (event.type() == ET_CREATE || event.type() == ET_MODIFY) entry.time = now;
  }
}

bool Monitor::ReportPending() {
  bool held_back = false;
  int64_t now = NowMs();
  for (auto root_it = pending_.begin(); root_it != pending_.end();) {
    MonitorReportEventRequest request;
    request.mutable_msg()->set_tree_root(root_it->first);
    auto& paths = root_it->second;
    for (auto it = paths.begin(); it != paths.end();) {
      const ListenerEvent& event = it->second;
      bool settling = event.type == ET_CREATE || event.type == ET_MODIFY;
      // At exactly 100 ms an event is still held; at 101 ms it goes out. Deletes do not wait.
      if (settling && now - event.time <= kSettleMs) {
        held_back = true;
        ++it;
        continue;
      }
      MsgReportEvent* out = request.mutable_msg()->add_events();
      out->set_path(it->first);
      out->set_type(event.type);
      it = paths.erase(it);
    }
    if (request.msg().events_size() > 0) (void)request.SendTo(*push_);
    // Dropping emptied roots keeps the map empty when nothing waits, which Run relies on.
    root_it = paths.empty() ? pending_.erase(root_it) : std::next(root_it);
  }
  return held_back;
}

}  // namespace qv
