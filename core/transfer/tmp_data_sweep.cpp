/*
 * Removes leftover transfer entries from the top level of a tree root. Each name passes a form
 * check, a check of the device mark where it has a tail, a look-up among the live folders and a
 * file type check before it is deleted. One mutex is held for the whole sweep, so a LiveTmpDir
 * built meanwhile waits until the sweep ends.
 */
#include "core/transfer/tmp_data_sweep.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/unique_fd.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/tmp_name_tag.h"
#include "core/syncbase/path_rules.h"
#include "core/transfer/tree_removal.h"

namespace qv {

namespace {

Mutex sweep_mutex;
// Two pushes may draw the same name for a moment (one of them then fails to make it).
std::multiset<std::string> live_dirs GUARDED_BY(sweep_mutex);  // as LiveKey gives them
std::set<int32_t> swept_trees GUARDED_BY(sweep_mutex);

// Compares ASCII ranges directly, so the result does not depend on the locale.
bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string JoinRoot(const std::string& root, const std::string& name) {
  std::string path = root;
  (void)OsPathAppend(&path, name);
  return path;
}

// One spelling of a folder's path whatever the slashes its root was joined with.
std::string LiveKey(const std::string& path) {
  // Rejoins folder and name through JoinRoot, which SweepLocked also uses for its paths, because
  // live folders are matched by comparing strings.
  return JoinRoot(OsDirName(path), path.substr(path.find_last_of('/') + 1));
}

// Sweeps root.
int SweepLocked(const std::string& tree_root) REQUIRES(sweep_mutex) {
  // A tree at the system root is kept with an empty root.
  const std::string root = tree_root.empty() ? std::string("/") : tree_root;
  UniqueFd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return -1;
  std::vector<std::string> names;
  // All names are read before anything is removed, so the deletions cannot disturb the listing.
  if (!ReadFolderNames(root_fd.get(), &names)) {
    QV_LOG_E("Read dir(%s) fail : %s", root.c_str(), OsGetLastErr());
    return -1;
  }
  int removed = 0;
  for (const std::string& name : names) {
    if (!IsTmpDataName(name)) continue;
    // A received push's folder, or a user's or another device's of the same form.
    const size_t prefix = strlen(PULL_DATA_TEMP_DIR);
    // Only names with a tail need the mark: ".qvtm" itself is exactly prefix long and goes on,
    // while ".qvtmabc123" is kept unless "abc123" passes as this device's tail.
    if (name.compare(0, prefix, PULL_DATA_TEMP_DIR) == 0 && name.size() > prefix &&
        !IsOwnTmpNameTail(std::string_view(name).substr(prefix))) {
      continue;
    }
    const std::string path = JoinRoot(root, name);
    if (live_dirs.count(path) != 0) continue;
    struct stat st;
    // Without following links, a link reports its own type and so fails both type tests below.
    if (fstatat(root_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_meta = name == SYNC_FILE_TASKS_META_FILE;
    if (is_meta ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) continue;
    if (RemoveTreeAt(root_fd.get(), name) != 0) {
      QV_LOG_E("Delete tempdir(%s) fail: %s", path.c_str(), OsGetLastErr());
      continue;
    }
    QV_LOG_I("Removed temporary data(%s) left by an interrupted transfer", path.c_str());
    ++removed;
  }
  return removed;
}

}  // namespace

bool IsTmpDataName(const std::string& name) {
  if (name == SYNC_FILE_TASKS_META_FILE) return true;
  const size_t prefix = strlen(PULL_DATA_TEMP_DIR);
  if (name.compare(0, prefix, PULL_DATA_TEMP_DIR) != 0) return false;
  if (name.size() == prefix) return true;
  // With a prefix of five characters and a tail of six, ".qvtmAb3dE9" has the required 11 and
  // ".qvtmAb3dE", with 10, is refused.
  if (name.size() != prefix + kTmpNameTailSize) return false;
  for (size_t i = prefix; i < name.size(); ++i) {
    if (!IsAlnum(name[i])) return false;
  }
  return true;
}

int SweepTmpData(const std::string& root) {
  MutexAuto lock(&sweep_mutex);
  return SweepLocked(root);
}

void ResetTmpDataSweeps() {
  MutexAuto lock(&sweep_mutex);
  swept_trees.clear();
}

void SweepTmpDataOnce(int32_t tree_id, const std::string& root) {
  MutexAuto lock(&sweep_mutex);
  // The id is recorded before the sweep and stays recorded whatever the sweep returns.
  if (!swept_trees.insert(tree_id).second) return;
  (void)SweepLocked(root);
}

LiveTmpDir::LiveTmpDir(const std::string& path) {
  if (path.empty()) return;
  path_ = LiveKey(path);
  MutexAuto lock(&sweep_mutex);
  live_dirs.insert(path_);
}

LiveTmpDir::~LiveTmpDir() {
  if (path_.empty()) return;
  MutexAuto lock(&sweep_mutex);
  auto it = live_dirs.find(path_);
  // Erases one entry by iterator: erasing by value would drop every equal entry and unmark a
  // folder that another push still holds.
  if (it != live_dirs.end()) live_dirs.erase(it);
}

}  // namespace qv
