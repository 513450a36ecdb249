#include "core/sync/landing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/thread_annotations.h"
#include "core/sync/tree_mounts.h"
#include "core/syncbase/path_rules.h"

namespace qv {
namespace {

// What a write into the folder meets, as the disk steps meet it: the effective ids and
// capabilities, and a read-only mount whatever the modes say.
LandingBlock FolderRefusal(const std::string& folder) {
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0) return LandingBlock::kNone;
  if (errno == EROFS) return LandingBlock::kReadOnly;
  if (errno == EACCES || errno == EPERM) return LandingBlock::kUnwritable;
  // Gone or unreadable: the step itself says what it meets.
  return LandingBlock::kNone;
}

bool InTheWay(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string Parent(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : rel.substr(0, slash);
}

// What the download folder adds to a fetched file's path: root + "/.qvtm" + rel.
constexpr size_t kDownloadFolderBytes = 1 + std::char_traits<char>::length(PULL_DATA_TEMP_DIR);
// A file system that does not say its name limit is taken to have the common one.
constexpr size_t kDefaultNameMax = 255;
// Names refused are kept for at most so many paths; past that, each new one takes another's place.
constexpr size_t kMaxRefusedNames = 65536;

// The longest name of rel (a tree-relative path) from byte from on.
size_t LongestName(const std::string& rel, size_t from) {
  size_t longest = 0;
  size_t begin = std::min(from, rel.size());
  while (begin < rel.size()) {
    if (rel[begin] == '/') {
      ++begin;
      continue;
    }
    size_t end = rel.find('/', begin);
    if (end == std::string::npos) end = rel.size();
    longest = std::max(longest, end - begin);
    begin = end;
  }
  return longest;
}

size_t NameMaxAt(const std::string& folder) {
  struct statvfs vfs;
  if (statvfs(folder.c_str(), &vfs) != 0 || vfs.f_namemax == 0) return kDefaultNameMax;
  return static_cast<size_t>(vfs.f_namemax);
}

// The nearest folder at or above the absolute path abs that exists, and its examination.
std::string NearestFolder(const std::string& abs, struct stat* st) {
  for (std::string folder = abs;;) {
    if (lstat(folder.c_str(), st) == 0 || folder.size() <= 1) return folder;
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos || slash == 0 ? std::string("/") : folder.substr(0, slash);
  }
}

// The path is too long, or a name of it below the folders that exist is longer than the file
// system there takes: judged from the disk now.
bool TooLongNow(const std::string& where, int64_t longest) {
  if (PathTooLongHere(static_cast<size_t>(std::max<int64_t>(longest, 0)))) return true;
  struct stat st;
  const std::string folder = NearestFolder(where, &st);
  return folder.size() < where.size() && LongestName(where, folder.size()) > NameMaxAt(folder);
}

Mutex g_refused_mutex;
// Absolute path -> the file system (st_dev) of the folder that refused the name there.
std::map<std::string, uint64_t> g_refused GUARDED_BY(g_refused_mutex);
// g_refused's size, read without the lock: with nothing refused the judges look no further.
std::atomic<size_t> g_refused_count{0};

// The device of the folder that the entry at abs (absolute) goes into, or of the nearest one
// above it that exists.
uint64_t FolderDevice(const std::string& abs) {
  struct stat st;
  const size_t slash = abs.rfind('/');
  NearestFolder(slash == std::string::npos || slash == 0 ? std::string("/") : abs.substr(0, slash),
                &st);
  return static_cast<uint64_t>(st.st_dev);
}

// Whether the name refused at where still is: its folder is still on the same file system.
bool RefusalStands(const std::string& where) {
  uint64_t dev = 0;
  {
    MutexAuto lock(&g_refused_mutex);
    auto it = g_refused.find(where);
    if (it == g_refused.end()) return false;
    dev = it->second;
  }
  if (FolderDevice(where) == dev) return true;
  MutexAuto lock(&g_refused_mutex);
  g_refused.erase(where);
  g_refused_count.store(g_refused.size(), std::memory_order_relaxed);
  return false;
}

// The name refused at abs, or at a folder above it below the root's prefix, that still stands.
bool RefusedName(const std::string& abs, size_t root_size, LandingCause* cause) {
  if (g_refused_count.load(std::memory_order_relaxed) == 0) return false;
  std::string found;
  {
    MutexAuto lock(&g_refused_mutex);
    for (std::string path = abs;;) {
      if (g_refused.count(path) != 0) {
        found = path;
        break;
      }
      const size_t slash = path.rfind('/');
      if (slash == std::string::npos || slash <= root_size) return false;
      path.resize(slash);
    }
  }
  if (!RefusalStands(found)) return false;
  *cause = {LandingBlock::kNameRefused, found, 0};
  return true;
}

struct PairWait {
  std::set<LandingCause> causes;
  int32_t unknown = 0;
};

// What stood at a failed step's path just after it failed: the path itself, or with nothing
// there its nearest folder. A change of it (a flag taken away, a file removed, an entry made in
// the folder) changes the inode's ctime at least.
struct Look {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  struct timespec ctime = {0, 0};

  bool operator==(const Look& other) const {
    return path == other.path && dev == other.dev && ino == other.ino && mode == other.mode &&
           ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
  }
};

Look LookAtPath(const std::string& abs) {
  Look look;
  look.path = abs;
  for (;;) {
    struct stat st;
    if (lstat(look.path.c_str(), &st) == 0) {
      look.dev = st.st_dev;
      look.ino = st.st_ino;
      look.mode = st.st_mode;
      look.ctime = st.st_ctim;
      return look;
    }
    const size_t slash = look.path.rfind('/');
    if (slash == std::string::npos || look.path.size() <= 1) {
      look.path.clear();
      return look;
    }
    look.path.resize(slash == 0 ? 1 : slash);
  }
}

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kFirstFailureWait(60);
constexpr std::chrono::seconds kLongestFailureWait(3600);
std::atomic<int64_t> g_clock_ahead_s{0};

Clock::time_point Now() { return Clock::now() + std::chrono::seconds(g_clock_ahead_s.load()); }

// One pair's failed step at a path.
struct Failure {
  int32_t local_id = 0;
  int32_t remote_id = 0;
  LandingTry attempt;
  Look look;
  Clock::duration wait{};
  Clock::time_point due{};
};

bool SameTry(const LandingTry& a, const LandingTry& b) {
  return a.source_usn == b.source_usn && a.source_sha1 == b.source_sha1 &&
         a.local_usn == b.local_usn;
}

Mutex g_waits_mutex;
std::map<std::pair<int32_t, int32_t>, PairWait> g_waits GUARDED_BY(g_waits_mutex);
// Failed steps by absolute path, a few pairs at most each.
std::map<std::string, std::vector<Failure>> g_failures GUARDED_BY(g_waits_mutex);
// The failed steps recorded, read without the lock: none is the common case, which costs nothing.
std::atomic<size_t> g_failure_count{0};

Failure* FindFailure(int32_t local_id, int32_t remote_id, const std::string& abs)
    REQUIRES(g_waits_mutex) {
  auto it = g_failures.find(abs);
  if (it == g_failures.end()) return nullptr;
  for (Failure& failure : it->second) {
    if (failure.local_id == local_id && failure.remote_id == remote_id) return &failure;
  }
  return nullptr;
}

void EraseFailures(int32_t local_id, int32_t remote_id, const std::string* abs)
    REQUIRES(g_waits_mutex) {
  for (auto it = g_failures.begin(); it != g_failures.end();) {
    std::vector<Failure>& list = it->second;
    if (abs == nullptr || it->first == *abs) {
      const size_t before = list.size();
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const Failure& f) {
                                  return local_id == -1 ||
                                         (f.local_id == local_id && f.remote_id == remote_id);
                                }),
                 list.end());
      g_failure_count -= before - list.size();
    }
    it = list.empty() ? g_failures.erase(it) : std::next(it);
  }
}

// Whether a failure's wait is over: its time has come, or what stood at its path changed. The
// look is made outside the lock.
bool FailureDue(const Failure& failure, const std::string& abs) {
  return Now() >= failure.due || !(LookAtPath(abs) == failure.look);
}

void SayNew(int32_t local_id, int32_t remote_id, const std::set<LandingCause>& before,
            const std::set<LandingCause>& now) {
  for (const LandingCause& cause : now) {
    if (before.count(cause) != 0) continue;
    QV_LOG_W("Pair(%d, %d): files wait, %s: they are not fetched again until it may have gone",
             local_id, remote_id, cause.Text().c_str());
  }
}

}  // namespace

bool LandingCause::operator<(const LandingCause& other) const {
  return std::tie(block, where) < std::tie(other.block, other.where);
}

bool LandingCause::Stands() const {
  switch (block) {
    case LandingBlock::kNone:
      return false;
    case LandingBlock::kReadOnly:
    case LandingBlock::kUnwritable:
      return FolderRefusal(where) == block;
    case LandingBlock::kInTheWay:
      return InTheWay(where);
    case LandingBlock::kNoRoom: {
      const DiskRoom room(where);
      if (!room.known()) return false;
      if (!room.Fits(bytes)) return true;
      // Said when the room is seen, not only with the next write there.
      DiskFullLog::Room(room.dev(), room.free_bytes(), room.free_inodes());
      return false;
    }
    case LandingBlock::kFailed: {
      std::vector<Failure> failures;
      {
        MutexAuto lock(&g_waits_mutex);
        auto it = g_failures.find(where);
        if (it != g_failures.end()) failures = it->second;
      }
      return std::any_of(failures.begin(), failures.end(),
                         [&](const Failure& f) { return !FailureDue(f, where); });
    }
    case LandingBlock::kTooLong:
      return TooLongNow(where, bytes);
    case LandingBlock::kNameRefused:
      // The same file system refuses the same name; another one mounted there may take it.
      return RefusalStands(where);
    case LandingBlock::kDiskAway:
      return DiskAwayStands(tree_id, where);
  }
  return false;
}

std::string LandingCause::Text() const {
  switch (block) {
    case LandingBlock::kNone:
      return "nothing";
    case LandingBlock::kReadOnly:
      return "cannot write (" + where + "), a read-only file system";
    case LandingBlock::kUnwritable:
      return "cannot write (" + where + ")";
    case LandingBlock::kNoRoom:
      return "no room on the disk of (" + where + ") for " + std::to_string(bytes) + " bytes";
    case LandingBlock::kInTheWay:
      return "(" + where + ") is not a regular file";
    case LandingBlock::kTooLong:
      return "(" + where + ") cannot exist here: its path, or a name in it, is longer than " +
             "this device takes";
    case LandingBlock::kNameRefused:
      return "(" + where + ") cannot exist here: its file system refuses the name";
    case LandingBlock::kFailed:
      return "a write at (" + where + ") failed";
    case LandingBlock::kDiskAway:
      return "the disk of (" + where + ") is not mounted";
  }
  return "";
}

LandingJudge::LandingJudge(const std::string& root)
    : root_(root.empty() ? std::string("/") : root), prefix_(root_ == "/" ? "" : root_) {}

LandingJudge::~LandingJudge() = default;

std::string LandingJudge::Abs(const std::string& rel) const {
  return rel.empty() ? root_ : prefix_ + rel;
}

std::string LandingJudge::LandingFolder(const std::string& rel) const {
  // A folder that is not there yet is made in the nearest one that is.
  for (std::string folder = Parent(rel);; folder = Parent(folder)) {
    struct stat st;
    if (folder.empty() || lstat(Abs(folder).c_str(), &st) == 0) return Abs(folder);
  }
}

const LandingJudge::Folder& LandingJudge::LookAt(const std::string& abs_folder) {
  auto [it, added] = folders_.try_emplace(abs_folder);
  if (!added) return it->second;
  Folder& folder = it->second;
  folder.block = FolderRefusal(abs_folder);
  struct stat st;
  if (stat(abs_folder.c_str(), &st) == 0) {
    folder.dev = st.st_dev;
    folder.known = true;
  }
  return folder;
}

DiskRoom* LandingJudge::RoomOf(dev_t dev, const std::string& folder) {
  auto it = rooms_.find(dev);
  if (it != rooms_.end()) return it->second.get();
  auto room = std::make_unique<DiskRoom>(folder);
  // A disk that was full and has room again is said so.
  if (room->known()) DiskFullLog::Room(room->dev(), room->free_bytes(), room->free_inodes());
  return rooms_.emplace(dev, std::move(room)).first->second.get();
}

size_t LandingJudge::NameMaxOf(dev_t dev, const std::string& folder) {
  auto [it, added] = name_max_.try_emplace(dev, kDefaultNameMax);
  if (added) it->second = NameMaxAt(folder);
  return it->second;
}

int64_t LandingJudge::LongestPath(const std::string& rel, bool fetched) const {
  return static_cast<int64_t>(prefix_.size() + rel.size() + (fetched ? kDownloadFolderBytes : 0));
}

bool LandingJudge::CannotExist(const std::string& rel, bool fetched, LandingCause* cause) const {
  const int64_t longest = LongestPath(rel, fetched);
  if (PathTooLongHere(static_cast<size_t>(longest))) {
    *cause = {LandingBlock::kTooLong, Abs(rel), longest};
    return true;
  }
  return RefusedName(Abs(rel), prefix_.size(), cause);
}

LandingBlock LandingJudge::JudgePath(const std::string& rel, bool fetched, LandingCause* cause) {
  *cause = LandingCause();
  if (CannotExist(rel, fetched, cause)) return cause->block;
  // Made in place, a folder's names are judged on the root's disk (a disk of a folder inside
  // with a shorter limit answers the step itself, and is noted then).
  const Folder& top = LookAt(root_);
  if (top.known && LongestName(rel, 0) > NameMaxOf(top.dev, root_)) {
    *cause = {LandingBlock::kTooLong, Abs(rel), LongestPath(rel, fetched)};
  }
  return cause->block;
}

LandingJudge::Landing& LandingJudge::LandingOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  const size_t length = slash == std::string::npos ? 0 : slash;
  // Files come in path order: most share the parent of the one before.
  if (last_landing_ != nullptr && last_parent_.size() == length &&
      rel.compare(0, length, last_parent_) == 0) {
    return *last_landing_;
  }
  last_parent_.assign(rel, 0, length);
  auto [it, added] = landings_.try_emplace(last_parent_);
  Landing& landing = it->second;
  last_landing_ = &landing;
  if (!added) return landing;
  const std::string parent = Abs(last_parent_);
  struct stat st;
  if (lstat(parent.c_str(), &st) == 0) {
    landing.path = parent;
    landing.exists = true;
    landing.size = static_cast<int64_t>(st.st_size);
  } else {
    // Not there yet: made in the nearest folder that is, holding nothing.
    landing.path = LandingFolder(rel);
  }
  landing.folder = &LookAt(landing.path);
  return landing;
}

bool LandingJudge::StandsInTheWay(Landing& landing, const std::string& rel) {
  if (!landing.exists) return false;
  if (!landing.listed && !landing.unlisted) {
    // A folder is listed once enough files go into it to pay for the listing: a few files into a
    // folder of many entries are looked at one by one.
    constexpr int64_t kListAfter = 8;
    if (++landing.judged >= std::max<int64_t>(kListAfter, landing.size / 1024)) {
      DIR* dir = opendir(landing.path.c_str());
      if (dir == nullptr) {
        landing.unlisted = true;
      } else {
        while (const struct dirent* entry = readdir(dir)) {
          unsigned char type = entry->d_type;
          struct stat st;
          if (type == DT_UNKNOWN) {
            type = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? DT_UNKNOWN
                   : S_ISREG(st.st_mode)                                             ? DT_REG
                   : S_ISDIR(st.st_mode)                                             ? DT_DIR
                                                                                     : DT_FIFO;
          }
          if (type != DT_REG && type != DT_DIR && type != DT_UNKNOWN) {
            landing.odd.insert(entry->d_name);
          }
        }
        closedir(dir);
        landing.listed = true;
      }
    }
  }
  if (landing.listed) return landing.odd.count(rel.substr(rel.rfind('/') + 1)) != 0;
  return InTheWay(Abs(rel));
}

LandingBlock LandingJudge::JudgeFile(const std::string& rel, int64_t bytes, LandingCause* cause) {
  *cause = LandingCause();
  // Before anything looks at the path: a look at a path too long only fails.
  if (CannotExist(rel, true, cause)) return cause->block;
  Landing& landing = LandingOf(rel);
  if (StandsInTheWay(landing, rel)) {
    *cause = {LandingBlock::kInTheWay, Abs(rel), 0};
    return cause->block;
  }
  const Folder& target = *landing.folder;
  if (target.block != LandingBlock::kNone) {
    *cause = {target.block, landing.path, 0};
    return cause->block;
  }
  // Fetched into the download folder on the root's disk first, then put in place: a folder that
  // is a disk of its own needs the room on both, and the download folder is made in the root.
  if (top_ == nullptr) {
    top_ = &LookAt(root_);
    if (top_->known) top_room_ = RoomOf(top_->dev, root_);
  }
  const Folder& top = *top_;
  if (top.block != LandingBlock::kNone) {
    *cause = {top.block, root_, 0};
    return cause->block;
  }
  // The names made below the folder on its disk, and every name of the copy in the download
  // folder on the root's.
  const std::string& folder = landing.path;
  const size_t made_from = folder.size() > prefix_.size() ? folder.size() - prefix_.size() : 0;
  if ((target.known && LongestName(rel, made_from) > NameMaxOf(target.dev, folder)) ||
      (top.known && LongestName(rel, 0) > NameMaxOf(top.dev, root_))) {
    *cause = {LandingBlock::kTooLong, Abs(rel), LongestPath(rel, true)};
    return cause->block;
  }
  const std::pair<DiskRoom*, const std::string*> disks[] = {
      {top_room_, &root_},
      {target.known && (!top.known || target.dev != top.dev) ? RoomOf(target.dev, landing.path)
                                                             : nullptr,
       &landing.path},
  };
  for (const auto& [room, where] : disks) {
    if (room != nullptr && room->known() && !room->Take(bytes)) {
      refused_room_ = true;
      DiskFullLog::Refused(room->dev(), bytes, Abs(rel));
      *cause = {LandingBlock::kNoRoom, *where, bytes};
      return cause->block;
    }
  }
  return LandingBlock::kNone;
}

LandingBlock LandingJudge::JudgeMove(const std::string& from, const std::string& to, int64_t bytes,
                                     LandingCause* cause) {
  *cause = LandingCause();
  if (CannotExist(to, false, cause)) return cause->block;
  const std::string from_folder = Abs(Parent(from));
  const Folder& source = LookAt(from_folder);
  if (source.block != LandingBlock::kNone) {
    *cause = {source.block, from_folder, 0};
    return cause->block;
  }
  const std::string to_folder = LandingFolder(to);
  const Folder& target = LookAt(to_folder);
  if (target.block != LandingBlock::kNone) {
    *cause = {target.block, to_folder, 0};
    return cause->block;
  }
  if (source.known && target.known && source.dev != target.dev) {
    DiskRoom* room = RoomOf(target.dev, to_folder);
    if (room->known() && !room->Take(bytes)) {
      refused_room_ = true;
      DiskFullLog::Refused(room->dev(), bytes, Abs(to));
      *cause = {LandingBlock::kNoRoom, to_folder, bytes};
      return cause->block;
    }
  }
  return LandingBlock::kNone;
}

bool PathTooLongHere(size_t length) { return length > PATH_MAX - 1; }

bool IsNameRefusal(int error) {
  return error == EINVAL || error == EILSEQ || error == ENAMETOOLONG;
}

LandingCause NoteNameRefused(const std::string& root, const std::string& rel) {
  const LandingCause cause = {LandingBlock::kNameRefused,
                              (root.empty() || root == "/" ? std::string() : root) + rel, 0};
  const uint64_t dev = FolderDevice(cause.where);
  MutexAuto lock(&g_refused_mutex);
  if (g_refused.size() >= kMaxRefusedNames && g_refused.count(cause.where) == 0) {
    g_refused.erase(g_refused.begin());
  }
  g_refused[cause.where] = dev;
  g_refused_count.store(g_refused.size(), std::memory_order_relaxed);
  return cause;
}

LandingBlock LandingJudge::JudgePlace(const std::string& rel, LandingCause* cause,
                                      const Folder** target, std::string* folder) {
  *cause = LandingCause();
  if (InTheWay(Abs(rel))) {
    *cause = {LandingBlock::kInTheWay, Abs(rel), 0};
    return cause->block;
  }
  *folder = LandingFolder(rel);
  *target = &LookAt(*folder);
  if ((*target)->block != LandingBlock::kNone) {
    *cause = {(*target)->block, *folder, 0};
    return cause->block;
  }
  return LandingBlock::kNone;
}

LandingBlock LandingJudge::JudgeFolder(const std::string& rel, LandingCause* cause) {
  const Folder* found = nullptr;
  std::string folder;
  if (JudgePlace(rel, cause, &found, &folder) != LandingBlock::kNone) return cause->block;
  const Folder& target = *found;
  // A folder takes an inode and, on most file systems, a block.
  DiskRoom* room = target.known ? RoomOf(target.dev, folder) : nullptr;
  if (room != nullptr && room->known() && !room->Take(1)) {
    refused_room_ = true;
    DiskFullLog::Refused(room->dev(), 1, Abs(rel));
    *cause = {LandingBlock::kNoRoom, folder, 1};
    return cause->block;
  }
  return LandingBlock::kNone;
}

LandingBlock LandingJudge::JudgeFailure(const std::string& rel, int64_t bytes,
                                        LandingCause* cause) {
  const Folder* found = nullptr;
  std::string folder;
  if (JudgePlace(rel, cause, &found, &folder) != LandingBlock::kNone) return cause->block;
  const Folder& target = *found;
  if (bytes < 0 || !target.known) return LandingBlock::kNone;
  // Content moved from the download folder takes new room only on another disk than the root's;
  // on the same disk a move needs at most an entry in the folder.
  const Folder& top = LookAt(root_);
  const int64_t needs = top.known && top.dev == target.dev ? std::min<int64_t>(bytes, 1) : bytes;
  DiskRoom* room = RoomOf(target.dev, folder);
  if (room->known() && !room->Fits(needs)) {
    refused_room_ = true;
    DiskFullLog::Refused(room->dev(), std::max<int64_t>(bytes, 1), Abs(rel));
    *cause = {LandingBlock::kNoRoom, folder, std::max<int64_t>(needs, 1)};
    return cause->block;
  }
  return LandingBlock::kNone;
}

void NoteLandingFailed(int32_t local_id, int32_t remote_id, const std::string& abs,
                       const LandingTry& attempt) {
  const Look look = LookAtPath(abs);
  const Clock::time_point now = Now();
  MutexAuto lock(&g_waits_mutex);
  Failure* failure = FindFailure(local_id, remote_id, abs);
  if (failure == nullptr) {
    g_failures[abs].push_back(Failure());
    ++g_failure_count;
    failure = &g_failures[abs].back();
    failure->local_id = local_id;
    failure->remote_id = remote_id;
  } else if (SameTry(failure->attempt, attempt)) {
    // The same try failed again: the wait grows.
    failure->wait = std::min<Clock::duration>(failure->wait * 2, kLongestFailureWait);
  } else {
    failure->wait = Clock::duration::zero();
  }
  if (failure->wait == Clock::duration::zero()) failure->wait = kFirstFailureWait;
  failure->attempt = attempt;
  failure->look = look;
  failure->due = now + failure->wait;
}

bool AnyLandingFailure() { return g_failure_count.load(std::memory_order_relaxed) != 0; }

bool LandingFailureHolds(int32_t local_id, int32_t remote_id, const std::string& abs,
                         const LandingTry& attempt) {
  if (!AnyLandingFailure()) return false;
  Failure failure;
  {
    MutexAuto lock(&g_waits_mutex);
    const Failure* found = FindFailure(local_id, remote_id, abs);
    if (found == nullptr) return false;
    failure = *found;
  }
  // A try from other rows is another try; the wait's growth starts again with it.
  return SameTry(failure.attempt, attempt) && !FailureDue(failure, abs);
}

void NoteLanded(int32_t local_id, int32_t remote_id, const std::string& abs) {
  if (!AnyLandingFailure()) return;
  MutexAuto lock(&g_waits_mutex);
  EraseFailures(local_id, remote_id, &abs);
}

void AdvanceLandingClockForTesting(int64_t seconds) { g_clock_ahead_s += seconds; }

namespace {
std::atomic<bool> g_judge_on{true};
}  // namespace

void SetLandingJudgeForTesting(bool on) { g_judge_on = on; }

bool LandingJudgeOn() { return g_judge_on.load(std::memory_order_relaxed); }

void RecordWaitCauses(int32_t local_id, int32_t remote_id, const std::vector<LandingCause>& causes,
                      int32_t unknown) {
  std::set<LandingCause> now;
  for (const LandingCause& cause : causes) {
    auto [it, added] = now.insert(cause);
    // For no room, the fewest bytes refused: room for those may let some of them land.
    if (!added && cause.bytes < it->bytes) {
      now.erase(it);
      now.insert(cause);
    }
  }
  MutexAuto lock(&g_waits_mutex);
  // Kept even without a cause or an unknown file: what then waits is asked for by whatever sees
  // its end, not by every refresh.
  PairWait& wait = g_waits[std::make_pair(local_id, remote_id)];
  SayNew(local_id, remote_id, wait.causes, now);
  wait.causes = std::move(now);
  wait.unknown = unknown;
}

void AddWaitCauses(int32_t local_id, int32_t remote_id, const std::vector<LandingCause>& causes,
                   int32_t unknown) {
  MutexAuto lock(&g_waits_mutex);
  PairWait& wait = g_waits[std::make_pair(local_id, remote_id)];
  std::set<LandingCause> now = wait.causes;
  for (const LandingCause& cause : causes) now.insert(cause);
  SayNew(local_id, remote_id, wait.causes, now);
  wait.causes = std::move(now);
  wait.unknown += unknown;
}

bool WaitMayHaveEnded(int32_t local_id, int32_t remote_id) {
  std::set<LandingCause> causes;
  // The pair's failed steps among the causes, as they were recorded.
  std::vector<std::pair<std::string, Failure>> failures;
  {
    MutexAuto lock(&g_waits_mutex);
    auto it = g_waits.find(std::make_pair(local_id, remote_id));
    if (it == g_waits.end() || it->second.unknown > 0) return true;
    causes = it->second.causes;
    for (const LandingCause& cause : causes) {
      if (cause.block != LandingBlock::kFailed) continue;
      const Failure* failure = FindFailure(local_id, remote_id, cause.where);
      // Forgotten: nothing holds it back any more.
      if (failure == nullptr) return true;
      failures.emplace_back(cause.where, *failure);
    }
  }
  // Looked at outside the lock: a look at a folder on a slow disk holds no other pair.
  for (const auto& [abs, failure] : failures) {
    if (FailureDue(failure, abs)) return true;
  }
  for (const LandingCause& cause : causes) {
    if (cause.block != LandingBlock::kFailed && !cause.Stands()) return true;
  }
  return false;
}

void ForgetWaitCauses(int32_t local_id, int32_t remote_id) {
  MutexAuto lock(&g_waits_mutex);
  EraseFailures(local_id, remote_id, nullptr);
  if (local_id == -1) {
    g_waits.clear();
    return;
  }
  g_waits.erase(std::make_pair(local_id, remote_id));
}

}  // namespace qv
