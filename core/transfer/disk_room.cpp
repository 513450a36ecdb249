/*
 * Measures the free blocks and inodes of a file system, deducts files from that budget, and keeps
 * one log episode per full device. A DiskRoom is a snapshot: Take lowers its own numbers and does
 * not ask the system again. DiskFullLog shares its episodes across the process: Refused opens or
 * extends one, Room closes it.
 */
#include "core/transfer/disk_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "core/foundation/base/log.h"

namespace qv {

DiskRoom::DiskRoom(const std::string& folder) {
  struct stat st;
  struct statvfs vfs;
  if (stat(folder.c_str(), &st) != 0) return;
  dev_ = st.st_dev;
  // vfs is passed by reference and read inside Measure, after statvfs has filled it.
  Measure(statvfs(folder.c_str(), &vfs), vfs);
}

DiskRoom::DiskRoom(int fd) {
  struct stat st;
  struct statvfs vfs;
  if (fstat(fd, &st) != 0) return;
  dev_ = st.st_dev;
  Measure(fstatvfs(fd, &vfs), vfs);
}

void DiskRoom::Measure(int statvfs_rc, const struct statvfs& vfs) {
  // A zero block size would make Blocks divide by zero.
  if (statvfs_rc != 0 || vfs.f_frsize == 0) return;
  known_ = true;
  block_ = static_cast<int64_t>(vfs.f_frsize);
  // What an unprivileged writer may use: the blocks kept for the superuser stay free.
  free_ = static_cast<int64_t>(vfs.f_bavail) * block_;
  // A file system that counts no inodes says it has none in all (btrfs, a tmpfs without a bound).
  inodes_ = vfs.f_files == 0 ? -1 : static_cast<int64_t>(vfs.f_favail);
}

// Rounds up to whole blocks: with 4096-byte blocks, 1 takes 4096 and 4097 takes 8192. Negative
// sizes count as 0.
int64_t DiskRoom::Blocks(int64_t bytes) const {
  return (std::max<int64_t>(bytes, 0) + block_ - 1) / block_ * block_;
}

bool DiskRoom::Fits(int64_t bytes) const {
  return !known_ || (Blocks(bytes) <= free_ && inodes_ != 0);
}

bool DiskRoom::Take(int64_t bytes) {
  if (!known_) return true;
  if (!Fits(bytes)) return false;
  free_ -= Blocks(bytes);
  // -1 means uncounted and must stay so; 0 would mean full.
  if (inodes_ > 0) --inodes_;
  return true;
}

Mutex DiskFullLog::mutex_;
std::map<dev_t, DiskFullLog::Episode> DiskFullLog::episodes_;

void DiskFullLog::Refused(dev_t dev, int64_t bytes, const std::string& what) {
  MutexAuto lock(&mutex_);
  auto [it, started] = episodes_.try_emplace(dev);
  Episode& episode = it->second;
  if (started) {
    episode.smallest = bytes;
    QV_LOG_E("Disk has no space to write data.");
    QV_LOG_W("(%s) needs %lld bytes: it and what does not fit after it wait for room", what.c_str(),
             static_cast<long long>(bytes));
  } else {
    episode.smallest = std::min(episode.smallest, bytes);
  }
  ++episode.tries;
}

void DiskFullLog::Room(dev_t dev, int64_t free_bytes, int64_t free_inodes) {
  MutexAuto lock(&mutex_);
  auto it = episodes_.find(dev);
  // After refusals of 5000 and 300 bytes, 300 free bytes are enough to end the episode, unless no
  // inode is left.
  if (it == episodes_.end() || free_bytes < it->second.smallest || free_inodes == 0) return;
  QV_LOG_I("Disk has room again (%lld bytes free) after %lld refused writes",
           static_cast<long long>(free_bytes), static_cast<long long>(it->second.tries));
  episodes_.erase(it);
}

bool DiskFullLog::Full(dev_t dev) {
  MutexAuto lock(&mutex_);
  return episodes_.count(dev) != 0;
}

void DiskFullLog::Clear() {
  MutexAuto lock(&mutex_);
  episodes_.clear();
}

}  // namespace qv
