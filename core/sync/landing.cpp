#include "core/sync/landing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <tuple>
#include <utility>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/thread_annotations.h"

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
    case LandingBlock::kFailed:
      return "a write at (" + where + ") failed";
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

LandingBlock LandingJudge::JudgeFolder(const std::string& rel, LandingCause* cause) {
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
