// Sends one entry of a tar stream: the file or folder is read beneath a RootedDir, its header and
// then its data are written chunk by chunk. The PUT client and the GET server both send through
// it, so that which entries may be read (links that stay inside the tree, nothing that leads out
// of it, a file swapped for a link after the scan) is decided here alone.
//
// Thread contract: one sender per stream, used by the thread that writes the stream.
#ifndef QV_CORE_TRANSFER_TAR_ENTRY_SENDER_H_
#define QV_CORE_TRANSFER_TAR_ENTRY_SENDER_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace qv {

class ITaskMonitor;
class fdbuf;
class RootedDir;
struct TAR;

class TarEntrySender {
 public:
  // What became of an entry. The failures after kSent leave errno as the failing call set it, so
  // that the caller can name it in its own log line.
  enum class Result {
    kSent,          // header and data are in the stream
    kGone,          // nothing to send: missing, leading out of the folder, neither file nor folder
    kUnreadable,    // a regular file that cannot be opened; nothing written
    kTooLarge,      // a file the size field cannot describe; nothing written
    kHeaderFailed,  // the header could not be written
    kRefused,       // refused (or cancelled) before a chunk; the stream ends here
    kReadFailed,    // the file could not be read to its examined length; the stream ends here
    kWriteFailed,   // the stream failed; it ends here
  };

  // t writes to out; entries are read beneath dir. All borrowed: they outlive the sender.
  TarEntrySender(TAR* t, std::ostream* out, RootedDir* dir);
  ~TarEntrySender();
  TarEntrySender(const TarEntrySender&) = delete;
  TarEntrySender& operator=(const TarEntrySender&) = delete;

  // Sends rel (beneath the folder, checked with IsAcceptablePeerPath) under tar_path. refused is
  // asked before each chunk of file data. The monitor hears OnFileTransfer once the header is
  // written, OnByteTransfered as the data moves (per system call for a large entry on a
  // connection, else per chunk) and OnFileTransfered at the end; the skips are the caller's to
  // count.
  Result Send(const std::string& rel, const std::string& tar_path, ITaskMonitor* monitor,
              const std::function<bool()>& refused);
  // The examined length of the last entry (0 for a folder, or when it could not be examined).
  int64_t size() const { return size_; }

 private:
  TAR* t_;
  std::ostream* out_;
  fdbuf* buf_;      // out_'s buffer when it is a connection's, else null
  bool in_kernel_;  // file data may go to the socket by sendfile
  RootedDir* dir_;
  std::unique_ptr<char[]> chunk_;
  int64_t size_ = 0;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TAR_ENTRY_SENDER_H_
