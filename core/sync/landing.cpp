#include "core/sync/landing.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/thread_annotations.h"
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
// Names refused are kept for at most so many paths; the oldest go first.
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

Mutex g_waits_mutex;
std::map<std::pair<int32_t, int32_t>, PairWait> g_waits GUARDED_BY(g_waits_mutex);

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
      return room.known() && room.free_bytes() < bytes;
    }
    case LandingBlock::kTooLong:
      return TooLongNow(where, bytes);
    case LandingBlock::kNameRefused:
      // The same file system refuses the same name; another one mounted there may take it.
      return RefusalStands(where);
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
  if (room->known()) DiskFullLog::Room(room->dev(), room->free_bytes());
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

LandingBlock LandingJudge::JudgeFile(const std::string& rel, int64_t bytes, LandingCause* cause) {
  *cause = LandingCause();
  // Before anything looks at the path: a look at a path too long only fails.
  if (CannotExist(rel, true, cause)) return cause->block;
  if (InTheWay(Abs(rel))) {
    *cause = {LandingBlock::kInTheWay, Abs(rel), 0};
    return cause->block;
  }
  const std::string folder = LandingFolder(rel);
  const Folder& target = LookAt(folder);
  if (target.block != LandingBlock::kNone) {
    *cause = {target.block, folder, 0};
    return cause->block;
  }
  // Fetched into the download folder on the root's disk first, then put in place: a folder that
  // is a disk of its own needs the room on both, and the download folder is made in the root.
  const Folder& top = LookAt(root_);
  if (top.block != LandingBlock::kNone) {
    *cause = {top.block, root_, 0};
    return cause->block;
  }
  // The names made below the folder on its disk, and every name of the copy in the download
  // folder on the root's.
  const size_t made_from = folder.size() > prefix_.size() ? folder.size() - prefix_.size() : 0;
  if ((target.known && LongestName(rel, made_from) > NameMaxOf(target.dev, folder)) ||
      (top.known && LongestName(rel, 0) > NameMaxOf(top.dev, root_))) {
    *cause = {LandingBlock::kTooLong, Abs(rel), LongestPath(rel, true)};
    return cause->block;
  }
  std::vector<std::pair<DiskRoom*, std::string>> disks;
  if (top.known) disks.emplace_back(RoomOf(top.dev, root_), root_);
  if (target.known && (!top.known || target.dev != top.dev)) {
    disks.emplace_back(RoomOf(target.dev, folder), folder);
  }
  for (auto& [room, where] : disks) {
    if (room->known() && !room->Take(bytes)) {
      refused_room_ = true;
      DiskFullLog::Refused(room->dev(), bytes, Abs(rel));
      *cause = {LandingBlock::kNoRoom, where, bytes};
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
  // Kept even without a cause or an unknown file: what then waits (a folder whose disk is away)
  // is asked for by the scan that sees its end, not by every refresh.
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
  {
    MutexAuto lock(&g_waits_mutex);
    auto it = g_waits.find(std::make_pair(local_id, remote_id));
    if (it == g_waits.end() || it->second.unknown > 0) return true;
    causes = it->second.causes;
  }
  // Looked at outside the lock: a look at a folder on a slow disk holds no other pair.
  for (const LandingCause& cause : causes) {
    if (!cause.Stands()) return true;
  }
  return false;
}

void ForgetWaitCauses(int32_t local_id, int32_t remote_id) {
  MutexAuto lock(&g_waits_mutex);
  if (local_id == -1) {
    g_waits.clear();
    return;
  }
  g_waits.erase(std::make_pair(local_id, remote_id));
}

}  // namespace qv
