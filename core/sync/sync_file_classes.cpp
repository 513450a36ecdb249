#include "core/sync/sync_file_classes.h"

#include "core/foundation/base/log.h"

namespace qv {

bool SyncFileFnInsertMeta::DiskStep(RootedDir* root) { return SetRemoteMeta(root); }

bool SyncFileDnInsert::DiskStep(RootedDir* root) { return CreateRemoteDirectory(root); }

bool SyncFileFnInsertData::DiskStep(RootedDir* root) { return MoveTempIntoPlace(root); }

bool SyncFileFrFnUpdateMeta::DiskStep(RootedDir* root) { return SetRemoteMeta(root); }

bool SyncFileFrFnUpdateData::DiskStep(RootedDir* root) { return MoveTempIntoPlace(root); }

bool SyncFileFrDnUpdate::DiskStep(RootedDir* root) { return CreateRemoteDirectory(root); }

bool SyncFileFnFrUpdate::DiskStep(RootedDir* root) { return DeleteLocalFile(root, false); }

bool SyncFileFnFnUpdateData::DiskStep(RootedDir* root) {
  // One atomic replacement rather than a deletion followed by a move: a failed move then leaves
  // the old file in place, as its unchanged row still says. Only the content the decision was
  // made from is replaced.
  if (!LocalFileUnchanged(root)) {
    QV_LOG_E("DeleteLocalFile(%s) fail.", AbsPath(path()).c_str());
    return false;
  }
  return MoveTempIntoPlace(root, true);
}

bool SyncFileFnDnUpdate::DiskStep(RootedDir* root) {
  return DeleteLocalFile(root, true) && CreateRemoteDirectory(root);
}

bool SyncFileDnFrUpdate::DiskStep(RootedDir* root) {
  return DeleteLocalDirectory(root, /*may_stay=*/true);
}

bool SyncFileDnFnUpdate::DiskStep(RootedDir* root) {
  return DeleteLocalDirectory(root) && MoveTempIntoPlace(root);
}

}  // namespace qv
