// The rescan of the paths that the event monitor reported for one local tree: only those paths
// are read again from disk, with the row logic of a refresh.
#ifndef QV_CORE_SYNC_FS_EVENT_TASK_H_
#define QV_CORE_SYNC_FS_EVENT_TASK_H_

#include <optional>
#include <set>
#include <string>

#include "core/foundation/base/errors.h"
#include "core/store/sqlite/uri.h"
#include "core/sync/read_fs_task.h"
#include "core/transfer/task_monitor.h"
#include "kernel.pb.h"

namespace qv {

struct FileStat;
class DiskWaits;

// Thread contract: made, run and destroyed by one thread (an inner worker).
class FsEventTask : public ReadFsTask {
 public:
  // The task's root is the request's tree_root.
  FsEventTask(const std::string& tree_uuid, int tree_id, int type,
              const MsgMonitorReportEventRequest& request);
  ~FsEventTask() override;

  // A folder moved in is walked and everything below it recorded; every reported path is read
  // again: present gives its insert or update, gone its removal, and a folder gone (deleted or
  // moved away) takes every row below it along. ERR_OK, or ERR_GENERAL after a failed hash or
  // a step that did not take effect. An abort, or the tree leaving the live set, ends it with
  // ERR_OK and nothing written. An event whose path does not lie below the root is passed over.
  [[nodiscard]] err_t Run() override;

  // path is tree-relative. With stat: its insert or update; without: the row's removal (none
  // when there is no row or it is removed already).
  void HandleReportEvent(const Uri& uri, const std::string& path, const FileStat* stat);
  // The removal of every normal row below the folder path (exactly the prefix path + "/").
  void AddRemoveDirOp(const Uri& uri, const std::string& path);

 private:
  bool Stop() const;
  // The steps of every event, read with the mounts waits judged: false when stopped (nothing
  // collected is kept).
  bool Collect(const DiskWaits& waits);
  // The tree-relative path of an event, or nothing (logged) when the path is not below the root.
  std::optional<std::string> RelativePath(const std::string& path) const;

  int tree_id_;
  MsgMonitorReportEventRequest request_;
  std::optional<IndexMonitor> progress_;
  // Paths that already have their step: a path reached twice (a folder moved in and an event
  // for something inside it, a folder deleted and an event for a file in it) is read once.
  std::set<std::string> handled_;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_FS_EVENT_TASK_H_
