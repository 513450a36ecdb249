#include "core/sync/landing.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <tuple>
#include <utility>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/thread_annotations.h"
#include "core/sync/tree_mounts.h"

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
  if (room->known()) DiskFullLog::Room(room->dev(), room->free_bytes());
  return rooms_.emplace(dev, std::move(room)).first->second.get();
}

LandingBlock LandingJudge::JudgeFile(const std::string& rel, int64_t bytes, LandingCause* cause) {
  *cause = LandingCause();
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
