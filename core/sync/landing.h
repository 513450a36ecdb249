// Whether what another device sent can land where it goes in a local tree, judged before it is
// fetched or moved, and what keeps the files of a pair waiting.
//
// A file that cannot land for a cause another try cannot change (a folder this device may not
// write, a read-only mount, no room or no inode on the folder's disk, something that is not a
// regular file at its path) would be fetched whole at every try and thrown away. It is judged
// first and waits without a fetch; the pair keeps the causes it waits for, each said once while it
// stands, and is asked to sync again only once one of them may have gone. A folder to be made is
// judged the same way. A step that failed for a cause no judge names (an immutable file at the
// path, an error of the file system) waits too, for something that may end it.
#ifndef QV_CORE_SYNC_LANDING_H_
#define QV_CORE_SYNC_LANDING_H_

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/transfer/disk_room.h"

namespace qv {

enum class LandingBlock {
  kNone,
  kReadOnly,     // the folder lies on a read-only file system or mount
  kUnwritable,   // this device may not write the folder (its mode, its owner)
  kNoRoom,       // the folder's disk has no room for the file
  kInTheWay,     // something that is not a regular file or folder stands at the path
  kTooLong,      // the path, or a name in it, is longer than this device takes where it goes
  kNameRefused,  // the file system of the folder refused the name when it was written
  kFailed,       // a step at the path failed and no judge names why (see NoteLandingFailed)
  kDiskAway,     // the folder lies on a disk of its own, recorded in the tree, that is away
};

// One cause files wait for: the folder (absolute) that refuses them, or the path where something
// stands in the way; for no room, the folder whose disk is full and the fewest bytes refused. For
// a path that cannot exist here, the path itself (absolute) and, too long, the length of the
// longest path it needs (its copy in the download folder, for a fetched file); for a failed step,
// the file's path; for a disk away, the folder where the tree (tree_id) recorded it
// (tree_mounts.h).
struct LandingCause {
  LandingBlock block = LandingBlock::kNone;
  std::string where;
  int64_t bytes = 0;
  int32_t tree_id = -1;

  bool operator<(const LandingCause& other) const;
  // Whether it still stands, judged from the disk now (one faccessat, lstat or statvfs; for a
  // failed step, whether some pair's wait at the path still holds; for a disk away, the tree's one
  // judgement of its mounts, whose answer the tree's status follows at once). A disk that has room
  // again is said to have it ("Disk has room again …") by the look that finds it.
  bool Stands() const;
  // The log's words for it.
  std::string Text() const;
};

// Judges one run's files before they are fetched or moved. The folders and disks it looked at are
// kept for the run: a thousand files into one folder cost one look at it, and what stands at their
// paths is read from one listing of the folder rather than a look at each path (a folder that is
// not there yet holds nothing). Thread contract: one thread.
class LandingJudge {
 public:
  // root: the tree's absolute root as the disk steps take it ("/" for the system root).
  explicit LandingJudge(const std::string& root);
  ~LandingJudge();
  LandingJudge(const LandingJudge&) = delete;
  LandingJudge& operator=(const LandingJudge&) = delete;

  // A file of bytes fetched into the tree's download folder, then put at rel: its folder (or the
  // nearest one that exists, which it will be made in) must take it, nothing but a regular file
  // or a folder may stand at rel, and both the download folder's disk and the folder's disk must
  // have room for it; the room it fits in is taken. kNone, or the cause in *cause.
  LandingBlock JudgeFile(const std::string& rel, int64_t bytes, LandingCause* cause);
  // A move of the file at from (of bytes) to to: both folders must take it, and a move between
  // two disks needs room for the copy on the target's.
  LandingBlock JudgeMove(const std::string& from, const std::string& to, int64_t bytes,
                         LandingCause* cause);
  // A folder made at rel: its nearest folder that exists must take it, nothing but a regular file
  // or a folder may stand at rel, and its disk must have an inode (and a block) for it.
  LandingBlock JudgeFolder(const std::string& rel, LandingCause* cause);

  // What a step at rel that failed met, as far as a judge can name it: nothing but a regular file
  // or a folder at rel, its nearest folder that exists taking it, and room on that folder's disk
  // (for content of bytes moved there from the download folder; bytes -1 for a step that writes
  // no content, 0 for a folder made). Meant for a judge made after the failure, whose looks are
  // fresh. kNone when none names it.
  LandingBlock JudgeFailure(const std::string& rel, int64_t bytes, LandingCause* cause);

  // Whether what is put at rel can exist on this device at all: a folder made there (fetched
  // false) or a file fetched into the download folder first (true, as JudgeFile judges). Its
  // absolute path, and the download folder's path of it, must be within what the system takes
  // (PATH_MAX), its names within the name limit of the root's file system, and no name there may
  // be one the file system refused before (NoteNameRefused). kNone, or the cause in *cause.
  LandingBlock JudgePath(const std::string& rel, bool fetched, LandingCause* cause);

  // Whether any file did not fit on some disk (its cause then is kNoRoom).
  bool refused_room() const { return refused_room_; }

 private:
  struct Folder {
    LandingBlock block = LandingBlock::kNone;
    dev_t dev = 0;
    bool known = false;
  };
  // The folder the files of one parent go into, as the first of them found it.
  struct Landing {
    std::string path;  // absolute: the parent, or the nearest folder above it that exists
    const Folder* folder = nullptr;
    bool exists = false;    // the parent itself is there (path is the parent)
    int64_t size = 0;       // the parent's size, which grows with the entries it holds
    int64_t judged = 0;     // files judged into it so far
    bool listed = false;    // odd holds what its listing found
    bool unlisted = false;  // it could not be listed: each path is looked at
    std::unordered_set<std::string> odd;  // its entries that are neither files nor folders
  };
  const Folder& LookAt(const std::string& abs_folder);
  // What stands in the way of rel or blocks the folder it goes into, for the judges that look at
  // one path alone; *target is that folder as looked at, and *folder its path.
  LandingBlock JudgePlace(const std::string& rel, LandingCause* cause, const Folder** target,
                          std::string* folder);
  // The landing of rel's parent, looked up once for the run.
  Landing& LandingOf(const std::string& rel);
  // Whether something that is not a regular file or a folder stands at rel, of landing.
  bool StandsInTheWay(Landing& landing, const std::string& rel);
  // The room of the disk dev, measured at folder the first time.
  DiskRoom* RoomOf(dev_t dev, const std::string& folder);
  std::string Abs(const std::string& rel) const;
  // The folder rel goes into, or the nearest one above it that exists (absolute).
  std::string LandingFolder(const std::string& rel) const;

  // The longest name the file system of disk dev takes, asked at folder the first time.
  size_t NameMaxOf(dev_t dev, const std::string& folder);
  // The length of the longest path that what is put at rel needs: its copy in the download
  // folder when fetched.
  int64_t LongestPath(const std::string& rel, bool fetched) const;
  // kTooLong or kNameRefused in *cause when rel cannot exist here, judged from its length and the
  // names refused before; the names' limits are judged by the callers.
  bool CannotExist(const std::string& rel, bool fetched, LandingCause* cause) const;

  std::string root_;
  std::string prefix_;  // root_ without a trailing "/", "" for the system root
  std::map<std::string, Folder> folders_;
  std::map<dev_t, size_t> name_max_;
  std::unordered_map<std::string, Landing> landings_;  // by the parent's tree-relative path
  Landing* last_landing_ = nullptr;                    // the last looked up, for files in order
  std::string last_parent_;
  const Folder* top_ = nullptr;  // the root, where the download folder is made
  DiskRoom* top_room_ = nullptr;
  std::map<dev_t, std::unique_ptr<DiskRoom>> rooms_;
  bool refused_room_ = false;
};

// Whether a path of length bytes (absolute, its terminating NUL not counted) is longer than the
// system takes. A file or folder written there beneath open folders would be made, but nothing
// that reaches it by its path (the scan, the user's own programs) could see it again.
bool PathTooLongHere(size_t length);

// Records that the file system refused the name of what was written at rel beneath root (a
// create or a move into place that failed as IsNameRefusal says), and gives the cause it waits
// for: the judges hold it back, and what lies below it, while the folder it goes into stays on
// that file system.
LandingCause NoteNameRefused(const std::string& root, const std::string& rel);
// Whether a failed write's errno means that the file system refuses the name.
bool IsNameRefusal(int error);

// What a try of a step at a path was made from: the source row's version and content, and this
// device's row of the path (-1: none).
struct LandingTry {
  int64_t source_usn = -1;
  std::string source_sha1;
  int64_t local_usn = -1;
};

// The step of the pair at abs (a file's absolute path) failed and no judge names why (a move onto
// an immutable file refused, an error of the file system, content that arrived wrong). Rather than
// fetching the file whole at every refresh, the path waits: the pair tries it again only once
// something may have changed (the file on either device, so that a try is made from other rows;
// what stands at the path, or with nothing there its nearest folder, looked at again), or once a
// wait has passed that starts at a minute and doubles with each failure, up to an hour. Kept in
// memory only: a start tries everything again.
void NoteLandingFailed(int32_t local_id, int32_t remote_id, const std::string& abs,
                       const LandingTry& attempt);
// Whether any path of any pair waits after such a failure: none is the common case, and then no
// decision needs to be asked about.
bool AnyLandingFailure();
// Whether the pair's step at abs, tried from attempt, still waits after such a failure.
bool LandingFailureHolds(int32_t local_id, int32_t remote_id, const std::string& abs,
                         const LandingTry& attempt);
// The pair's step at abs was made: whatever it waited for is over.
void NoteLanded(int32_t local_id, int32_t remote_id, const std::string& abs);
// For tests: moves the clock of those waits ahead.
void AdvanceLandingClockForTesting(int64_t seconds);
// For the benchmark of a first sync: runs judge nothing before the fetch (off), as a build
// without the judge did, or judge as they should (on, the default).
void SetLandingJudgeForTesting(bool on);
bool LandingJudgeOn();

// What the files of one pair wait for, as the last work on the pair found it; kept in memory per
// pair (a start syncs every pair anyway). A cause not seen before is logged once; a cause that
// no longer comes back is forgotten. unknown counts files that wait for something not recorded
// against their path (a fetch that failed on the way): those are tried again at every refresh.
void RecordWaitCauses(int32_t local_id, int32_t remote_id, const std::vector<LandingCause>& causes,
                      int32_t unknown);
// Adds causes met by a received push to the pair's, without forgetting any.
void AddWaitCauses(int32_t local_id, int32_t remote_id, const std::vector<LandingCause>& causes,
                   int32_t unknown);
// Whether the pair's waiting files may land now: a cause no longer stands (for a failed step:
// its wait is over, or what stands at its path changed), some file waits for an unknown cause, or
// nothing was recorded for the pair.
bool WaitMayHaveEnded(int32_t local_id, int32_t remote_id);
// Forgets the pair's causes and failed steps (its files landed; the pair or the core is gone).
// -1: every pair.
void ForgetWaitCauses(int32_t local_id, int32_t remote_id);

}  // namespace qv

#endif  // QV_CORE_SYNC_LANDING_H_
