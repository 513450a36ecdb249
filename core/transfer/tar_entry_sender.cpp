#include "core/transfer/tar_entry_sender.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/base/unique_fd.h"
#include "core/foundation/os/rooted_dir.h"
#include "core/transfer/fdbuf.h"
#include "core/transfer/tar.h"
#include "core/transfer/tar_stream_callbacks.h"
#include "core/transfer/task_monitor.h"

namespace qv {

namespace {

// Reads exactly size bytes; false at a failure or an early end.
bool ReadFull(int fd, char* buf, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TarEntrySender::TarEntrySender(TAR* t, std::ostream* out, RootedDir* dir)
    : t_(t),
      out_(out),
      buf_(dynamic_cast<fdbuf*>(out->rdbuf())),
      in_kernel_(buf_ != nullptr && buf_->CanSendFiles()),
      dir_(dir),
      chunk_(new char[kTransferChunk]) {}

TarEntrySender::~TarEntrySender() = default;

TarEntrySender::Result TarEntrySender::Send(const std::string& rel, const std::string& tar_path,
                                            ITaskMonitor* monitor,
                                            const std::function<bool()>& refused) {
  size_ = 0;
  // One look per entry: a file is opened and its descriptor examined. Only a failed open looks
  // again, to tell an entry that is gone or leads out of the folder, or a folder that may not be
  // listed (sent as a folder), from a file that cannot be read.
  struct stat st;
  UniqueFd file(dir_->OpenForRead(rel, &st));
  bool directory = false;
  if (!file) {
    const int open_errno = errno;
    if (open_errno == EINVAL) {
      if (!S_ISDIR(st.st_mode)) return Result::kGone;
    } else if (dir_->Stat(rel, &st) != 0) {
      // Denied on the way there: something is there that may not be read.
      errno = open_errno;
      return open_errno == EACCES ? Result::kUnreadable : Result::kGone;
    } else if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      return Result::kGone;
    } else if (S_ISREG(st.st_mode)) {
      size_ = static_cast<int64_t>(st.st_size);
      errno = open_errno;
      return Result::kUnreadable;
    }
    directory = true;
  }
  size_ = directory ? 0 : static_cast<int64_t>(st.st_size);
  if (!directory && size_ > kTarMaxFileSize) return Result::kTooLarge;
  if (TarWriteEntryHeader(t_, tar_path, st.st_mode, directory, size_) != 0) {
    return Result::kHeaderFailed;
  }
  monitor->OnFileTransfer(tar_path);
  // Bulk data goes from the file to the socket inside the kernel, where it can; at this size the
  // stream would have sent it unbuffered anyway, so no small entry costs an extra call.
  const bool bulk = buf_ != nullptr && size_ >= fdbuf::kBufferSize / 2;
  const bool in_kernel = in_kernel_ && bulk;
  // Bulk data is counted as each call moves it, so that a slow link shows its progress while a
  // piece is still under way.
  const fdbuf::Progress report = [monitor](size_t moved) {
    monitor->OnByteTransfered(static_cast<int64_t>(moved));
  };
  int64_t remaining = size_;
  while (remaining > 0) {
    if (refused()) return Result::kRefused;
    size_t n = remaining < static_cast<int64_t>(kTransferChunk) ? static_cast<size_t>(remaining)
                                                                : kTransferChunk;
    if (in_kernel) {
      bool socket_failed = false;
      if (buf_->SendFile(file.get(), n, &socket_failed, report) != n) {
        return socket_failed ? Result::kWriteFailed : Result::kReadFailed;
      }
    } else {
      if (!ReadFull(file.get(), chunk_.get(), n)) return Result::kReadFailed;
      if (bulk) {
        if (buf_->SendData(chunk_.get(), n, report) != n) return Result::kWriteFailed;
      } else {
        out_->write(chunk_.get(), static_cast<std::streamsize>(n));
        if (!*out_) return Result::kWriteFailed;
        report(n);
      }
    }
    remaining -= static_cast<int64_t>(n);
  }
  monitor->OnFileTransfered(1);
  return Result::kSent;
}

}  // namespace qv
