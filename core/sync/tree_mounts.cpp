#include "core/sync/tree_mounts.h"

#include <sys/stat.h>

#include <map>
#include <set>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/store/models/tree_manager.h"
#include "core/sync/disk_identity.h"
#include "core/sync/tree_folder.h"

namespace qv {
namespace {

// The folders of each tree said to wait, so that each is logged once as its wait begins and ends.
Mutex g_waits_mutex;
std::map<int32_t, std::set<std::string>> g_waits GUARDED_BY(g_waits_mutex);

std::string Shown(const std::string& root, const std::string& rel) {
  return (root == "/" ? std::string() : root) + rel;
}

}  // namespace

bool AtOrBelow(const std::string& rel, const std::string& folder) {
  return rel.compare(0, folder.size(), folder) == 0 &&
         (rel.size() == folder.size() || rel[folder.size()] == '/');
}

DiskWaits::DiskWaits(const std::string& tree_uuid, const std::string& root) {
  std::vector<TreeMount> mounts;
  if (!LoadTreeMounts(tree_uuid, &mounts)) return;
  const std::string base = root == "/" ? std::string() : root;
  for (const TreeMount& mount : mounts) {
    const std::string path = base + mount.path;
    struct stat st;
    DiskId now;
    // A folder gone is not written into either: a write would make it on the parent's disk. The
    // disk at the path is the recorded one only by what tells disks apart, never by its device
    // number alone.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ReadDiskId(path, &now) &&
        mount.SameDisk(now)) {
      continue;
    }
    waiting_.push_back(mount.path);
  }
}

const std::string* DiskWaits::FolderOf(const std::string& rel) const {
  for (const std::string& folder : waiting_) {
    if (AtOrBelow(rel, folder)) return &folder;
  }
  return nullptr;
}

void ReportFoldersWaitingForDisk(int32_t tree_id, const std::string& tree_uuid,
                                 const std::string& root, const std::vector<std::string>& folders) {
  (void)GetTreeManager()->SetFoldersWaitingForDisk(tree_id, folders);
  const std::set<std::string> now(folders.begin(), folders.end());
  std::set<std::string> before;
  {
    MutexAuto lock(&g_waits_mutex);
    auto it = g_waits.find(tree_id);
    if (it != g_waits.end()) before = it->second;
    if (now.empty()) {
      g_waits.erase(tree_id);
    } else {
      g_waits[tree_id] = now;
    }
  }
  bool back = false;
  for (const std::string& folder : now) {
    if (before.count(folder) != 0) continue;
    QV_LOG_E(
        "Folder %s of tree %s waits for its disk (not the file system mounted there at the last "
        "scan): nothing in it is taken as deleted or written into it until it is back; the rest "
        "of the tree syncs",
        Shown(root, folder).c_str(), tree_uuid.c_str());
  }
  for (const std::string& folder : before) {
    if (now.count(folder) != 0) continue;
    QV_LOG_W("Folder %s of tree %s has its disk back: it syncs again", Shown(root, folder).c_str(),
             tree_uuid.c_str());
    back = true;
  }
  if (back) AskPairsToSync(tree_id);
}

}  // namespace qv
