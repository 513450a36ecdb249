/*
 * Carries out a rename as two linked row operations: Handle links the halves and queues the
 * deletion first, whose disk step then runs the insertion's move early.
 */
#include "core/sync/sync_file_rename.h"

#include "core/syncbase/file_stat.h"

namespace qv {

SyncFileFnFrUpdateRenameFrom::SyncFileFnFrUpdateRenameFrom(const SyncFile& deletion)
    : SyncFileUpdate(deletion.mask()) {
  set_local_file_stat(deletion.local_file_stat());
  set_remote_file_stat(deletion.remote_file_stat());
  set_local_tree_root(deletion.local_tree_root());
  set_uri(deletion.uri());
}

bool SyncFileFnFrUpdateRenameFrom::DiskStep(RootedDir* root) {
  return move_ == nullptr || move_->DiskStepAhead(root);
}

SyncFileRename::SyncFileRename(std::unique_ptr<SyncFile> from, std::unique_ptr<SyncFile> to)
    : SyncFile(SYNC_FILE_RENAME), from_(std::move(from)), to_(std::move(to)) {}

void SyncFileRename::Handle(OperationList* list, const char* /*tmp_root*/) {
  // A disk check may have put another class in this slot; it then gets no link, and its operation
  // does not wait for the move.
  if (auto* deletion = dynamic_cast<SyncFileFnFrUpdateRenameFrom*>(from_.get())) {
    deletion->set_move(to_.get());
  }
  from_->Handle(list, nullptr);
  to_->set_tmp_file_path(AbsPath(from_->local_file_stat()->path));
  to_->Handle(list, nullptr);
}

}  // namespace qv
