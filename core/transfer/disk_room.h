// The room left on the disk that receives transfers, and the one log line a full disk gets.
//
// A sync whose tree's disk is full is tried again every few seconds; each try would name the full
// disk once more. DiskFullLog names it when it starts on a file system and once when there is
// room again (found by a write, or by the look that asks whether what waits may land), and only
// counts the tries in between. A disk with bytes free and no inode left is full as well.
#ifndef QV_CORE_TRANSFER_DISK_ROOM_H_
#define QV_CORE_TRANSFER_DISK_ROOM_H_

#include <stdint.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "core/foundation/base/mutex.h"
#include "core/foundation/base/thread_annotations.h"

namespace qv {

// The free bytes and inodes of the file system that holds a folder, as one run of writes there
// measured them, taken file by file: a disk of many small files runs out of inodes with bytes to
// spare, and then takes no file either. Thread contract: one thread.
class DiskRoom {
 public:
  // Measures the file system of folder; known() is false when it cannot be asked.
  explicit DiskRoom(const std::string& folder);
  // The same for the file system of an open file.
  explicit DiskRoom(int fd);

  bool known() const { return known_; }
  dev_t dev() const { return dev_; }
  int64_t free_bytes() const { return free_; }
  // -1 for a file system that counts no inodes (it is never short of them).
  int64_t free_inodes() const { return inodes_; }
  // Whether a new file of bytes fits in what is left: its blocks and one inode. An unknown room
  // takes every file.
  bool Fits(int64_t bytes) const;
  // The same, and when it fits its blocks and its inode are taken from the room.
  bool Take(int64_t bytes);

 private:
  void Measure(int statvfs_rc, const struct statvfs& vfs);
  int64_t Blocks(int64_t bytes) const;

  bool known_ = false;
  dev_t dev_ = 0;
  int64_t free_ = 0;
  int64_t inodes_ = -1;
  int64_t block_ = 1;
};

// Process-wide: one episode of "no room" per file system. Thread contract: any thread; the
// episodes are under mutex_.
class DiskFullLog {
 public:
  // A write, or a file about to be fetched (what names it), found no room for bytes on the file
  // system dev: logged when this starts an episode, counted otherwise.
  static void Refused(dev_t dev, int64_t bytes, const std::string& what);
  // The file system dev has free_bytes and free_inodes free (-1: it counts no inodes): the
  // episode ends once the smallest file it refused fits, an inode with it.
  static void Room(dev_t dev, int64_t free_bytes, int64_t free_inodes = -1);
  // Whether dev is in an episode.
  static bool Full(dev_t dev);
  // Forgets every episode: for tests that mount file systems of their own, whose device numbers
  // the system may give again to the next one.
  static void Clear();

 private:
  struct Episode {
    int64_t smallest = 0;  // the fewest bytes refused
    int64_t tries = 0;     // refusals since the episode started
  };
  static Mutex mutex_;
  static std::map<dev_t, Episode> episodes_ GUARDED_BY(mutex_);
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_DISK_ROOM_H_
