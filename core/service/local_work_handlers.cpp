/*
 * Carries out work on this device's own trees by passing each request to the operations registered
 * in LocalWorkHooks. Each handler takes its own copy of the hooks, so a registration made
 * meanwhile does not change a request under way. File events and pushes get a response only on
 * success; otherwise just the error code is returned.
 */
#include "core/service/local_work_handlers.h"

#include <memory>

#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"
#include "core/service/local_work_hooks.h"
#include "core/service/peer_messages.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_traverse.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// Visits cannot report failure to the traversal, so a pair that fails is logged and the others
// still get their turn. The empty test comes first because calling an empty std::function throws.
class UpdateTreePairStatusTraverseVisitor : public ITreeTraverseVisitor {
 public:
  explicit UpdateTreePairStatusTraverseVisitor(const LocalWorkHooks* hooks) : hooks_(hooks) {}
  void TreePairVisit(int local_tree_id, int remote_tree_id) override {
    if (!hooks_->update_tree_pair_status ||
        !hooks_->update_tree_pair_status(local_tree_id, remote_tree_id)) {
      QV_LOG_E("SyncUpdater::Initialize fail");
    }
  }

 private:
  // Not owned: the hooks must outlive the visitor.
  const LocalWorkHooks* hooks_;
};

}  // namespace

err_t MonitorReportEventHanlder::HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) {
  const MsgMonitorReportEventRequest& request = msg();
  // The root comes from the request and is bound as a value; the constants are formatted in. A
  // peer's tree or a removed one with the same root does not match.
  Selection selection("%s = ? AND %s = %d AND %s = %d", TableTree::COLUMN_ROOT,
                      TableTree::COLUMN_DEVICE_ID, TableDevice::LOCAL_DEVICE_ID,
                      TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  selection.Put(request.tree_root());
  std::unique_ptr<Tree> tree = Tree::GetBy(selection);
  if (!tree) {
    QV_LOG_E("Noent Tree(%s", request.tree_root().c_str());
    return ERR_TREE_NOENT;
  }
  const LocalWorkHooks hooks = GetLocalWorkHooks();
  if (!hooks.get_scan_type || !hooks.run_fs_event_task) {
    QV_LOG_E("File events of tree(%d) cannot be applied: no scanner is registered", tree->id());
    return ERR_GENERAL;
  }
  const int type = hooks.get_scan_type(tree->id(), tree->sync_id());
  // Leaving here, before NotifySyncStart, keeps start and finish paired.
  if (type == -1) {
    QV_LOG_E("ReadFsTask::GetType() fail");
    return ERR_GENERAL;
  }
  QV_LOG_I("Start FsEventTask(%s)", request.tree_root().c_str());
  GetEventNotifier()->NotifySyncStart(tree->sync_id());
  const err_t rc = hooks.run_fs_event_task(tree->uuid(), tree->id(), type, request);
  // Sent before rc is checked, so a failed run is also reported as finished.
  GetEventNotifier()->NotifySyncFinish(tree->sync_id());
  if (rc != ERR_OK) return rc;
  QV_LOG_I("End FsEventTask(%s)", request.tree_root().c_str());
  MonitorReportEventResponse response;
  (void)response.SendTo(socket);
  return ERR_OK;
}

err_t PushSyncHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) {
  const LocalWorkHooks hooks = GetLocalWorkHooks();
  QV_LOG_I("Start push sync");
  // Stays an error when no hook is registered, so that case leaves through the same return as a
  // failed push.
  err_t rc = ERR_GENERAL;
  if (hooks.run_push_sync) {
    rc = hooks.run_push_sync(msg().tmp_root());
  } else {
    QV_LOG_E("Push cannot be applied: no push sync is registered");
  }
  QV_LOG_I("Finish push sync");
  if (rc != ERR_OK) return rc;
  PushSyncResponse response;
  (void)response.SendTo(socket);
  return ERR_OK;
}

err_t UpdateAllTreePairStatusHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&,
                                                    void*) {
  const LocalWorkHooks hooks = GetLocalWorkHooks();
  UpdateTreePairStatusTraverseVisitor visitor(&hooks);
  TreeTraverse(&visitor);
  // Sent whatever the visits gave: it does not tell that every pair was updated.
  UpdateAllTreePairStatusResponse response;
  (void)response.SendTo(socket);
  return ERR_OK;
}

}  // namespace qv
