// A rename pair: the deletion of one path and the insertion of the same content at another,
// applied by moving the existing local file instead of downloading it again.
#ifndef QV_CORE_SYNC_SYNC_FILE_RENAME_H_
#define QV_CORE_SYNC_SYNC_FILE_RENAME_H_

#include <memory>

#include "core/sync/sync_file.h"

namespace qv {

// The deletion half: made from a deletion decision (mask 0x14), whose destination row, source
// row, root, Uri and mask it copies. Its update marks the old path as the source says; it has
// no disk step of its own. Within a pair it makes the insertion half's move ahead of that half's
// operation, and the old path is marked only once the move was made: a move the disk refused
// leaves the file where its row says it is, not a file under a removed row, which the next scan
// would take for a new file of this device's own and send back.
class SyncFileFnFrUpdateRenameFrom : public SyncFileUpdate {
 public:
  explicit SyncFileFnFrUpdateRenameFrom(const SyncFile& deletion);
  // The insertion half that moves the file, borrowed; null: the update needs no move.
  void set_move(SyncFile* move) { move_ = move; }

 protected:
  bool DiskStep(RootedDir* root) override;

 private:
  SyncFile* move_ = nullptr;
};

// Mask 0x30. Owns both halves; only its root is set (the halves carry their own rows, roots and
// Uri). Made by the rename handlers, never by SyncFile::Create.
class SyncFileRename : public SyncFile {
 public:
  // from: the deletion half (a SyncFileFnFrUpdateRenameFrom); to: the insertion half (a
  // SyncFileFnInsertData or SyncFileFrFnUpdateData).
  SyncFileRename(std::unique_ptr<SyncFile> from, std::unique_ptr<SyncFile> to);

  // The deletion half's operation, then the insertion half's; the insertion half's temp file path
  // becomes the file as it is on disk now (the root followed by the deletion half's destination
  // path), so its move takes that file to the new path with the source's mode and mtime. The move
  // is made by the deletion half's operation, which applies only when it was made; the insertion
  // half's operation then takes the move's outcome. tmp_root is not used.
  void Handle(OperationList* list, const char* tmp_root) override;

  // The owning slots of the halves: a disk check may replace or empty them before Handle.
  std::unique_ptr<SyncFile>& from() { return from_; }
  std::unique_ptr<SyncFile>& to() { return to_; }

 private:
  std::unique_ptr<SyncFile> from_;
  std::unique_ptr<SyncFile> to_;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_SYNC_FILE_RENAME_H_
