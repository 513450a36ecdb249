// Hands the platform source's events to the monitor thread, dropping those in ignored folders.
#ifndef QV_CORE_SYNC_REPORTER_H_
#define QV_CORE_SYNC_REPORTER_H_

#include <memory>
#include <string>

#include "core/sync/fs_monitor.h"

namespace qv {

inline constexpr char monitor_listener_uri[] = "inproc://monitor_listener";

// Thread contract: made by Monitor::Startup, then called only by the platform source's thread
// (its PUSH socket moves to that thread with the thread's start) until the source is shut down.
class Reporter : public IFsReporter {
 public:
  Reporter();
  ~Reporter() override;

  bool IsIgnored(const std::string& path) override;
  // Forwards one event as a MonitorReportEventRequest, unless its tree-relative path lies in an
  // ignored folder at the top of the tree.
  err_t Report(const std::string& tree_root, const FsEvent& event) override;
  // Refreshes every local tree.
  err_t ReportMiss() override;

 private:
  std::unique_ptr<ZmqSocket> push_;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_REPORTER_H_
