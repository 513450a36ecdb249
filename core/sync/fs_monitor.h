// The platform source of file events: on this platform an in-process ROUTER endpoint that takes
// event reports; nothing in the system sends to it yet, so trees follow the disk by refreshes.
#ifndef QV_CORE_SYNC_FS_MONITOR_H_
#define QV_CORE_SYNC_FS_MONITOR_H_

#include <memory>
#include <string>
#include <utility>

#include "core/foundation/base/errors.h"
#include "core/foundation/os/os_thread.h"
#include "core/foundation/zmq/zmq_poll.h"

namespace qv {

class ZmqSocket;

inline constexpr char fs_monitor_req_uri[] = "inproc://receive_ui_report";

enum FsEventType {
  FS_EVENT_CREATE = 0,
  FS_EVENT_ATTRIB = 1,
  FS_EVENT_MODIFY = 2,
  FS_EVENT_DELETE = 3,
  FS_EVENT_MOVE_FROM = 4,
  FS_EVENT_MOVE_TO = 5,
};

// One event of the platform source on an absolute path.
struct FsEvent {
  int type;
  std::string path;
};

// Where the platform source hands its events.
class IFsReporter {
 public:
  virtual ~IFsReporter() = default;
  virtual bool IsIgnored(const std::string& path) = 0;
  [[nodiscard]] virtual err_t Report(const std::string& tree_root, const FsEvent& event) = 0;
  // Events were lost.
  [[nodiscard]] virtual err_t ReportMiss() = 0;
};

class IFsMonitor {
 public:
  virtual ~IFsMonitor() = default;
  // reporter: borrowed; it must stay alive until Shutdown has returned.
  [[nodiscard]] virtual err_t Startup(IFsReporter* reporter) = 0;
  [[nodiscard]] virtual err_t Shutdown() = 0;
  [[nodiscard]] virtual err_t AddWatchDir(const std::string& root) = 0;
  [[nodiscard]] virtual err_t DelWatchDir(const std::string& root) = 0;
};

// Serves "inproc://receive_ui_report": each MsgMonitorReportEventRequestIOS report is answered
// with the received frames unchanged; only its first event is passed on, and only a create or a
// delete. Ends when the exit broadcast arrives.
//
// Thread contract: Startup and Shutdown from one owning thread; the sockets are made by Startup,
// then used only by the source's own thread until Shutdown has joined it; the watch calls are
// safe from any thread (they only log here).
class FsMonitor : public IFsMonitor, public OsThread {
 public:
  FsMonitor();
  ~FsMonitor() override;

  err_t Startup(IFsReporter* reporter) override;
  err_t Shutdown() override;
  err_t AddWatchDir(const std::string& root) override;
  err_t DelWatchDir(const std::string& root) override;

  int Run() override;
  // The poll of the loop (PollItems by default); set before Startup.
  void set_poll_function(PollFunction poll) { poll_ = std::move(poll); }

 private:
  void ServeOneReport();

  IFsReporter* reporter_ = nullptr;
  std::unique_ptr<ZmqSocket> router_;
  std::unique_ptr<ZmqSocket> exit_;
  PollFunction poll_ = PollItems;
};

// The process-wide platform source.
FsMonitor* GetFsMonitor();

}  // namespace qv

#endif  // QV_CORE_SYNC_FS_MONITOR_H_
