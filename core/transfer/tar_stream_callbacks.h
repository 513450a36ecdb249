// Callback tables that bind a tar handle to a connection's streams. The opaque stream of a
// reading handle is a std::istream, of a writing handle a std::ostream; the server-side tables
// carry the connection's IAbortable as context and fail once it is aborted.
#ifndef QV_CORE_TRANSFER_TAR_STREAM_CALLBACKS_H_
#define QV_CORE_TRANSFER_TAR_STREAM_CALLBACKS_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "core/transfer/tar.h"

namespace qv {

class IAbortable;

int TarOpen(TAR* t, void* stream);
int TarClose(TAR* t);
// Exactly count bytes, or -1 when the stream failed or ended early.
ssize_t TarRead(TAR* t, void* buf, size_t count);
ssize_t TarWrite(TAR* t, const void* buf, size_t count);
// The same after asking the context's IsAborted; -1 once aborted.
ssize_t TarServerRead(TAR* t, void* buf, size_t count);
ssize_t TarServerWrite(TAR* t, const void* buf, size_t count);

// Tables for each side. The server tables are built per connection with its abortable.
TarCallbacks TarClientReadCallbacks();
TarCallbacks TarClientWriteCallbacks();
TarCallbacks TarServerReadCallbacks(IAbortable* abortable);
TarCallbacks TarServerWriteCallbacks(IAbortable* abortable);

// File data moves in pieces of this size through every send and receive loop of a transfer, each
// piece after the permission and cancellation checks. On a fast link bulk data moves one piece
// per system call (sendfile, splice), so that the piece's size, not the calls, sets the pace; on
// a slow one a piece takes several calls, and the progress of each call is reported as it
// returns, so that speeds and remaining bytes follow the link however long a piece takes. A
// cancelled task's socket is shut down as well, so a piece in flight does not delay the
// cancellation.
inline constexpr size_t kTransferChunk = 1048576;

// The largest file the size field can describe (8 GiB minus 1); larger files are skipped as
// unsupported rather than sent with a corrupt header.
inline constexpr int64_t kTarMaxFileSize = 8589934591LL;

// Builds and writes one entry's header as every sender does: mode bits, directory type and
// size 0 or the file's length, the path (a long-name record when needed). 0, or -1 when the
// size cannot be described (nothing written) or a write failed.
int TarWriteEntryHeader(TAR* t, const std::string& path, mode_t mode, bool directory, int64_t size);

// Closes a handle with tar_close_raw when it goes out of scope.
class TarCloseHelper {
 public:
  explicit TarCloseHelper(TAR* t) : t_(t) {}
  ~TarCloseHelper() {
    if (t_ != nullptr) tar_close_raw(t_);
  }
  TarCloseHelper(const TarCloseHelper&) = delete;
  TarCloseHelper& operator=(const TarCloseHelper&) = delete;

 private:
  TAR* t_;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TAR_STREAM_CALLBACKS_H_
