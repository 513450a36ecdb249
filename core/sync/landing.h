// Whether what another device sent can land where it goes in a local tree, judged before it is
// fetched or moved, and what keeps the files of a pair waiting.
//
// A file that cannot land for a cause another try cannot change (a folder this device may not
// write, a read-only mount, no room on the folder's disk, something that is not a regular file at
// its path) would be fetched whole at every try and thrown away. It is judged first and waits
// without a fetch; the pair keeps the causes it waits for, each said once while it stands, and is
// asked to sync again only once one of them may have gone.
#ifndef QV_CORE_SYNC_LANDING_H_
#define QV_CORE_SYNC_LANDING_H_

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/transfer/disk_room.h"

namespace qv {

enum class LandingBlock {
  kNone,
  kReadOnly,    // the folder lies on a read-only file system or mount
  kUnwritable,  // this device may not write the folder (its mode, its owner)
  kNoRoom,      // the folder's disk has no room for the file
  kInTheWay,    // something that is not a regular file or folder stands at the path
  kDiskAway,    // the folder lies on a disk of its own, recorded in the tree, that is away
};

// One cause files wait for: the folder (absolute) that refuses them, or the path where something
// stands in the way; for no room, the folder whose disk is full and the fewest bytes refused; for
// a disk away, the folder where the tree (tree_id) recorded it (tree_mounts.h).
struct LandingCause {
  LandingBlock block = LandingBlock::kNone;
  std::string where;
  int64_t bytes = 0;
  int32_t tree_id = -1;

  bool operator<(const LandingCause& other) const;
  // Whether it still stands, judged from the disk now (one faccessat, lstat or statvfs; for a disk
  // away, the tree's one judgement of its mounts, whose answer the tree's status follows at once).
  bool Stands() const;
  // The log's words for it.
  std::string Text() const;
};

// Judges one run's files before they are fetched or moved. The folders and disks it looked at are
// kept for the run: a thousand files into one folder cost one look at it. Thread contract: one
// thread.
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

  // Whether any file did not fit on some disk (its cause then is kNoRoom).
  bool refused_room() const { return refused_room_; }

 private:
  struct Folder {
    LandingBlock block = LandingBlock::kNone;
    dev_t dev = 0;
    bool known = false;
  };
  const Folder& LookAt(const std::string& abs_folder);
  // The room of the disk dev, measured at folder the first time.
  DiskRoom* RoomOf(dev_t dev, const std::string& folder);
  std::string Abs(const std::string& rel) const;
  // The folder rel goes into, or the nearest one above it that exists (absolute).
  std::string LandingFolder(const std::string& rel) const;

  std::string root_;
  std::string prefix_;  // root_ without a trailing "/", "" for the system root
  std::map<std::string, Folder> folders_;
  std::map<dev_t, std::unique_ptr<DiskRoom>> rooms_;
  bool refused_room_ = false;
};

// What the files of one pair wait for, as the last work on the pair found it; kept in memory per
// pair (a start syncs every pair anyway). A cause not seen before is logged once; a cause that
// no longer comes back is forgotten. unknown counts files that wait for something no judge names
// (a failed write, a wrong fetched file): those are tried again at every refresh, as ever.
void RecordWaitCauses(int32_t local_id, int32_t remote_id, const std::vector<LandingCause>& causes,
                      int32_t unknown);
// Adds causes met by a received push to the pair's, without forgetting any.
void AddWaitCauses(int32_t local_id, int32_t remote_id, const std::vector<LandingCause>& causes,
                   int32_t unknown);
// Whether the pair's waiting files may land now: a cause no longer stands, some file waits for
// an unknown cause, or nothing was recorded for the pair.
bool WaitMayHaveEnded(int32_t local_id, int32_t remote_id);
// Forgets the pair's causes (its files landed; the pair or the core is gone). -1: every pair.
void ForgetWaitCauses(int32_t local_id, int32_t remote_id);

}  // namespace qv

#endif  // QV_CORE_SYNC_LANDING_H_
