#include "core/service/favorite_removal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/foundation/os/rooted_dir.h"

namespace qv {
namespace {

// The names inside the folder rel (tree-relative, "" for the root itself), provided the folder
// opened is the one that Lstat examined through the rooted steps (no swap in between).
bool ListFolder(RootedDir* dir, const std::string& rel, const struct stat& expected,
                std::vector<std::string>* names) {
  DIR* folder = opendir((dir->root() + rel).c_str());
  if (folder == nullptr) return false;
  struct stat opened;
  if (fstat(dirfd(folder), &opened) != 0 || opened.st_dev != expected.st_dev ||
      opened.st_ino != expected.st_ino) {
    closedir(folder);
    return false;
  }
  while (struct dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(folder);
  return true;
}

// Removes everything inside the real folder rel; descends only into entries that are folders
// themselves, never into links.
void RemoveInside(RootedDir* dir, const std::string& rel, const struct stat& st) {
  std::vector<std::string> names;
  if (!ListFolder(dir, rel, st, &names)) return;
  for (const std::string& name : names) {
    const std::string child = rel + "/" + name;
    struct stat child_st;
    if (dir->Lstat(child, &child_st) != 0) continue;
    if (S_ISDIR(child_st.st_mode)) {
      RemoveInside(dir, child, child_st);
      (void)dir->RemoveDirectory(child);
    } else {
      (void)dir->Unlink(child);
    }
  }
}

}  // namespace

void RemoveFavoriteLocalCopy(const std::string& root, const std::string& path) {
  RootedDir dir(root);
  if (!dir.ok()) return;
  if (path == "/") {
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    RemoveInside(&dir, "", st);
    return;
  }
  // Every folder on the way must be a real folder: a link there would lead the removal to
  // whatever it points at.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    struct stat st;
    if (dir.Lstat(path.substr(0, slash), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      QV_LOG_W("Favorite(%s) passes through a link; its local copy stays", path.c_str());
      return;
    }
  }
  struct stat st;
  if (dir.Lstat(path, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    RemoveInside(&dir, path, st);
    (void)dir.RemoveDirectory(path);
  } else {
    (void)dir.Unlink(path);
  }
}

}  // namespace qv
