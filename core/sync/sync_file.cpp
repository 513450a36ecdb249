/*
 * Turns a sync decision, encoded as a bit mask over a destination and a source row, into an object
 * that changes the disk and the database in step. Create picks the class for a mask, Handle queues
 * the row change with the object as its condition, and Evaluate runs the DiskStep and lets the row
 * change through only when the disk followed. DiskStepAhead can do the disk part earlier, leaving
 * its result for Evaluate. Before a local file is deleted or given the source's time and mode, the
 * disk is compared with what the decision was made from, so a later edit is kept.
 */
#include "core/sync/sync_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/foundation/base/hex.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_tree.h"
#include "core/store/sqlite/operation_list.h"
#include "core/sync/disk_identity.h"
#include "core/sync/landing.h"
#include "core/sync/sync_file_classes.h"
#include "core/sync/sync_file_conflict.h"
#include "core/syncbase/file_stat.h"
#include "core/syncbase/path_rules.h"
#include "core/syncbase/usn.h"
#include "core/syncbase/vector_clock.h"

namespace qv {

namespace {

struct MaskName {
  int mask;
  const char* name;
};

// The two letter pairs in a name stand for the destination, then the source, as held in the low
// four bits: 0x14 has the destination's normal bit 0x4 and no source bit, hence FN then FR. The
// list covers the same masks as the switch in Create and has to grow with it. Some combinations,
// such as 0x1d and 0x21, have no entry.
constexpr MaskName kMaskNames[] = {
    {0x00, "SYNC_FILE_FR_INSERT_META"},      {0x01, "SYNC_FILE_FN_INSERT_META"},
    {0x02, "SYNC_FILE_DR_INSERT_META"},      {0x03, "SYNC_FILE_DN_INSERT_META"},
    {0x10, "SYNC_FILE_FR_FR_UPDATE_META"},   {0x11, "SYNC_FILE_FR_FN_UPDATE_META"},
    {0x12, "SYNC_FILE_FR_DR_UPDATE_META"},   {0x13, "SYNC_FILE_FR_DN_UPDATE_META"},
    {0x14, "SYNC_FILE_FN_FR_UPDATE_META"},   {0x15, "SYNC_FILE_FN_FN_UPDATE_META"},
    {0x16, "SYNC_FILE_FN_DR_UPDATE_META"},   {0x17, "SYNC_FILE_FN_DN_UPDATE_META"},
    {0x18, "SYNC_FILE_DR_FR_UPDATE_META"},   {0x19, "SYNC_FILE_DR_FN_UPDATE_META"},
    {0x1a, "SYNC_FILE_DR_DR_UPDATE_META"},   {0x1b, "SYNC_FILE_DR_DN_UPDATE_META"},
    {0x1c, "SYNC_FILE_DN_FR_UPDATE_META"},   {0x1e, "SYNC_FILE_DN_DR_UPDATE_META"},
    {0x1f, "SYNC_FILE_DN_DN_UPDATE_META"},   {0x20, "SYNC_FILE_FR_FR_CONFLICT_META"},
    {0x22, "SYNC_FILE_FR_DR_CONFLICT_META"}, {0x23, "SYNC_FILE_FR_DN_CONFLICT_META"},
    {0x24, "SYNC_FILE_FN_FR_CONFLICT_META"}, {0x25, "SYNC_FILE_FN_FN_CONFLICT_META"},
    {0x26, "SYNC_FILE_FN_DR_CONFLICT_META"}, {0x27, "SYNC_FILE_FN_DN_CONFLICT_META"},
    {0x28, "SYNC_FILE_DR_FR_CONFLICT_META"}, {0x2a, "SYNC_FILE_DR_DR_CONFLICT_META"},
    {0x2b, "SYNC_FILE_DR_DN_CONFLICT_META"}, {0x2c, "SYNC_FILE_DN_FR_CONFLICT_META"},
    {0x2e, "SYNC_FILE_DN_DR_CONFLICT_META"}, {0x2f, "SYNC_FILE_DN_DN_CONFLICT_META"},
    {0x41, "SYNC_FILE_FN_INSERT_DATA"},      {0x51, "SYNC_FILE_FR_FN_UPDATE_DATA"},
    {0x55, "SYNC_FILE_FN_FN_UPDATE_DATA"},   {0x59, "SYNC_FILE_DR_FN_UPDATE_DATA"},
    {0x5d, "SYNC_FILE_DN_FN_UPDATE_DATA"},   {0x61, "SYNC_FILE_FR_FN_CONFLICT_DATA"},
    {0x65, "SYNC_FILE_FN_FN_CONFLICT_DATA"}, {0x69, "SYNC_FILE_DR_FN_CONFLICT_DATA"},
    {0x6d, "SYNC_FILE_DN_FN_CONFLICT_DATA"},
};

// Byte-wise over the shorter length; on an equal prefix the shorter is the lesser, so equal
// uuids are not.
bool UuidLess(const std::string& a, const std::string& b) {
  // "ab" against "abc" compares two bytes as equal, and the sizes 2 and 3 then decide: true. For
  // two different uuids exactly one order of the arguments gives true, which Create relies on.
  size_t n = std::min(a.size(), b.size());
  int c = memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

template <typename T>
std::unique_ptr<SyncFile> Make(int mask) {
  return std::make_unique<T>(mask);
}

// The disk entry as OsStat describes it: 0 with *out filled for a file or a folder, ENOENT when
// nothing (or something of another kind) is there, -1 for another failure (errno kept).
int RootedOsStat(RootedDir* root, const std::string& rel, OsFileStat* out) {
  struct stat st;
  if (root->Stat(rel, &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist at this path
    // either.
    if (errno == ENOENT || errno == ENOTDIR) return ENOENT;
    return -1;
  }
  if (S_ISREG(st.st_mode)) {
    out->type = OS_FILE_TYPE_FILE;
  } else if (S_ISDIR(st.st_mode)) {
    out->type = OS_FILE_TYPE_DIR;
  } else {
    return ENOENT;
  }
  out->path = rel;
  // Milliseconds, the unit the rows are compared in: 5 s and 123456789 ns become 5123, and the
  // finer part is dropped.
  out->mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  out->length = static_cast<int64_t>(st.st_size);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: octal
  // 100644 becomes 644.
  out->unix_attr = static_cast<int>(st.st_mode & 0xfff);
  return 0;
}

// Whether folder (absolute) is where another disk or mount begins below the folder above it.
bool IsMountPoint(const std::string& folder, const std::string& above) {
  struct stat here;
  struct stat parent;
  // lstat does not follow links, so a symbolic link in the folder's place is no folder here and
  // the answer is false.
  if (lstat(folder.c_str(), &here) != 0 || !S_ISDIR(here.st_mode) ||
      lstat(above.c_str(), &parent) != 0) {
    return false;
  }
  if (here.st_dev != parent.st_dev) return true;
  // A bind mount of the same file system has the same st_dev as its parent, and only the mount id
  // tells the two apart. An id of 0 counts as unknown and proves nothing.
  const uint64_t mount = MountIdAt(AT_FDCWD, folder.c_str());
  return mount != 0 && mount != MountIdAt(AT_FDCWD, above.c_str());
}

// Whether a folder below the folder open at fd (taken, on mount) is a mount point; depth bounds
// the walk down, which only a failed removal pays for.
bool HoldsMountPointAt(int fd, uint64_t mount, int depth) {
  // fdopendir takes over fd, and closedir below closes it. Only when fdopendir fails does fd have
  // to be closed by hand.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool holds = false;
  while (!holds) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    // Following ".." would lead the walk back up and out of the folder.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    // Links are not followed, so a link to a folder elsewhere is skipped and the walk stays below
    // its start.
    if (fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    const uint64_t below = MountIdAt(::dirfd(dir), name);
    // A subfolder whose mount id is unknown is not taken for a mount point, but is still searched
    // below.
    if (below != 0 && below != mount) {
      holds = true;
    } else if (depth > 0) {
      // O_NOFOLLOW makes the open fail if the entry was replaced by a link since fstatat looked at
      // it. The recursive call owns below_fd from here on.
      const int below_fd =
          openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      holds = below_fd >= 0 && HoldsMountPointAt(below_fd, mount, depth - 1);
    }
  }
  closedir(dir);
  return holds;
}

bool HoldsMountPoint(const std::string& folder) {
  // The starting folder is read with depth 32 and its subfolders with 31. At depth 0 entries are
  // still compared but no longer opened, so mount points are found down to 33 levels below the
  // start.
  constexpr int kDepth = 32;
  const uint64_t mount = MountIdAt(AT_FDCWD, folder.c_str());
  // Without an id for the folder itself there is nothing to compare with, and the failed removal
  // is then treated as an ordinary failure.
  if (mount == 0) return false;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd >= 0 && HoldsMountPointAt(fd, mount, kDepth);
}

// Lower-case hex SHA-1 of a regular file beneath the root; false when it cannot be read.
bool Sha1Beneath(RootedDir* root, const std::string& rel, std::string* out) {
  struct stat st;
  int fd = root->OpenForRead(rel, &st);
  if (fd < 0) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1;
  // Reading in blocks of 32 KiB keeps memory use independent of the file's size.
  std::vector<unsigned char> block(32768);
  while (ok) {
    ssize_t n = read(fd, block.data(), block.size());
    // A read interrupted by a signal has consumed nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero bytes is the end of the file and a success; a negative count is a read error. An
      // empty file gets here on its first read and yields the digest of no data.
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n)) == 1;
  }
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return false;
  // The 20 digest bytes become 40 hex characters.
  BinToHex('x', std::string(reinterpret_cast<const char*>(digest), len), out);
  return true;
}

// The comparison of IsFileStatConsistent once the disk has been looked at (disk null: absent).
bool CompareWithRow(const std::string& path, const OsFileStat* disk, const FileStat* row) {
  // No row and a row marked removed mean the same for the disk: nothing may be there.
  if (row == nullptr || row->status == TableFile::STATUS_REMOVE) {
    if (disk == nullptr) return true;
    QV_LOG_I("File(%s) should be noent but not", path.c_str());
    return false;
  }
  if (disk == nullptr) {
    QV_LOG_I("File(%s) should not be noent but is", path.c_str());
    return false;
  }
  if (row->type != disk->type) {
    QV_LOG_I("File(%s)'s type should be (%d) but is (%d)", path.c_str(), row->type, disk->type);
    return false;
  }
  // A folder's time changes whenever an entry is added or removed in it, so for folders presence
  // and type are enough; time, length and mode are not compared.
  if (disk->type == OS_FILE_TYPE_DIR) return true;
  if (row->mtime != disk->mtime) {
    QV_LOG_I("File(%s)'s mtime should be (%lld) but is (%lld)", path.c_str(),
             static_cast<long long>(row->mtime), static_cast<long long>(disk->mtime));
    return false;
  }
  // An edit that keeps the mtime (copy -p, touch -r) still shows in the length.
  if (row->length != disk->length) {
    QV_LOG_I("File(%s)'s length should be (%lld) but is (%lld)", path.c_str(),
             static_cast<long long>(row->length), static_cast<long long>(disk->length));
    return false;
  }
  // A change of mode alone also makes the file differ from its row.
  if (row->attr != disk->unix_attr) {
    QV_LOG_I("File(%s)'s attr should be (%o) but is (%o)", path.c_str(),
             static_cast<unsigned>(row->attr), static_cast<unsigned>(disk->unix_attr));
    return false;
  }
  return true;
}

}  // namespace

const char* SyncMaskName(int mask) {
  for (const MaskName& entry : kMaskNames) {
    if (entry.mask == mask) return entry.name;
  }
  return nullptr;
}

const char* SyncMaskLogName(int mask) {
  const char* name = SyncMaskName(mask);
  if (name != nullptr) return name;
  QV_LOG_E("Invalid mask : %x", static_cast<unsigned>(mask));
  // An empty string rather than null, so that callers can hand the result straight to a %s.
  return "";
}

// Fills in the four low bits from the two rows and leaves the higher ones as the caller set them.
// A null row leaves its own two bits alone. With 0x10 passed in, a normal destination file and a
// removed source file give 0x14.
void SyncFile::SetSyncFileMask(const FileStat* destination, const FileStat* source, int* mask) {
  // Clears as well as sets, so a bit left over from an earlier use of the mask does not survive.
  auto set = [mask](int bit, bool on) { *mask = on ? (*mask | bit) : (*mask & ~bit); };
  if (source != nullptr) {
    set(SYNC_FILE_SRC_NORMAL, source->status != TableFile::STATUS_REMOVE);
    set(SYNC_FILE_SRC_DIR, source->type != OS_FILE_TYPE_FILE);
  }
  if (destination != nullptr) {
    set(SYNC_FILE_DST_NORMAL, destination->status != TableFile::STATUS_REMOVE);
    set(SYNC_FILE_DST_DIR, destination->type != OS_FILE_TYPE_FILE);
  }
}

// Reads the normal bits out of mask, so SetSyncFileMask has to have run on the same rows before. A
// BACKUP_DST tree is judged by the source being removed, a BACKUP_SRC tree by its own row being
// removed.
bool SyncFile::IsBackupSrcRemove(const FileStat* destination, const FileStat* /*source*/, int mask,
                                 int tree_type) {
  if (tree_type == TableTree::BACKUP_DST) return (mask & SYNC_FILE_SRC_NORMAL) == 0;
  if (tree_type == TableTree::BACKUP_SRC) {
    // The normal bit may also be clear because there is no row at all. That case is an insertion
    // and belongs to IsBackupDstInsert, hence the null check.
    return destination != nullptr && (mask & SYNC_FILE_DST_NORMAL) == 0;
  }
  return false;
}

bool SyncFile::IsBackupDstInsert(const FileStat* destination, const FileStat* /*source*/,
                                 int /*mask*/, int tree_type) {
  return tree_type == TableTree::BACKUP_SRC && destination == nullptr;
}

bool SyncFile::IsBackupNotSync(const FileStat* destination, const FileStat* source, int mask,
                               int tree_type) {
  return IsBackupSrcRemove(destination, source, mask, tree_type) ||
         IsBackupDstInsert(destination, source, mask, tree_type);
}

// The uuids and the keeper matter only for mask 0x65; elsewhere the mask alone picks the class. A
// mask without a case gives null, which the caller has to expect.
std::unique_ptr<SyncFile> SyncFile::Create(const std::string& local_tree_uuid,
                                           const std::string& remote_tree_uuid, int mask,
                                           Keeper keeper) {
  switch (mask) {
    case 0x00:
      return Make<SyncFileFrInsert>(mask);
    case 0x01:
      return Make<SyncFileFnInsertMeta>(mask);
    case 0x02:
      return Make<SyncFileDrInsert>(mask);
    case 0x03:
      return Make<SyncFileDnInsert>(mask);
    case 0x10:
      return Make<SyncFileFrFrUpdate>(mask);
    case 0x11:
      return Make<SyncFileFrFnUpdateMeta>(mask);
    case 0x12:
      return Make<SyncFileFrDrUpdate>(mask);
    case 0x13:
      return Make<SyncFileFrDnUpdate>(mask);
    case 0x14:
      return Make<SyncFileFnFrUpdate>(mask);
    case 0x15:
      return Make<SyncFileFnFnUpdateMeta>(mask);
    case 0x16:
      return Make<SyncFileFnDrUpdate>(mask);
    case 0x17:
      return Make<SyncFileFnDnUpdate>(mask);
    case 0x18:
      return Make<SyncFileDrFrUpdate>(mask);
    case 0x19:
      return Make<SyncFileDrFnUpdateMeta>(mask);
    case 0x1a:
      return Make<SyncFileDrDrUpdate>(mask);
    case 0x1b:
      return Make<SyncFileDrDnUpdate>(mask);
    case 0x1c:
      return Make<SyncFileDnFrUpdate>(mask);
    case 0x1e:
      return Make<SyncFileDnDrUpdate>(mask);
    case 0x1f:
      return Make<SyncFileDnDnUpdate>(mask);
    case 0x20:
      return Make<SyncFileFrFrConflict>(mask);
    case 0x22:
      return Make<SyncFileFrDrConflict>(mask);
    case 0x23:
      return Make<SyncFileFrDnConflict>(mask);
    case 0x24:
      return Make<SyncFileFnFrConflict>(mask);
    case 0x25:
      return Make<SyncFileFnFnConflictMeta>(mask);
    case 0x26:
      return Make<SyncFileFnDrConflict>(mask);
    case 0x27:
      return Make<SyncFileFnDnConflict>(mask);
    case 0x28:
      return Make<SyncFileDrFrConflict>(mask);
    case 0x2a:
      return Make<SyncFileDrDrConflict>(mask);
    case 0x2b:
      return Make<SyncFileDrDnConflict>(mask);
    case 0x2c:
      return Make<SyncFileDnFrConflict>(mask);
    case 0x2e:
      return Make<SyncFileDnDrConflict>(mask);
    case 0x2f:
      return Make<SyncFileDnDnConflict>(mask);
    case 0x41:
      return Make<SyncFileFnInsertData>(mask);
    case 0x51:
      return Make<SyncFileFrFnUpdateData>(mask);
    case 0x55:
      return Make<SyncFileFnFnUpdateData>(mask);
    case 0x59:
      return Make<SyncFileDrFnUpdateData>(mask);
    case 0x5d:
      return Make<SyncFileDnFnUpdate>(mask);
    case 0x61:
      return Make<SyncFileFrFnConflict>(mask);
    case 0x65:
      // With KEEPER_BY_UUID both sides reach matching choices without talking to each other. For
      // uuids "a" and "b", the side holding "a" finds "a" less than "b" and takes the MvLocal
      // class, while the side holding "b" compares the other way round and takes MvRemote.
      if (keeper == KEEPER_REMOTE ||
          (keeper == KEEPER_BY_UUID && UuidLess(local_tree_uuid, remote_tree_uuid))) {
        return Make<SyncFileFnFnConflictDataMvLocal>(mask);
      }
      return Make<SyncFileFnFnConflictDataMvRemote>(mask);
    case 0x69:
      return Make<SyncFileDrFnConflict>(mask);
    case 0x6d:
      return Make<SyncFileDnFnConflict>(mask);
    default:
      QV_LOG_E("Invalid SyncMask(%x)", static_cast<unsigned>(mask));
      return nullptr;
  }
}

bool SyncFile::IsFileStatConsistent(const std::string& absolute_path, const FileStat* row) {
  OsFileStat disk;
  int rc = OsStat(absolute_path, &disk);
  if (rc == -1) {
    QV_LOG_E("OsFileStat(%s) fail : %s", absolute_path.c_str(), OsGetLastErr());
    // A disk that could not be looked at counts as inconsistent, so a failed stat does not pass
    // for an absent file.
    return false;
  }
  return CompareWithRow(absolute_path, rc == 0 ? &disk : nullptr, row);
}

bool SyncFile::IsFileStatConsistent(RootedDir* root, const std::string& rel_path,
                                    const std::string& root_path, const FileStat* row) {
  // Used for the log only; the lookup itself goes through root with the relative path. Cutting the
  // root "/" to nothing avoids a double slash.
  std::string absolute_path = (root_path == "/" ? std::string() : root_path) + rel_path;
  OsFileStat disk;
  int rc = RootedOsStat(root, rel_path, &disk);
  if (rc == -1) {
    QV_LOG_E("OsFileStat(%s) fail : %s", absolute_path.c_str(), OsGetLastErr());
    return false;
  }
  return CompareWithRow(absolute_path, rc == 0 ? &disk : nullptr, row);
}

SyncFile::~SyncFile() = default;

// Runs as the condition of the queued operation: false means that the disk did not follow, and the
// operation's values are then left untouched. On success the usn joins the values Handle prepared.
// It is drawn after the disk step, so a failed step takes none.
bool SyncFile::Evaluate(ContentOperation* operation) {
  if (ahead_ != Ahead::kNone) {
    const bool made = ahead_ == Ahead::kMade;
    // The early result is good for one call; a further Evaluate would run the disk step itself.
    ahead_ = Ahead::kNone;
    if (!made) return false;
    operation->GetContentValues()->Put(TableFile::COLUMN_USN, GetUsn());
    return true;
  }
  // Peer rows were checked on receipt; this keeps any other bad row off the disk as well.
  const std::string& rel = path();
  if (!IsAcceptablePeerPath(rel)) {
    QV_LOG_E("Refused path (%s)", rel.c_str());
    return false;
  }
  std::unique_ptr<RootedDir> own_root;
  // A root opened beforehand is borrowed. Otherwise one is opened for this step alone and released
  // with own_root on return.
  RootedDir* root = open_root_;
  if (root == nullptr) {
    own_root = std::make_unique<RootedDir>(local_tree_root_);
    root = own_root.get();
  }
  if (!root->ok()) {
    QV_LOG_E("Open tree root(%s) fail : %s", local_tree_root_.c_str(), OsGetLastErr());
    return false;
  }
  if (!DiskStep(root)) return false;
  if (folder_stays_) {
    folder_stays_ = false;
    // Must come before the usn is put, because it replaces the whole set of values and would drop
    // it.
    RecordFolderStays(operation);
  }
  operation->GetContentValues()->Put(TableFile::COLUMN_USN, GetUsn());
  return true;
}

// Does the disk part before the database operation runs, and stores the outcome in ahead_ for
// Evaluate. A refused path is stored as a failure too, so Evaluate will not try it again.
bool SyncFile::DiskStepAhead(RootedDir* root) {
  const std::string& rel = path();
  if (!IsAcceptablePeerPath(rel)) {
    QV_LOG_E("Refused path (%s)", rel.c_str());
    ahead_ = Ahead::kFailed;
    return false;
  }
  // The object's own open root is preferred, since MoveTempIntoPlace uses its open temp folder
  // only when it is given that same root.
  RootedDir* own = open_root_ != nullptr && open_root_->ok() ? open_root_ : root;
  ahead_ = DiskStep(own) ? Ahead::kMade : Ahead::kFailed;
  return ahead_ == Ahead::kMade;
}

// The default for decisions that change only the row: no disk work, so it succeeds.
bool SyncFile::DiskStep(RootedDir* /*root*/) { return true; }

const std::string& SyncFile::path() const {
  // Static because the function returns a reference, which has to outlive the call even when there
  // is neither row.
  static const std::string kNone;
  if (local_file_stat_ != nullptr) return local_file_stat_->path;
  if (remote_file_stat_ != nullptr) return remote_file_stat_->path;
  return kNone;
}

std::string SyncFile::AbsPath(const std::string& rel) const {
  // rel begins with a slash, so the root "/" must add nothing: "/a" stays "/a", while root "/data"
  // gives "/data/a".
  return (local_tree_root_ == "/" ? std::string() : local_tree_root_) + rel;
}

// The inverse of AbsPath, for paths strictly below the root. With root "/data", "/data/a" gives
// "/a"; "/database/a" fails for want of a slash after the prefix, and "/data/" because nothing
// follows the slash. On failure *rel is not written.
bool SyncFile::RelPath(const std::string& abs, std::string* rel) const {
  std::string prefix = local_tree_root_ == "/" ? std::string() : local_tree_root_;
  if (abs.size() <= prefix.size() + 1 || abs.compare(0, prefix.size(), prefix) != 0 ||
      abs[prefix.size()] != '/') {
    return false;
  }
  *rel = abs.substr(prefix.size());
  return true;
}

void SyncFile::SetTmpFromRoot(const char* tmp_root) {
  // A null tmp_root leaves a temp path that was set earlier in force.
  if (tmp_root != nullptr && remote_file_stat_ != nullptr) {
    tmp_file_path_ = std::string(tmp_root) + remote_file_stat_->path;
  }
}

bool SyncFile::RenameTempFile(const std::string& tmp_path, const std::string& dest_path,
                              const FileStat& source, bool replace) {
  RootedDir root(local_tree_root_);
  std::string tmp_rel;
  std::string dest_rel;
  if (!root.ok() || !RelPath(tmp_path, &tmp_rel) || !RelPath(dest_path, &dest_rel)) {
    // With the root open, the failure is a path outside the tree. No system call has set errno for
    // that, so a fitting value is put there for the log.
    if (root.ok()) errno = EXDEV;
    QV_LOG_E("Rename(%s) to (%s) fail : %s", tmp_path.c_str(), dest_path.c_str(), OsGetLastErr());
    return false;
  }
  // Mode and time go onto the temp file before the rename, so the file appears under its final
  // name already matching the source's row. Set afterwards, there would be a moment in which a
  // scan could take it for a local edit.
  if (root.Chmod(tmp_rel, static_cast<mode_t>(source.attr)) != 0) {
    QV_LOG_E("Chmod(%s) fail : %s", tmp_path.c_str(), OsGetLastErr());
    return false;
  }
  if (root.SetMtime(tmp_rel, source.mtime) != 0) {
    QV_LOG_E("Set (%s) Mtime fail : %s", tmp_path.c_str(), OsGetLastErr());
    return false;
  }
  if (root.Rename(tmp_rel, dest_rel, replace) != 0) {
    // Kept before logging, which may overwrite errno.
    name_refused_ = IsNameRefusal(errno);
    QV_LOG_E("Rename(%s) to (%s) fail : %s", tmp_path.c_str(), dest_path.c_str(), OsGetLastErr());
    return false;
  }
  return true;
}

bool SyncFile::MetaTargetUnchanged(RootedDir* root) {
  const FileStat* row = local_file_stat_;
  if (row != nullptr && row->status != TableFile::STATUS_REMOVE && row->type == OS_FILE_TYPE_FILE) {
    return LocalFileUnchanged(root);
  }
  // Without a file row the decision saw no file of its own here: only the source's content may
  // take the source's time and mode.
  OsFileStat disk;
  const std::string& rel = path();
  int rc = RootedOsStat(root, rel, &disk);
  if (rc == -1) {
    QV_LOG_E("OsFileStat(%s) fail : %s", AbsPath(rel).c_str(), OsGetLastErr());
    return false;
  }
  // With nothing there, or a folder, there is no file content that the source's time could hide.
  if (rc != 0 || disk.type != OS_FILE_TYPE_FILE) return true;
  std::string sha1;
  // The lengths are compared first because that costs nothing; the file is read and hashed only
  // when they agree.
  if (disk.length != remote_file_stat_->length || !Sha1Beneath(root, rel, &sha1) ||
      sha1 != remote_file_stat_->sha1) {
    QV_LOG_I("File(%s) is not the source's content", AbsPath(rel).c_str());
    return false;
  }
  return true;
}

bool SyncFile::SetRemoteMeta(RootedDir* root) {
  const std::string& rel = path();
  std::string abs = AbsPath(rel);
  // The source's time on a file written since the decision would hide the new content from the
  // scan (same time, same length): such a file keeps its own and is decided again.
  if (!MetaTargetUnchanged(root)) {
    QV_LOG_E("SetRemoteMeta(%s) fail.", abs.c_str());
    return false;
  }
  if (root->SetMtime(rel, remote_file_stat_->mtime) != 0) {
    QV_LOG_E("Set (%s) Mtime fail : %s", abs.c_str(), OsGetLastErr());
    QV_LOG_E("SetRemoteMeta(%s) fail.", abs.c_str());
    return false;
  }
  if (root->Chmod(rel, static_cast<mode_t>(remote_file_stat_->attr)) != 0) {
    QV_LOG_E("Chmod(%s) fail : %s", abs.c_str(), OsGetLastErr());
    QV_LOG_E("SetRemoteMeta(%s) fail.", abs.c_str());
    return false;
  }
  return true;
}

bool SyncFile::CreateRemoteDirectory(RootedDir* root) {
  const std::string& rel = path();
  // Only a negative result is a failure. errno is read at once, since building the path and
  // logging may change it.
  if (root->CreateDirectory(rel) < 0) {
    name_refused_ = IsNameRefusal(errno);
    std::string abs = AbsPath(rel);
    QV_LOG_E("Create Dir(%s) fail : %s", abs.c_str(), OsGetLastErr());
    QV_LOG_E("CreateRemoteDirectory(%s) fail.", abs.c_str());
    return false;
  }
  return true;
}

bool SyncFile::DeleteLocalDirectory(RootedDir* root, bool may_stay) {
  const std::string& rel = path();
  // Only an empty folder goes; a file that took its place is not deleted in its stead.
  if (root->RemoveDirectory(rel) == 0 || errno == ENOENT) return true;
  // The mount checks below make system calls of their own, so the reason for the failed removal is
  // saved here and put back before it is logged.
  const int error = errno;
  std::string abs = AbsPath(rel);
  // A disk mounted on the folder keeps it however often the removal is tried: it stays, and is
  // said once, when its row becomes this tree's own.
  if (may_stay && local_file_stat_ != nullptr && remote_file_stat_ != nullptr) {
    // "/a/b" has the parent "/a". For "/a" the parent is empty, and the folder above is the tree
    // root itself.
    const std::string parent = rel.substr(0, rel.rfind('/'));
    const std::string above = parent.empty() ? local_tree_root_ : AbsPath(parent);
    // EBUSY is what removing a mount point gives, but a folder can be busy for other reasons, so
    // the mount is confirmed before the failure is accepted.
    if (error == EBUSY && IsMountPoint(abs, above)) {
      QV_LOG_W("Folder (%s) is a mount point: its contents were removed, the folder stays",
               abs.c_str());
      folder_stays_ = true;
      return true;
    }
    // Here the mount lies deeper, and the folder is not empty because of it. Ordinary leftovers,
    // such as a file written meanwhile, give the same error and must remain a failure.
    if (error == ENOTEMPTY && HoldsMountPoint(abs)) {
      QV_LOG_W("Folder (%s) holds a mount point: its contents were removed, the folder stays",
               abs.c_str());
      // RecordFolderStays reads both rows, which is why this branch requires both to be present.
      folder_stays_ = true;
      return true;
    }
  }
  errno = error;
  QV_LOG_E("Delete Dir(%s) fail : %s", abs.c_str(), OsGetLastErr());
  QV_LOG_E("DeleteLocalDirectory(%s) fail.", abs.c_str());
  return false;
}

void SyncFile::RecordFolderStays(ContentOperation* operation) const {
  // The folder as this tree's row holds it (a normal folder: DeleteLocalDirectory stays only for
  // one), at a version after both rows', as a scan records a folder it finds standing where its
  // row says removed.
  VectorClock own = sync_file_values::MergedVclock(*remote_file_stat_, *local_file_stat_);
  // Slot 0 is this side's own. If the two clocks hold (3,1) and (2,4), the merge gives (3,4) and
  // this step (4,4), which is later than both.
  own.Increment(0);
  // A fresh set is built and swapped in whole, so none of the source's columns queued by Handle
  // remain to mark the folder removed.
  ContentValues values;
  sync_file_values::PutContentColumns(&values, *local_file_stat_);
  sync_file_values::PutVclock(&values, own);
  *operation->GetContentValues() = std::move(values);
}

bool SyncFile::LocalFileUnchanged(RootedDir* root) {
  const std::string& rel = path();
  OsFileStat disk;
  int rc = RootedOsStat(root, rel, &disk);
  if (rc == ENOENT) return true;  // already gone counts as deleted
  if (rc == -1) {
    QV_LOG_E("OsFileStat(%s) fail : %s", AbsPath(rel).c_str(), OsGetLastErr());
    return false;
  }
  // Type, time, length and mode have to match the row; the content is not hashed here.
  return CompareWithRow(AbsPath(rel), &disk, local_file_stat_);
}

bool SyncFile::DeleteLocalFile(RootedDir* root, bool abs_in_log) {
  const std::string& rel = path();
  std::string abs = AbsPath(rel);
  // Affects only how the closing log line names the file, not what is deleted.
  const std::string& named = abs_in_log ? abs : rel;
  // The decision was made from the row: content written since then is not the decision's to
  // delete.
  if (!LocalFileUnchanged(root)) {
    QV_LOG_E("DeleteLocalFile(%s) fail.", named.c_str());
    return false;
  }
  // A file that vanished between the check and this call is as good as deleted.
  if (root->Unlink(rel) != 0 && errno != ENOENT) {
    QV_LOG_E("Delete file(%s) fail : %s", abs.c_str(), OsGetLastErr());
    QV_LOG_E("DeleteLocalFile(%s) fail.", named.c_str());
    return false;
  }
  return true;
}

bool SyncFile::MoveTempIntoPlace(RootedDir* root, bool replace) {
  std::string dest = AbsPath(path());
  const std::string& source_rel = remote_file_stat_->path;
  // The handles already open can be used only if the temp file is ready, this is the root they
  // belong with, and the temp path is the source's path below the open temp folder. This branch
  // sets neither mode nor time itself, whereas RenameTempFile below does both.
  if (tmp_ready_ && open_tmp_ != nullptr && root == open_root_ &&
      tmp_file_path_ == open_tmp_->root() + source_rel) {
    if (root->MoveFrom(open_tmp_, source_rel, path(), replace) != 0) {
      name_refused_ = IsNameRefusal(errno);
      QV_LOG_E("Rename(%s) to (%s) fail : %s", tmp_file_path_.c_str(), dest.c_str(),
               OsGetLastErr());
      QV_LOG_E("RenameTempFile(%s) to (%s) fail.", tmp_file_path_.c_str(), dest.c_str());
      return false;
    }
    return true;
  }
  if (!RenameTempFile(tmp_file_path_, dest, *remote_file_stat_, replace)) {
    QV_LOG_E("RenameTempFile(%s) to (%s) fail.", tmp_file_path_.c_str(), dest.c_str());
    return false;
  }
  return true;
}

// Queues the row and does no disk work yet; that happens when the list evaluates the condition, so
// this object must still be alive then. There is no local row, hence no clock to merge, and the
// source's is taken as it is.
void SyncFileInsert::Handle(OperationList* list, const char* tmp_root) {
  SetTmpFromRoot(tmp_root);
  const FileStat& source = *remote_file_stat();
  InsertOperation* op = list->NewInsert(*uri(), OP_ON_CONFLICT_IGNORE);
  ContentValues* values = op->GetContentValues();
  sync_file_values::PutContentColumns(values, source);
  sync_file_values::PutVclock(values, source.vclock);
  // The path is put separately because PutContentColumns leaves it out; updates keep the path
  // their row already has.
  values->Put(TableFile::COLUMN_PATH, source.path);
  op->SetCondition(this, false);
}

// Needs both rows. The row takes the source's content columns and a clock that covers both
// histories, so that it no longer counts as older than either.
void SyncFileUpdate::Handle(OperationList* list, const char* tmp_root) {
  SetTmpFromRoot(tmp_root);
  const FileStat& destination = *local_file_stat();
  const FileStat& source = *remote_file_stat();
  // The usn in the condition ties the update to the row as it was when the decision was made. If
  // that row had usn 41 and something has since stored it with 42, no row matches and the newer
  // state is not overwritten.
  UpdateOperation* op =
      list->NewUpdate(*uri(), "%s = %d AND %s = %lld", TableFile::COLUMN_ID, destination.id,
                      TableFile::COLUMN_USN, static_cast<long long>(destination.usn));
  ContentValues* values = op->GetContentValues();
  sync_file_values::PutContentColumns(values, source);
  sync_file_values::PutVclock(values, sync_file_values::MergedVclock(source, destination));
  op->SetCondition(this, false);
}

// For rows whose content is to stay: only the clock columns are queued here, and Evaluate adds the
// usn. The same id and usn condition guards against a row changed in the meantime.
void SyncFileUpdateVclock::Handle(OperationList* list, const char* tmp_root) {
  SetTmpFromRoot(tmp_root);
  const FileStat& destination = *local_file_stat();
  const FileStat& source = *remote_file_stat();
  UpdateOperation* op =
      list->NewUpdate(*uri(), "%s = %d AND %s = %lld", TableFile::COLUMN_ID, destination.id,
                      TableFile::COLUMN_USN, static_cast<long long>(destination.usn));
  sync_file_values::PutVclock(op->GetContentValues(),
                              sync_file_values::MergedVclock(source, destination));
  op->SetCondition(this, false);
}

namespace sync_file_values {

void PutVclock(ContentValues* values, const VectorClock& vclock) {
  // Slot 0 has a column of its own; the remaining slots are stored together as one blob.
  values->Put(TableFile::COLUMN_LOCAL_VCLOCK, vclock.at(0));
  // A one-slot vector leaves the stored remote slots as they are.
  if (vclock.size() > 1) {
    std::string blob = vclock.RemoteBlob();
    // Passed with its length, as binary data may contain zero bytes.
    values->Put(TableFile::COLUMN_REMOTE_VCLOCK, blob.data(), static_cast<int32_t>(blob.size()));
  }
}

// Leaves out path, usn and clock, which the callers put themselves according to the kind of
// operation.
void PutContentColumns(ContentValues* values, const FileStat& row) {
  values->Put(TableFile::COLUMN_TYPE, row.type);
  values->Put(TableFile::COLUMN_STATUS, row.status);
  values->Put(TableFile::COLUMN_MTIME, row.mtime);
  values->Put(TableFile::COLUMN_LENGTH, row.length);
  values->Put(TableFile::COLUMN_SHA1, row.sha1);
  values->Put(TableFile::COLUMN_UNIX_ATTR, row.unix_attr);
  values->Put(TableFile::COLUMN_WIN_ATTR, row.win_attr);
  values->Put(TableFile::COLUMN_ANDROID_ATTR, row.android_attr);
}

VectorClock MergedVclock(const FileStat& source, const FileStat& destination) {
  // Works on a copy, so neither row's clock is changed.
  VectorClock merged = source.vclock;
  merged.Merge(destination.vclock);
  return merged;
}

}  // namespace sync_file_values

}  // namespace qv
