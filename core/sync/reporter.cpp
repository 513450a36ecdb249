/*
 * Translates file system events into monitor requests and pushes them over an in-process ZeroMQ
 * socket. Report cuts the tree root off the event's path, drops the event when the rest lies in an
 * ignored folder, and otherwise sends the full path with a mapped type. Missed events take another
 * way: they lead to a refresh.
 */
#include "core/sync/reporter.h"

#include <zmq.h>

#include "core/foundation/base/log.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/sync/monitor_report_event_request.h"
#include "core/syncbase/path_rules.h"

namespace qv {
namespace {

MsgReportEventType ToReportType(int type) {
  switch (type) {
    case FS_EVENT_CREATE:
      return ET_CREATE;
    case FS_EVENT_ATTRIB:
      return ET_ATTRIB;
    case FS_EVENT_MODIFY:
      return ET_MODIFY;
    case FS_EVENT_DELETE:
      return ET_DELETE;
    case FS_EVENT_MOVE_FROM:
      return ET_MOVE_FROM;
    // Any type without a case above is reported as a move to the path.
    default:
      return ET_MOVE_TO;
  }
}

}  // namespace

Reporter::Reporter() : push_(std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PUSH, 0)) {
  (void)push_->Connect(monitor_listener_uri);
}

Reporter::~Reporter() = default;

bool Reporter::IsIgnored(const std::string& path) {
  return IsIgnoreDir(path) || IsIgnoreFile(path);
}

err_t Reporter::Report(const std::string& tree_root, const FsEvent& event) {
  // For the root "/" nothing is cut. A path shorter than its root has no tree-relative part.
  size_t cut = tree_root == "/" ? 0 : tree_root.size();
  // The slash after the root stays: root "/data/a" and path "/data/a/x/f" give "/x/f".
  std::string relative = event.path.size() >= cut ? event.path.substr(cut) : std::string();
  if (IsInIgnoreDir(relative)) {
    QV_LOG_I("TempDir(%s)", event.path.c_str());
    return ERR_OK;
  }
  MonitorReportEventRequest request;
  request.mutable_msg()->set_tree_root(tree_root);
  MsgReportEvent* reported = request.mutable_msg()->add_events();
  reported->set_path(event.path);
  reported->set_type(ToReportType(event.type));
  (void)request.SendTo(*push_);
  return ERR_OK;
}

err_t Reporter::ReportMiss() {
  // Events that were lost cannot be named one by one, so the trees are scanned instead.
  IssueAllRefresh();
  return ERR_OK;
}

}  // namespace qv
