// Receives the entries of a tar stream one by one: reads each header, creates the entry's file or
// folder beneath a RootedDir, and moves its data chunk by chunk from the stream into the file.
// The PUT server and the GET client both receive through it, so that where a received entry may
// be written (nothing outside the folder, no final link followed) is decided here alone; which
// entries they accept, and the words of their log lines, stay theirs.
//
// Thread contract: one receiver per stream, used by the thread that reads the stream.
#ifndef QV_CORE_TRANSFER_TAR_ENTRY_RECEIVER_H_
#define QV_CORE_TRANSFER_TAR_ENTRY_RECEIVER_H_

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "core/foundation/base/unique_fd.h"
#include "core/transfer/fdbuf.h"

namespace qv {

class ITaskMonitor;
class RootedDir;
class Sha1Stream;
struct TAR;

class TarEntryReceiver {
 public:
  // What became of an entry's data.
  enum class Data {
    kDone,        // every byte read (written unless write_failed())
    kRefused,     // refused (or cancelled) before a chunk; the stream ends here
    kReadFailed,  // the stream failed or ended inside the data (its failure state cleared)
  };

  // t reads from in; both borrowed, they outlive the receiver.
  TarEntryReceiver(TAR* t, std::istream* in);
  ~TarEntryReceiver();
  TarEntryReceiver(const TarEntryReceiver&) = delete;
  TarEntryReceiver& operator=(const TarEntryReceiver&) = delete;

  // Reads the next entry's header; false at the end of the stream or a header that cannot be
  // read. Closes the previous entry's target.
  bool Next();
  // The entry path as in the stream, and the path it is stored under (a folder's name without
  // its trailing slashes).
  const std::string& path() const { return path_; }
  const std::string& rel() const { return rel_; }
  bool directory() const { return directory_; }
  // A regular file entry (anything neither this nor a folder is unsupported).
  bool regular() const;
  int64_t size() const;
  // The permission bits of the header.
  mode_t mode() const;

  // Creates the folder of a directory entry at rel beneath dir, as RootedDir::MakeDirectory.
  int MakeDirectory(RootedDir* dir, const std::string& rel);
  // Creates or truncates the current file entry's target at rel beneath dir; false (errno) when
  // it cannot, *parent_failed (when given) telling whether its folder could not be made. A mode
  // of 0 or more makes a new target with those permission bits (before the umask), and
  // mode_exact() then tells whether they stand as given.
  bool OpenTarget(RootedDir* dir, const std::string& rel, bool* parent_failed = nullptr,
                  int mode = -1);
  bool mode_exact() const { return mode_exact_; }
  // The open target, or -1; it stays open until the next entry or CloseTarget.
  int target_fd() const { return target_.get(); }
  void CloseTarget() { target_.reset(); }

  // Reads the current file entry's data chunk by chunk, refused asked before each. The monitor
  // counts the data as each receive brings it; each chunk is written to the open target until a
  // write fails (logged, then write_failed(); the data is still read); sha1, when given, is fed
  // what was written while every write succeeded. A write that finds the disk full also sets
  // disk_full() and gives back the room the entry took, so that the entries after it, which may
  // fit, are still written: one file too large for the disk holds back no other.
  Data ReceiveData(ITaskMonitor* monitor, const std::function<bool()>& refused, Sha1Stream* sha1);
  bool write_failed() const { return write_failed_; }
  bool disk_full() const { return disk_full_; }
  // Reads and drops the current file entry's data; false when the stream failed.
  bool Discard();

 private:
  // Reads n bytes of input into the chunk, reporting what each receive brings; false (failure
  // state cleared, errno kept) when the input failed or ended.
  bool ReadExactly(size_t n, const fdbuf::Progress& report);

  TAR* t_;
  std::istream* in_;
  fdbuf* buf_;  // in_'s buffer when it is a connection's, else null
  std::unique_ptr<char[]> chunk_;
  std::string path_;
  std::string rel_;
  bool directory_ = false;
  UniqueFd target_;
  bool mode_exact_ = false;
  bool write_failed_ = false;
  bool disk_full_ = false;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TAR_ENTRY_RECEIVER_H_
