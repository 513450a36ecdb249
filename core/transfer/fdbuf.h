// The buffer of one transfer connection, shared by its input and output stream.
//
// Everything read from a connection goes through the one input stream over this buffer (the
// head's lines, the status line, the file list, the tar stream), so bytes that line reading
// pulled in ahead stay available to the tar reader.
//
// A connection whose peer moves no byte for the idle limit ends, in both directions and on every
// path (buffered, sendfile, splice): the limit runs from the last byte moved, not from the start
// of each system call, and once a receive or a send has failed every later one fails at once, so
// that nothing waits out the limit a second time.
//
// Thread contract: one buffer belongs to one connection thread.
#ifndef QV_CORE_TRANSFER_FDBUF_H_
#define QV_CORE_TRANSFER_FDBUF_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <streambuf>

#include "core/foundation/base/unique_fd.h"

namespace qv {

class OsTcpSocket;

class fdbuf : public std::streambuf {
 public:
  // Large enough that a bulk transfer makes one send or receive per 64 KiB, not per page.
  static constexpr int kBufferSize = 65536;
  static constexpr int kPutback = 12;
  // The pipe of ReceiveToFile: room for the largest piece a transfer moves at once.
  static constexpr int kPipeSize = 1048576;

  // Told how many bytes of bulk data a system call moved, after each call that moved some, so
  // that progress is seen as it happens and not only once a whole piece is through.
  using Progress = std::function<void(size_t moved)>;

  // The socket is borrowed: the buffer never closes it. The idle limit starts at the transfer
  // default; the buffer sets the socket's send time-out (see SetIdleTimeout).
  explicit fdbuf(OsTcpSocket* socket = nullptr);
  // Sends pending output once and leaves the socket open.
  ~fdbuf() override;
  fdbuf(const fdbuf&) = delete;
  fdbuf& operator=(const fdbuf&) = delete;

  // Binds another socket; a socket bound before gets its pending output sent once and is shut
  // down for reading and writing. Both areas start empty, and neither direction has failed.
  void open(OsTcpSocket* socket);

  // How long a send may go on without moving a byte before the connection's output fails
  // (errno ETIMEDOUT). On a plain kernel socket the socket's send time-out becomes a slice of it,
  // so that the limit is counted here across calls: a sendfile or a send that moves a few bytes
  // now and then restarts the kernel's own time-out each time. Receives wait for their first byte
  // as long as the socket's receive time-out says (ClearReceiveDeadline).
  void SetIdleTimeout(int idle_timeout_ms);

  // From now on every receive waits at most until the deadline, and input ends (errno
  // ETIMEDOUT) once it has passed: a whole request head must arrive before it, however slowly
  // its bytes trickle in.
  void SetReceiveDeadline(std::chrono::steady_clock::time_point deadline);
  // Ends the deadline; each receive then waits at most idle_timeout_ms for its first byte (the
  // socket's receive time-out).
  void ClearReceiveDeadline(int idle_timeout_ms);
  // True once input ended because the deadline passed.
  bool deadline_passed() const { return deadline_passed_; }
  // True once a receive failed (its time-out included) or a send failed: every later one in that
  // direction fails at once with the same errno.
  bool input_failed() const { return input_errno_ != 0; }
  bool output_failed() const { return output_errno_ != 0; }

  // Whether SendFile can move file data to the socket inside the kernel: only a plain kernel
  // socket can, a TLS session (or any stand-in) must see every byte through Send.
  bool CanSendFiles() const;
  // Sends pending output, then n bytes of the file fd from its current offset straight to the
  // socket (sendfile), without copying them through this process. The count sent: short when the
  // file ended early (errno untouched) or a call failed (errno; *socket_failed tells whether the
  // socket was the one that failed).
  size_t SendFile(int fd, size_t n, bool* socket_failed, const Progress& progress);
  // Sends pending output, then the n bytes at s unbuffered, as SendFile does for a file: for a
  // connection whose file data cannot go through the kernel. The count sent, short when the
  // output failed (errno).
  size_t SendData(const char* s, size_t n, const Progress& progress);

  // Whether ReceiveToFile can be used: a plain kernel socket (as for CanSendFiles), no receive
  // deadline, and a pipe (made at the first call).
  bool CanReceiveFiles();
  // Moves the next n bytes of input into the file fd at its offset: what the buffer holds is
  // written from there, the rest goes from the socket to the file inside the kernel (splice
  // through the pipe) without copying it through this process. The count taken from the input:
  // short when the input failed or ended (errno), or when a write failed (*write_errno set, the
  // bytes taken but not written dropped), so that the caller can go on reading what it has not
  // taken. Progress hears what each call took from the input.
  size_t ReceiveToFile(int fd, size_t n, int* write_errno, const Progress& progress);
  // Up to n bytes of input into s: what the buffer holds, else what one receive brings (large
  // reads straight into s). 0 when the input failed or ended (errno).
  size_t ReceiveSome(char* s, size_t n);

 protected:
  int_type overflow(int_type c) override;
  int sync() override;
  int_type underflow() override;
  // Bulk data (half a buffer or more) moves between the socket and the caller's memory directly,
  // not copied through the buffer; the order of the bytes stays as it was.
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;

 private:
  void ResetAreas();
  // After a read straight into the caller's memory: the buffer is empty, and the last bytes read
  // stay available for putback, as after a read through the buffer.
  void KeepPutback(const char* s, size_t got);
  // Sends pending output; false when it cannot all be sent.
  bool Flush();
  // The size of the next call that sends bulk data (see send_step_), and the pacing of such
  // calls by the rate at which the peer acknowledges what was sent.
  size_t NextSendStep(size_t left) const { return left < send_step_ ? left : send_step_; }
  void PaceSends();
  void SetUnsentLimit(int limit);
  // Around each run of bulk sends, so that a pause between two is not measured as a slow link.
  void BeginBulkSend();
  void EndBulkSend();
  // One send of up to n bytes that moves at least one: the count, or -1 (errno) once the output
  // failed or the idle limit passed without a byte moving.
  ssize_t SendSome(const char* s, size_t n);
  // After a failed call: whether a plain socket's send slice ran out while the idle limit, counted
  // from since, has not (the call is then repeated).
  bool KeepWaiting(std::chrono::steady_clock::time_point since) const;
  // Keeps errno as this direction's failure; a time-out becomes ETIMEDOUT.
  void FailInput();
  void FailOutput();

  std::unique_ptr<char[]> out_;
  std::unique_ptr<char[]> in_;  // kPutback bytes of putback, then kBufferSize
  OsTcpSocket* socket_;
  UniqueFd pipe_read_, pipe_write_;  // for ReceiveToFile, made by CanReceiveFiles
  int idle_ms_;
  // Bulk sends on a slow link: the kernel would take a whole socket buffer (megabytes, seconds
  // of data there) at once, and progress counted as the calls return would run that far ahead of
  // what the link carries, then stand still. So, measured by what the peer acknowledges, each
  // call asks for what the link moves in a fraction of a second and the socket holds only a
  // little more unsent (TCP_NOTSENT_LOWAT); on a fast link neither limit applies. It carries
  // over from entry to entry.
  size_t send_step_ = kBufferSize;
  int unsent_limit_ = -1;    // the socket's limit; 0 the system's default, -1 none set yet
  uint64_t bytes_sent_ = 0;  // every byte this buffer handed to the socket since it was bound
  uint64_t window_acked_ = 0;
  std::chrono::steady_clock::time_point window_start_;
  std::chrono::steady_clock::time_point bulk_end_;  // of the last run of bulk sends
  bool window_stale_ = false;
  double ack_rate_ = 0;  // bytes per second
  bool sliced_ = false;  // the socket's send time-out is a slice of the idle limit
  int input_errno_ = 0;
  int output_errno_ = 0;
  bool has_deadline_ = false;
  bool deadline_passed_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_FDBUF_H_
