#include "core/sync/refresh_worker.h"

#include <memory>

#include "core/foundation/base/event_notifier.h"
#include "core/foundation/base/log.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/tree.h"
#include "core/sync/read_fs_task.h"
#include "core/sync/refresh_task.h"
#include "core/sync/tree_folder.h"

namespace qv {

err_t RefreshHandler::HandleMessage(const ZmqSocket& socket, const MsgHead& /*head*/,
                                    void* /*context*/) {
  const int tree_id = msg().tree_id();
  std::unique_ptr<Tree> tree = Tree::GetBy(
      "%s = %d AND %s = %d AND %s = %d", TableTree::COLUMN_ID, tree_id, TableTree::COLUMN_STATUS,
      TableTree::STATUS_NORMAL, TableTree::COLUMN_DEVICE_ID, 0);
  if (tree) {
    QV_LOG_I("Start RefreshTask(%s)", tree->root().c_str());
    const int type = ReadFsTask::GetType(*tree);
    if (type == -1) {
      QV_LOG_E("ReadFsTask::GetType() fail");
    } else {
      RefreshTask task(tree->uuid(), tree->root(), tree_id, type);
      GetEventNotifier()->NotifySyncStart(tree->sync_id());
      // What the refresh wrote reaches the syncs through the tree's File observer; its result
      // is not the router's concern.
      (void)task.Run();
      GetEventNotifier()->NotifySyncFinish(tree->sync_id());
      // Files the tree's pairs could not write into the folder are asked for again at every
      // refresh, whatever it found.
      AskWaitingPairsToSync(tree_id);
      QV_LOG_I("End RefreshTask(%s)", tree->root().c_str());
    }
  }
  RefreshResponse reply;
  reply.mutable_msg()->set_tree_id(tree_id);
  return reply.SendTo(socket);
}

RefreshWorker::RefreshWorker() : Worker("RefreshWorker") {
  RegisterHandler(MC_REFRESH_REQUEST, std::make_unique<RefreshHandler>());
}

err_t RefreshWorker::Initialize() {
  // In-process endpoints may be connected before they are bound.
  (void)backend_socket().Connect(refresh_backend_uri);
  (void)exit_socket().Connect(exit_uri);
  return ERR_OK;
}

}  // namespace qv
