// The sync engine's work that the inner workers run on this device's own trees: applying the
// file events the monitor collected, applying a push received through the transfer server, and
// recomputing a tree pair's transfer counters. The engine registers its operations here at
// start-up; until it does, the handlers that need them refuse their requests.
#ifndef QV_CORE_SERVICE_LOCAL_WORK_HOOKS_H_
#define QV_CORE_SERVICE_LOCAL_WORK_HOOKS_H_

#include <functional>
#include <string>

#include "core/foundation/base/errors.h"
#include "kernel.pb.h"

namespace qv {

struct LocalWorkHooks {
  // The scan type of a normal local tree (backup destination, read-only or normal), or -1 when
  // its sync is gone.
  std::function<int(int tree_id, int sync_id)> get_scan_type;
  // Applies the reported events to the tree's file table.
  std::function<err_t(const std::string& tree_uuid, int tree_id, int scan_type,
                      const MsgMonitorReportEventRequest& request)>
      run_fs_event_task;
  // Applies a push whose files and ".quorvel.meta" lie under tmp_root.
  std::function<err_t(const std::string& tmp_root)> run_push_sync;
  // Compares the pair's file tables and publishes its counters; false when the pair cannot be
  // set up (a tree or their common sync is gone).
  std::function<bool(int local_tree_id, int remote_tree_id)> update_tree_pair_status;
};

// Replaces the registered operations; empty members stay unavailable. Any thread.
void SetLocalWorkHooks(const LocalWorkHooks& hooks);
// A copy of the registered operations. Any thread.
LocalWorkHooks GetLocalWorkHooks();

}  // namespace qv

#endif  // QV_CORE_SERVICE_LOCAL_WORK_HOOKS_H_
