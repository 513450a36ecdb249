/*
 * Ties tree changes to batch steps: the guards remove trees as a side effect of being evaluated,
 * and the post-process decides on a refresh from the stored permission.
 */
#include "core/store/peers/store_device_conditions.h"

#include "core/foundation/messaging/inner_request.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"

namespace qv {

bool DisconnectShareSyncInCreatorCondition::Evaluate(ContentOperation*) {
  (void)Tree::DeleteBy("%s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, sync_id_,
                       TableTree::COLUMN_DEVICE_ID, device_id_);
  // The removal's result is ignored, so it never holds back the guarded step.
  return true;
}

bool DisconnectShareSyncInNotCreatorCondition::Evaluate(ContentOperation*) {
  (void)Tree::DeleteBy("%s = %d", TableTree::COLUMN_SYNC_ID, sync_id_);
  return true;
}

// Device id 0 is this device, so trees other devices hold in the backup stay.
bool RemoveBackupCondition::Evaluate(ContentOperation*) {
  (void)Tree::DeleteBy("%s = %d AND %s = %d", TableTree::COLUMN_SYNC_ID, sync_id_,
                       TableTree::COLUMN_DEVICE_ID, 0);
  return true;
}

void ShareSyncChangeFromPermRdonly::Evaluate() {
  int32_t perm = Sync::GetSyncPermByIdWhereStatusNormal(sync_id_);
  // A change from read-only to disconnected, for example, requests no refresh.
  if (perm == TableSync::PERM_WRONLY || perm == TableSync::PERM_RDWR) {
    IssueRefreshWithSyncId(sync_id_);
  }
}

}  // namespace qv
