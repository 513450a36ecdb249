// Disk steps driven by a peer, confined to one folder.
//
// Every path is resolved beneath the folder: symbolic links that stay inside it are followed
// where reading needs them, anything that would lead out of it (a link to elsewhere, an absolute
// link, "..") fails with EXDEV or ELOOP. Writes act on the last component with the *at calls and
// never follow a final symbolic link.
//
// The folder that received the last entry stays open, so that the entries of one folder, and a
// folder just below it, are reached without walking from the root again.
//
// Thread contract: one object per transfer, used by one thread.
#ifndef QV_CORE_TRANSFER_ROOTED_DIR_H_
#define QV_CORE_TRANSFER_ROOTED_DIR_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/foundation/unique_fd.h"

namespace qv {

class RootedDir {
 public:
  // Opens the folder; ok() is false when it is not an existing folder (errno kept).
  explicit RootedDir(const std::string& root);
  ~RootedDir();
  RootedDir(const RootedDir&) = delete;
  RootedDir& operator=(const RootedDir&) = delete;

  bool ok() const { return root_fd_ >= 0; }
  const std::string& root() const { return root_; }

  // The paths below are relative to the folder and begin with "/" (the form of tree-relative
  // paths); callers have checked them with IsAcceptablePeerPath.

  // Creates or truncates a regular file for writing (missing parent folders are created, 0777
  // before the umask). The descriptor, or -1 with errno; *parent_failed (when given) tells
  // whether the parent folder could not be made or opened.
  int CreateFile(const std::string& rel, bool* parent_failed = nullptr);
  // Creates a folder with mode & 0777 (parents as above); an existing folder gets that mode.
  // 0 created, 1 existed, -1 failure (errno; ENOTDIR when something else is there).
  int MakeDirectory(const std::string& rel, mode_t mode);
  // Examines an entry, following links that stay inside the folder. 0, or -1 with errno.
  int Stat(const std::string& rel, struct stat* st);
  // Opens a regular file for reading as Stat resolves it, in one lookup; st receives its
  // examination. The descriptor, or -1 with errno: EINVAL when it is not a regular file, st then
  // holding what is there.
  int OpenForRead(const std::string& rel, struct stat* st);

 private:
  // Opens rel beneath the root with the given open flags.
  int OpenBeneath(const std::string& rel, int flags, mode_t mode);
  // The folder holding the last of parts (missing ones created when asked): a descriptor
  // borrowed from this object (the root or the remembered folder), or -1 with errno.
  int ParentFolder(const std::vector<std::string>& parts, bool create);
  // Runs step on the parent folder of rel and its last component; a step that fails with ENOENT
  // in the remembered folder (removed meanwhile) is tried once more from the root.
  template <typename Step>
  int AtParent(const std::string& rel, bool create, bool* parent_failed, Step step);

  std::string root_;
  int root_fd_ = -1;
  std::vector<std::string> cached_parts_;  // the remembered folder, relative to the root
  UniqueFd cached_fd_;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_ROOTED_DIR_H_
