#include "core/foundation/os/os_fs_traverser.h"

#include <errno.h>
#include <fts.h>

#include <memory>

#include "core/foundation/os/os_file.h"

namespace qv {
namespace {

struct FtsCloser {
  void operator()(FTS* fts) const { fts_close(fts); }
};

}  // namespace

OsFsTraverser::OsFsTraverser(const std::string& root, IFsVisitor* visitor)
    : root_(root), visitor_(visitor) {}

int OsFsTraverser::traverse() {
  char* roots[] = {const_cast<char*>(root_.c_str()), nullptr};
  // Physical: links below the root are entries, never descended. The root alone is followed,
  // so a tree kept behind a link to its folder is walked rather than seen as empty. No stat by
  // the walker: OsStat does it for the entries that get that far.
  std::unique_ptr<FTS, FtsCloser> fts(
      fts_open(roots, FTS_NOCHDIR | FTS_PHYSICAL | FTS_COMFOLLOW | FTS_NOSTAT, nullptr));
  if (!fts) return -1;
  for (;;) {
    errno = 0;
    FTSENT* ent = fts_read(fts.get());
    if (ent == nullptr) return errno == 0 ? 0 : -1;
    if (ent->fts_level == FTS_ROOTLEVEL) {
      if (ent->fts_info == FTS_NS || ent->fts_info == FTS_ERR || ent->fts_info == FTS_DNR) {
        return -1;
      }
      continue;
    }
    // A directory comes back after its contents (FTS_DP), or again when it cannot be read
    // (FTS_DNR); it was visited on the way down.
    if (ent->fts_info == FTS_DP) continue;
    std::string path(ent->fts_path, ent->fts_pathlen);
    if (ent->fts_info == FTS_DNR || ent->fts_info == FTS_ERR) {
      visitor_->Unreadable(path);
      continue;
    }
    if (visitor_->IsIgnored(path)) {
      fts_set(fts.get(), ent, FTS_SKIP);
      continue;
    }
    OsFileStat stat;
    int rc = OsStat(path, &stat);
    if (rc == -1) visitor_->Unreadable(path);
    if (rc != 0) continue;
    // Without a stat by the walker only a folder it enters reads FTS_D; a link does not.
    if (ent->fts_info != FTS_D) stat.dev = 0;
    if (visitor_->Visit(stat) < 0) return -1;
  }
}

}  // namespace qv
