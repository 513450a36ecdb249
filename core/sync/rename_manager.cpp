/*
 * Matches deletions against insertions of the same content so that the two become one move.
 * AddSyncFile first looks among the waiting decisions of the opposite kind, and either forms a
 * pair or leaves the new decision waiting under its sha1; HandleRename drains everything to a
 * handler. As a match is tried on arrival, one sha1 never waits in both maps at once.
 */
#include "core/sync/rename_manager.h"

#include <utility>

#include "core/sync/sync_file.h"
#include "core/sync/sync_file_rename.h"
#include "core/syncbase/file_stat.h"

namespace qv {

namespace {

constexpr int kDeletion = SYNC_FILE_UPDATE | SYNC_FILE_DST_NORMAL;  // 0x14
constexpr int kInsertion = SYNC_FILE_DATA | SYNC_FILE_SRC_NORMAL;   // 0x41
// 0x51: the insertion mask 0x41 plus the update bit 0x10, for a path that still has a row marked
// removed.
constexpr int kInsertionOverRemoved = SYNC_FILE_DATA | SYNC_FILE_UPDATE | SYNC_FILE_SRC_NORMAL;

// The deletion half of a pair, made from a deletion decision that is then dropped.
std::unique_ptr<SyncFile> MakeFrom(const SyncFile& deletion) {
  return std::make_unique<SyncFileFnFrUpdateRenameFrom>(deletion);
}

}  // namespace

RenameManager::RenameManager() = default;
RenameManager::~RenameManager() = default;

std::unique_ptr<SyncFile> RenameManager::TakeLatest(Waiting* waiting, const std::string& sha1) {
  auto it = waiting->find(sha1);
  if (it == waiting->end()) return nullptr;
  // back() is valid because a list that runs empty is erased with its key below.
  std::unique_ptr<SyncFile> latest = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) waiting->erase(it);
  return latest;
}

bool RenameManager::AddSyncFile(std::unique_ptr<SyncFile>* file) {
  if (file == nullptr || *file == nullptr) return false;
  SyncFile* f = file->get();
  int mask = f->mask();
  if (mask == kDeletion && f->local_file_stat() != nullptr) {
    const std::string& sha1 = f->local_file_stat()->sha1;
    std::unique_ptr<SyncFile> insertion = TakeLatest(&insertions_, sha1);
    if (insertion != nullptr) {
      renames_.push_back(Rename{MakeFrom(*f), std::move(insertion)});
      // The pair holds a new object made from the deletion, so the original can go only after
      // MakeFrom has read it.
      file->reset();
    } else {
      deletions_[sha1].push_back(std::move(*file));
    }
    return true;
  }
  if ((mask == kInsertion || mask == kInsertionOverRemoved) && f->remote_file_stat() != nullptr) {
    const std::string& sha1 = f->remote_file_stat()->sha1;
    std::unique_ptr<SyncFile> deletion = TakeLatest(&deletions_, sha1);
    if (deletion != nullptr) {
      renames_.push_back(Rename{MakeFrom(*deletion), std::move(*file)});
    } else {
      insertions_[sha1].push_back(std::move(*file));
    }
    return true;
  }
  return false;
}

void RenameManager::HandleRename(RenameHandler* handler) {
  // The state is moved out and cleared before the first callback, so a handler that adds decisions
  // does not alter the containers being walked.
  Waiting deletions = std::move(deletions_);
  Waiting insertions = std::move(insertions_);
  std::vector<Rename> renames = std::move(renames_);
  deletions_.clear();
  insertions_.clear();
  renames_.clear();
  for (auto& [sha1, files] : deletions) {
    for (auto& file : files) handler->HandleRenameFrom(std::move(file));
  }
  for (auto& [sha1, files] : insertions) {
    for (auto& file : files) handler->HandleRenameTo(std::move(file));
  }
  for (Rename& rename : renames)
    handler->HandleRename(std::move(rename.from), std::move(rename.to));
}

}  // namespace qv
