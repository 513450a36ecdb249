// The monitor thread: collects reported file events per tree root and path, lets bursts settle,
// and hands the settled events of each tree to an inner worker, which rescans just those paths.
#ifndef QV_CORE_SYNC_MONITOR_H_
#define QV_CORE_SYNC_MONITOR_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/foundation/base/errors.h"
#include "core/foundation/os/os_thread.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "kernel.pb.h"

namespace qv {

class IFsMonitor;
class Reporter;
class ZmqSocket;

// Thread contract: Startup and Shutdown are called by the core's start-up and shutdown (one
// thread at a time); AddWatchDir and DelWatchDir from any thread. The pending map and the three
// sockets belong to the monitor thread between Startup and Shutdown.
class Monitor : public OsThread {
 public:
  // How long the first event of a burst waits before the pending events are looked at.
  static constexpr int64_t kReportDelayMs = 2000;
  // A create or modify younger than this at a report time is held back for the next one.
  static constexpr int64_t kSettleMs = 100;

  struct ListenerEvent {
    MsgReportEventType type = ET_CREATE;
    // Time of the last create or modify, milliseconds on a steady clock.
    int64_t time = 0;
  };

  // source: the platform event source, borrowed for the life of the monitor.
  explicit Monitor(IFsMonitor* source);
  ~Monitor() override;

  // 0 at once when started. ERR_OS_THREAD when the platform source or the thread cannot start.
  [[nodiscard]] err_t Startup();
  void Shutdown();
  // 1 before Startup; ERR_MONITOR when the platform source refuses the root.
  [[nodiscard]] err_t AddWatchDir(const std::string& root);
  [[nodiscard]] err_t DelWatchDir(const std::string& root);

  int Run() override;
  // The poll of the loop (PollItems by default); set before Startup.
  void set_poll_function(PollFunction poll) { poll_ = std::move(poll); }

  // The process-wide monitor on the platform's event source.
  static Monitor monitor;

 private:
  void Receive();
  // Sends the settled events, one request per tree root; true when any event was held back.
  bool ReportPending();
  void ReleaseSockets();

  IFsMonitor* source_;
  std::unique_ptr<ZmqSocket> pull_;
  std::unique_ptr<ZmqSocket> exit_;
  std::unique_ptr<ZmqSocket> push_;
  std::unique_ptr<Reporter> reporter_;
  // tree root -> absolute path -> newest event; both ordered byte-wise.
  std::map<std::string, std::map<std::string, ListenerEvent>> pending_;
  std::atomic<bool> started_{false};
  PollFunction poll_ = PollItems;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_MONITOR_H_
