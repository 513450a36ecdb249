#include "core/sync/local_file_consistent_handler.h"

#include <errno.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/foundation/base/abort.h"
#include "core/foundation/base/file_change.h"
#include "core/foundation/base/hex.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/models/sync.h"
#include "core/store/models/tree.h"
#include "core/sync/sync_file.h"
#include "core/sync/sync_file_classes.h"
#include "core/sync/sync_file_rename.h"
#include "core/syncbase/file_stat.h"

namespace qv {

namespace {

constexpr size_t kHashBlock = 32768;
// A conflict name taken between the look-up and the move makes the next attempt take the next
// number; this bounds the retries against a folder that keeps filling up.
constexpr int kConflictAttempts = 16;

std::string DiskRoot(const std::string& root) { return root.empty() ? "/" : root; }

std::string AbsPath(const std::string& root, const std::string& rel) {
  return (root.empty() || root == "/" ? std::string() : root) + rel;
}

// K(m): m below 16, otherwise m without SYNC_FILE_DST_NORMAL and SYNC_FILE_DATA.
int KeepDstless(int m) { return m < 16 ? m : m & ~(SYNC_FILE_DST_NORMAL | SYNC_FILE_DATA); }

// The entry beneath the root as OsStat describes it. 0, or -1 with errno (EINVAL for an entry
// that is neither a regular file nor a folder).
int StatBeneath(RootedDir* root, const std::string& rel, OsFileStat* out) {
  struct stat st;
  if (!root->ok()) return -1;
  if (root->Stat(rel, &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) {
    out->type = OS_FILE_TYPE_FILE;
  } else if (S_ISDIR(st.st_mode)) {
    out->type = OS_FILE_TYPE_DIR;
  } else {
    errno = EINVAL;
    return -1;
  }
  out->path = rel;
  out->mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  out->length = static_cast<int64_t>(st.st_size);
  out->unix_attr = static_cast<int>(st.st_mode & 0xfff);
  return 0;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Lower-case hex SHA-1 of a regular file beneath the root; polls the abort flag between blocks.
// false (errno set) when it cannot be opened or read, or when the flag is raised.
bool Sha1Beneath(RootedDir* root, const std::string& rel, std::string* out) {
  struct stat st;
  int fd = root->OpenForRead(rel, &st);
  if (fd < 0) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1;
  std::unique_ptr<unsigned char[]> block(new unsigned char[kHashBlock]);
  while (ok) {
    ssize_t n = read(fd, block.get(), kHashBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.get(), static_cast<size_t>(n));
    if (IsAborted()) {
      errno = EINTR;
      ok = false;
    }
  }
  int saved = errno;
  close(fd);
  if (!ok) {
    errno = saved;
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    errno = EIO;
    return false;
  }
  BinToHex('x', std::string(reinterpret_cast<const char*>(digest), len), out);
  return true;
}

// The rows of a decision belong to the updater, which hands them out writable; the decision only
// keeps them as const.
FileStat* Writable(const FileStat* row) { return const_cast<FileStat*>(row); }

// The decision hands the row the source's version and nothing else: a metadata update whose
// source recorded the very content, time and mode the destination row did, as a tree that took
// this row's version holds it. On a disk that matched the row it would change no byte, time or
// mode there.
bool HandsOverVersionOnly(const SyncFile& file) {
  const FileStat* dst = file.local_file_stat();
  const FileStat* src = file.remote_file_stat();
  constexpr int32_t kMode = 0777;
  return file.mask() == (SYNC_FILE_UPDATE | SYNC_FILE_DST_NORMAL | SYNC_FILE_SRC_NORMAL) &&
         dst != nullptr && src != nullptr && dst->type == OS_FILE_TYPE_FILE &&
         src->type == OS_FILE_TYPE_FILE && dst->status == TableFile::STATUS_NORMAL &&
         src->status == TableFile::STATUS_NORMAL && !dst->sha1.empty() && dst->sha1 == src->sha1 &&
         dst->length == src->length && dst->mtime == src->mtime &&
         (dst->unix_attr & kMode) == (src->unix_attr & kMode);
}

// Only the metadata of the destination file changed on disk: the same mtime and length, or the
// same content. 1: the row is refreshed from the disk; 0: the content changed; -1: the hash
// failed (logged).
int RefreshWhenMetaOnly(RootedDir* root, const std::string& rel, const std::string& abs,
                        const OsFileStat& disk, FileStat* destination) {
  bool same = disk.mtime == destination->mtime && disk.length == destination->length;
  if (!same) {
    std::string sha1;
    if (!Sha1Beneath(root, rel, &sha1)) {
      QV_LOG_E("FileSha1(%s) fail : %s", abs.c_str(), OsGetLastErr());
      return -1;
    }
    same = sha1 == destination->sha1;
  }
  if (!same) return 0;
  QV_LOG_I("Meta change but data not change");
  destination->status = TableFile::STATUS_NORMAL;
  destination->type = disk.type;
  destination->mtime = disk.mtime;
  destination->attr = disk.unix_attr;
  destination->unix_attr = disk.unix_attr;
  return 1;
}

}  // namespace

LocalFileConsistentHandler::LocalFileConsistentHandler(const Tree* local_tree,
                                                       const Tree* remote_tree, const Sync* sync)
    : local_tree_(local_tree), remote_tree_(remote_tree), sync_(sync) {}

std::string LocalFileConsistentHandler::Root() const { return DiskRoot(local_tree_->root()); }

bool LocalFileConsistentHandler::IsConsistent(const SyncFile& file) const {
  if (file.remote_file_stat() == nullptr) return false;
  std::string root_path = Root();
  std::unique_ptr<RootedDir> own_root;
  RootedDir* root = open_root_;
  if (root == nullptr) {
    own_root = std::make_unique<RootedDir>(root_path);
    root = own_root.get();
  }
  const std::string& rel = file.remote_file_stat()->path;
  if (!root->ok()) {
    QV_LOG_E("OsFileStat(%s) fail : %s", AbsPath(root_path, rel).c_str(), OsGetLastErr());
    return false;
  }
  return SyncFile::IsFileStatConsistent(root, rel, root_path, file.local_file_stat());
}

void LocalFileConsistentHandler::GenNewSyncFile(std::unique_ptr<SyncFile>* slot, int mask) {
  std::unique_ptr<SyncFile> old = std::move(*slot);
  std::unique_ptr<SyncFile> file =
      SyncFile::Create(local_tree_->uuid(), remote_tree_->uuid(), mask);
  if (file != nullptr && old != nullptr) {
    file->set_local_file_stat(old->local_file_stat());
    file->set_remote_file_stat(old->remote_file_stat());
    file->set_local_tree_root(old->local_tree_root());
    file->set_uri(old->uri());
  }
  *slot = std::move(file);
}

bool LocalFileConsistentHandler::Handle(std::unique_ptr<SyncFile>* slot) {
  SyncFile* file = slot->get();
  if (file == nullptr || file->remote_file_stat() == nullptr) return false;
  if (IsConsistent(*file)) return true;
  if (sync_->permission() != TableSync::PERM_RDONLY) {
    // The change on disk is this device's own and its scan has not recorded it yet. A decision
    // that would touch the file waits for that scan. A version alone does not: the row still
    // describes the content the source holds, and with the source's version the scan records the
    // change on top of it. Waiting would leave the change concurrent with that version, which
    // then undoes it (a deletion fetched back, an edit moved aside).
    if (!HandsOverVersionOnly(*file)) return false;
    QV_LOG_I(
        "SyncTask(path = (%s)) takes only the version: the local file changed since the "
        "last scan",
        file->remote_file_stat()->path.c_str());
    auto version = std::make_unique<SyncFileVersionOnly>(file->mask());
    version->set_local_file_stat(file->local_file_stat());
    version->set_remote_file_stat(file->remote_file_stat());
    version->set_local_tree_root(file->local_tree_root());
    version->set_uri(file->uri());
    *slot = std::move(version);
    return true;
  }

  RootedDir root(Root());
  const std::string& rel = file->remote_file_stat()->path;
  std::string abs = AbsPath(local_tree_->root(), rel);
  OsFileStat disk;
  if (StatBeneath(&root, rel, &disk) != 0) {
    QV_LOG_E("OsFileStat(%s) fail : %s", abs.c_str(), OsGetLastErr());
    return false;
  }
  int m = file->mask();
  FileStat* destination = Writable(file->local_file_stat());
  if (destination != nullptr &&
      (m & (SYNC_FILE_DST_NORMAL | SYNC_FILE_DST_DIR)) == SYNC_FILE_DST_NORMAL &&
      disk.type == OS_FILE_TYPE_FILE) {
    int meta_only = RefreshWhenMetaOnly(&root, rel, abs, disk, destination);
    if (meta_only < 0) return false;
    if (meta_only > 0) return true;
  }

  bool disk_dir = disk.type == OS_FILE_TYPE_DIR;
  if ((m & SYNC_FILE_SRC_NORMAL) == 0) {
    GenNewSyncFile(slot, KeepDstless(m));
    return true;
  }
  if ((m & SYNC_FILE_SRC_DIR) != 0) {
    if (disk_dir) {
      int w = m < 16 ? m : m | SYNC_FILE_DST_NORMAL | SYNC_FILE_DST_DIR;
      GenNewSyncFile(slot, w & ~SYNC_FILE_DATA);
      return true;
    }
    return LocalRegRemoteNormalDir(slot);
  }
  if (disk_dir) {
    GenNewSyncFile(slot, KeepDstless(m));
    return true;
  }
  return LocalRegRemoteNormalReg(slot);
}

bool LocalFileConsistentHandler::LocalRegRemoteNormal(std::unique_ptr<SyncFile>* slot,
                                                      bool with_data) {
  SyncFile* file = slot->get();
  if (file == nullptr || file->remote_file_stat() == nullptr) return false;
  if (!RenameLocalFileToConflict(local_tree_->root(), file->remote_file_stat()->path)) {
    QV_LOG_E("RenameLocalFileToConflict fail");
    return false;
  }
  int m = file->mask();
  int w = m < 16 ? m : m & ~(SYNC_FILE_DST_NORMAL | SYNC_FILE_DST_DIR);
  FileStat* destination = Writable(file->local_file_stat());
  GenNewSyncFile(slot, with_data ? (w | SYNC_FILE_DATA) : (w & ~SYNC_FILE_DATA));
  if (destination != nullptr) {
    destination->status =
        (w & SYNC_FILE_DST_NORMAL) != 0 ? TableFile::STATUS_NORMAL : TableFile::STATUS_REMOVE;
    destination->type = (w & SYNC_FILE_DST_DIR) != 0 ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_FILE;
  }
  return true;
}

bool LocalFileConsistentHandler::LocalRegRemoteNormalReg(std::unique_ptr<SyncFile>* slot) {
  return LocalRegRemoteNormal(slot, true);
}

bool LocalFileConsistentHandler::LocalRegRemoteNormalDir(std::unique_ptr<SyncFile>* slot) {
  return LocalRegRemoteNormal(slot, false);
}

bool LocalFileConsistentHandler::Handle(std::unique_ptr<SyncFileRename>* slot) {
  SyncFileRename* rename = slot->get();
  if (rename == nullptr) return false;
  bool consistent_from = rename->from() != nullptr && IsConsistent(*rename->from());
  bool consistent_to = rename->to() != nullptr && IsConsistent(*rename->to());
  if (sync_->permission() != TableSync::PERM_RDONLY) return consistent_from && consistent_to;

  bool ok_from = consistent_from || HandleRenameFrom(&rename->from());
  if (!ok_from) QV_LOG_I("RenameFrom is not consistent");
  bool ok_to = consistent_to || HandleRenameTo(&rename->to());
  if (!ok_to) {
    QV_LOG_I("RenameTo is not consistent");
    // The file stays where it is, so the old path becomes a plain deletion.
    if (ok_from) GenNewSyncFile(&rename->from(), SYNC_FILE_UPDATE | SYNC_FILE_DST_NORMAL);
  }
  return ok_from && ok_to;
}

bool LocalFileConsistentHandler::HandleRenameFrom(std::unique_ptr<SyncFile>* slot) {
  SyncFile* file = slot->get();
  if (file == nullptr || file->remote_file_stat() == nullptr) return false;
  RootedDir root(Root());
  const std::string& rel = file->remote_file_stat()->path;
  std::string abs = AbsPath(local_tree_->root(), rel);
  OsFileStat disk;
  if (StatBeneath(&root, rel, &disk) != 0) {
    QV_LOG_E("OsFileStat(%s) fail : %s", abs.c_str(), OsGetLastErr());
    slot->reset();
    return false;
  }
  FileStat* destination = Writable(file->local_file_stat());
  if (destination != nullptr && disk.type == OS_FILE_TYPE_FILE) {
    int meta_only = RefreshWhenMetaOnly(&root, rel, abs, disk, destination);
    if (meta_only < 0) {
      slot->reset();
      return false;
    }
    if (meta_only > 0) return true;
  }
  GenNewSyncFile(slot, KeepDstless(file->mask()));
  return false;
}

bool LocalFileConsistentHandler::HandleRenameTo(std::unique_ptr<SyncFile>* slot) {
  SyncFile* file = slot->get();
  if (file == nullptr || file->remote_file_stat() == nullptr) return false;
  RootedDir root(Root());
  const std::string& rel = file->remote_file_stat()->path;
  OsFileStat disk;
  if (StatBeneath(&root, rel, &disk) != 0) {
    QV_LOG_E("OsFileStat(%s) fail : %s", AbsPath(local_tree_->root(), rel).c_str(), OsGetLastErr());
    slot->reset();
    return false;
  }
  if (disk.type == OS_FILE_TYPE_FILE) return LocalRegRemoteNormalReg(slot);
  GenNewSyncFile(slot, KeepDstless(file->mask()));
  return false;
}

bool RenameLocalFileToConflict(const std::string& root, const std::string& path) {
  RootedDir dir(DiskRoot(root));
  std::string conflict;
  if (dir.ok()) {
    for (int attempt = 0; attempt < kConflictAttempts; ++attempt) {
      GenConflictFilePath(&conflict, root, path);
      if (dir.Rename(path, conflict, false) == 0) return true;
      if (errno != EEXIST) break;
    }
  }
  QV_LOG_E("Rename(%s) to (%s) fail : %s", AbsPath(root, path).c_str(),
           AbsPath(root, conflict).c_str(), OsGetLastErr());
  return false;
}

}  // namespace qv
