// Rename detection: a path whose file is to be deleted and another path that is to receive a
// file with the same content are turned into one move of the existing file, so nothing is
// transferred again.
#ifndef QV_CORE_SYNC_RENAME_MANAGER_H_
#define QV_CORE_SYNC_RENAME_MANAGER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class SyncFile;

// What a RenameManager hands out when it is drained. Every call hands over ownership.
class RenameHandler {
 public:
  virtual ~RenameHandler() = default;
  // A pair: from is the deletion half (a SyncFileFnFrUpdateRenameFrom), to the insertion.
  virtual void HandleRename(std::unique_ptr<SyncFile> from, std::unique_ptr<SyncFile> to) = 0;
  // A deletion (mask 0x14) that found no insertion of its content.
  virtual void HandleRenameFrom(std::unique_ptr<SyncFile> from) = 0;
  // An insertion (mask 0x41 or 0x51) that found no deletion of its content.
  virtual void HandleRenameTo(std::unique_ptr<SyncFile> to) = 0;
};

// Pairs deletions with insertions of the same sha1, latest first: a deletion is keyed by its
// destination row's sha1 (the file that goes), an insertion by its source row's sha1 (the file
// that comes). Files with equal content pair whatever their names.
//
// Thread contract: owned and used by one task on one thread.
class RenameManager {
 public:
  RenameManager();
  ~RenameManager();
  RenameManager(const RenameManager&) = delete;
  RenameManager& operator=(const RenameManager&) = delete;

  // Takes the decision (moving it out of *file) when it is a deletion or insertion candidate and
  // answers true; any other mask, and an empty slot, stay with the caller (false).
  bool AddSyncFile(std::unique_ptr<SyncFile>* file);
  // Hands out, in this order, every waiting deletion (ascending sha1, then the order added), every
  // waiting insertion (the same order) and every pair in the order formed; then holds nothing.
  void HandleRename(RenameHandler* handler);

  bool empty() const { return deletions_.empty() && insertions_.empty() && renames_.empty(); }

 private:
  struct Rename {
    std::unique_ptr<SyncFile> from;
    std::unique_ptr<SyncFile> to;
  };
  using Waiting = std::map<std::string, std::vector<std::unique_ptr<SyncFile>>>;

  // The latest decision waiting under sha1 in waiting, removed from it; null when none waits.
  static std::unique_ptr<SyncFile> TakeLatest(Waiting* waiting, const std::string& sha1);

  Waiting deletions_;
  Waiting insertions_;
  std::vector<Rename> renames_;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_RENAME_MANAGER_H_
