#include "core/transfer/tar_entry_receiver.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/foundation/os/sha1.h"
#include "core/transfer/disk_room.h"
#include "core/transfer/fdbuf.h"
#include "core/transfer/tar.h"
#include "core/transfer/tar_stream_callbacks.h"
#include "core/transfer/task_monitor.h"

namespace qv {

namespace {

size_t ChunkOf(int64_t remaining) {
  return remaining < static_cast<int64_t>(kTransferChunk) ? static_cast<size_t>(remaining)
                                                          : kTransferChunk;
}

}  // namespace

TarEntryReceiver::TarEntryReceiver(TAR* t, std::istream* in)
    : t_(t), in_(in), buf_(dynamic_cast<fdbuf*>(in->rdbuf())), chunk_(new char[kTransferChunk]) {}

TarEntryReceiver::~TarEntryReceiver() = default;

bool TarEntryReceiver::Next() {
  target_.reset();
  mode_exact_ = false;
  write_failed_ = false;
  disk_full_ = false;
  if (th_read(t_) != 0) return false;
  path_ = th_get_pathname(t_);
  directory_ = th_is_directory(t_);
  rel_ = path_;
  if (directory_) {
    while (rel_.size() > 1 && rel_.back() == '/') rel_.pop_back();
  }
  return true;
}

bool TarEntryReceiver::regular() const { return th_is_regular(t_); }

int64_t TarEntryReceiver::size() const { return th_get_size(t_); }

mode_t TarEntryReceiver::mode() const { return th_get_mode(t_) & 0777; }

int TarEntryReceiver::MakeDirectory(RootedDir* dir, const std::string& rel) {
  return dir->MakeDirectory(rel, mode());
}

bool TarEntryReceiver::OpenTarget(RootedDir* dir, const std::string& rel, bool* parent_failed,
                                  int mode) {
  mode_exact_ = false;
  if (mode < 0) {
    target_.reset(dir->CreateFile(rel, parent_failed));
  } else {
    target_.reset(dir->CreateFile(rel, parent_failed, static_cast<mode_t>(mode), &mode_exact_));
  }
  return static_cast<bool>(target_);
}

TarEntryReceiver::Data TarEntryReceiver::ReceiveData(ITaskMonitor* monitor,
                                                     const std::function<bool()>& refused,
                                                     Sha1Stream* sha1) {
  // Bulk data that is not hashed goes from the socket to the file inside the kernel, where it
  // can; small entries stay on the buffered path, which serves many of them per receive.
  const bool in_kernel = sha1 == nullptr && target_ && buf_ != nullptr &&
                         size() >= fdbuf::kBufferSize / 2 && buf_->CanReceiveFiles();
  // Counted as each receive brings it, so that a slow link shows its progress while a chunk is
  // still arriving.
  const fdbuf::Progress report = [monitor](size_t moved) {
    monitor->OnByteTransfered(static_cast<int64_t>(moved));
  };
  int64_t remaining = size();
  while (remaining > 0) {
    if (refused()) return Data::kRefused;
    const size_t n = ChunkOf(remaining);
    int write_errno = 0;
    if (in_kernel && !write_failed_) {
      const size_t taken = buf_->ReceiveToFile(target_.get(), n, &write_errno, report);
      if (write_errno == 0 && taken != n) return Data::kReadFailed;
      // After a failed write the rest of the chunk is read and dropped, as on the buffered path.
      if (taken < n && !ReadExactly(n - taken, report)) return Data::kReadFailed;
    } else {
      if (!ReadExactly(n, report)) return Data::kReadFailed;
      if (target_ && !write_failed_ && !OsWriteAll(target_.get(), chunk_.get(), n)) {
        write_errno = errno;
      }
    }
    remaining -= static_cast<int64_t>(n);
    if (write_errno == ENOSPC) {
      // Named once while the disk stays full: the sync that meets it is tried again and again.
      struct stat st;
      DiskFullLog::Refused(fstat(target_.get(), &st) == 0 ? st.st_dev : 0, size(), rel_);
      // The part written goes, so that what comes after it finds the room it left.
      (void)ftruncate(target_.get(), 0);
      disk_full_ = true;
      write_failed_ = true;
    } else if (write_errno != 0) {
      QV_LOG_E("Transfer Worker fwrite fail.");
      write_failed_ = true;
    }
    // Hashed on the way to the disk, so that no one reads the file back for its check.
    if (sha1 != nullptr && target_ && !write_failed_) sha1->Update(chunk_.get(), n);
  }
  if (target_ && !write_failed_) {
    struct stat st;
    if (fstat(target_.get(), &st) == 0 && DiskFullLog::Full(st.st_dev)) {
      DiskRoom room(target_.get());
      if (room.known()) DiskFullLog::Room(room.dev(), room.free_bytes());
    }
  }
  return Data::kDone;
}

bool TarEntryReceiver::ReadExactly(size_t n, const fdbuf::Progress& report) {
  if (buf_ == nullptr) {
    in_->read(chunk_.get(), static_cast<std::streamsize>(n));
    if (*in_ && static_cast<size_t>(in_->gcount()) == n) {
      report(n);
      return true;
    }
    const int saved = errno;
    in_->clear();
    errno = saved;
    return false;
  }
  for (size_t done = 0; done < n;) {
    const size_t got = buf_->ReceiveSome(chunk_.get() + done, n - done);
    if (got == 0) return false;
    done += got;
    report(got);
  }
  return true;
}

bool TarEntryReceiver::Discard() {
  int64_t remaining = size();
  while (remaining > 0) {
    const size_t n = ChunkOf(remaining);
    in_->read(chunk_.get(), static_cast<std::streamsize>(n));
    if (!*in_ || static_cast<size_t>(in_->gcount()) != n) return false;
    remaining -= static_cast<int64_t>(n);
  }
  return true;
}

}  // namespace qv
