/*
 * Binds the sync engine's classes to the worker factories and local work hooks through which the
 * kernel reaches them, filling only the slots still empty; the hooks capture nothing and build
 * what they need on each call, so calls share no object through them.
 */
#include "core/service/sync_engine_registration.h"

#include <memory>

#include "core/service/local_work_hooks.h"
#include "core/service/worker_pools.h"
#include "core/store/models/tree.h"
#include "core/sync/fs_event_task.h"
#include "core/sync/push_sync.h"
#include "core/sync/read_fs_task.h"
#include "core/sync/refresh_worker.h"
#include "core/sync/sync_updater.h"
#include "core/sync/sync_worker.h"

namespace qv {

void RegisterSyncEngine() {
  if (!HasWorkerFactory(WORKER_REFRESH)) {
    RegisterWorkerFactory(WORKER_REFRESH, [] { return std::make_unique<RefreshWorker>(); });
  }
  if (!HasWorkerFactory(WORKER_SYNC)) {
    RegisterWorkerFactory(WORKER_SYNC, [] { return std::make_unique<SyncWorker>(); });
  }
  // Starts from the hooks already set, because the final SetLocalWorkHooks replaces the whole set
  // and a fresh one would drop them.
  LocalWorkHooks hooks = GetLocalWorkHooks();
  if (!hooks.get_scan_type) {
    hooks.get_scan_type = [](int tree_id, int /*sync_id*/) {
      std::unique_ptr<Tree> tree = Tree::GetByIdWhereStatusNormal(tree_id);
      // On -1, a monitor's event report fails without reaching run_fs_event_task.
      return tree ? ReadFsTask::GetType(*tree) : -1;
    };
  }
  if (!hooks.run_fs_event_task) {
    hooks.run_fs_event_task = [](const std::string& tree_uuid, int tree_id, int scan_type,
                                 const MsgMonitorReportEventRequest& request) {
      FsEventTask task(tree_uuid, tree_id, scan_type, request);
      return task.Run();
    };
  }
  if (!hooks.run_push_sync) {
    hooks.run_push_sync = [](const std::string& tmp_root) {
      PushSync push(tmp_root);
      return push.Run();
    };
  }
  if (!hooks.update_tree_pair_status) {
    hooks.update_tree_pair_status = [](int local_tree_id, int remote_tree_id) {
      SyncUpdater updater(local_tree_id, remote_tree_id);
      // After false, the walk over all pairs logs this one and goes on.
      if (!updater.Initialize()) return false;
      updater.Update();
      return true;
    };
  }
  SetLocalWorkHooks(hooks);
}

}  // namespace qv
