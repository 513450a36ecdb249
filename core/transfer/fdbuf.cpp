#include "core/transfer/fdbuf.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <typeinfo>

#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/transfer/transfer_client_socket.h"

namespace qv {

namespace {

// Sets the socket's receive time-out; at least 1 ms, since 0 would mean none.
void SetReceiveTimeout(OsTcpSocket* socket, int64_t ms) {
  if (ms < 1) ms = 1;
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  socket->SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

bool TimedOut(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Bounds of a call that sends bulk data: a page at the least, the largest piece at the most.
constexpr size_t kMinSendStep = 4096;
constexpr size_t kMaxSendStep = fdbuf::kPipeSize;
// How much a call asks for, and how much the socket may hold unsent, in time at the link's
// rate: several calls, and reports of progress, a second.
constexpr double kStepSeconds = 0.1;
constexpr double kUnsentSeconds = 0.2;
// Before the first measurement, and never less.
constexpr int kMinUnsent = 16384;
// Above this the system's own limit stands: the rate is no slow link's.
constexpr double kMaxUnsent = 4.0 * 1048576;
// The rate is measured over this long, or this much acknowledged, whichever comes first: long
// enough that the bursts of acknowledgements a slow link brings even out, and a fast link is
// known after a few milliseconds.
constexpr std::chrono::milliseconds kRateWindow(250);
constexpr uint64_t kRateWindowBytes = 4 * 1048576;

}  // namespace

fdbuf::fdbuf(OsTcpSocket* socket)
    : out_(new char[kBufferSize]),
      in_(new char[kPutback + kBufferSize]),
      socket_(socket),
      idle_ms_(kTransferIdleTimeoutMs) {
  ResetAreas();
  SetIdleTimeout(idle_ms_);
}

fdbuf::~fdbuf() { sync(); }

void fdbuf::ResetAreas() {
  // The put area ends one byte early so that overflow can store its byte as the last one.
  setp(out_.get(), out_.get() + kBufferSize - 1);
  setg(in_.get() + kPutback, in_.get() + kPutback, in_.get() + kPutback);
}

void fdbuf::KeepPutback(const char* s, size_t got) {
  const size_t putback = std::min<size_t>(got, kPutback);
  char* in = in_.get();
  memcpy(in + kPutback - putback, s + got - putback, putback);
  setg(in + kPutback - putback, in + kPutback, in + kPutback);
}

bool fdbuf::Flush() {
  while (pptr() > pbase()) {
    const ptrdiff_t before = pptr() - pbase();
    if (sync() != 0 || pptr() - pbase() == before) return false;
  }
  return true;
}

void fdbuf::PaceSends() {
  int queued = 0;
  if (socket_ == nullptr || ioctl(socket_->fd(), SIOCOUTQ, &queued) != 0 || queued < 0) {
    // Nothing to measure by (not a kernel socket): whole pieces, no limit.
    send_step_ = kMaxSendStep;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const uint64_t acked =
      bytes_sent_ - std::min<uint64_t>(bytes_sent_, static_cast<uint64_t>(queued));
  if (unsent_limit_ < 0 || window_stale_) {
    // A window that spanned a pause between bulk sends would measure the pause.
    window_start_ = now;
    window_acked_ = acked;
    window_stale_ = false;
    if (unsent_limit_ < 0) SetUnsentLimit(kMinUnsent);
    return;
  }
  // The queue's count includes more than the bytes handed over on some sockets (a TLS session's
  // records, a local socket's buffers), so what it leaves as acknowledged may even fall.
  if (acked < window_acked_) window_acked_ = acked;
  const uint64_t moved = acked - window_acked_;
  const auto elapsed = now - window_start_;
  if (elapsed < kRateWindow && moved < kRateWindowBytes) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0) return;
  const double rate = static_cast<double>(moved) / seconds;
  window_start_ = now;
  window_acked_ = acked;
  // A window that ended by its bytes is fast enough to be believed at once; a slow link's rate
  // is smoothed over a few windows.
  const bool by_bytes = moved >= kRateWindowBytes;
  ack_rate_ = by_bytes || ack_rate_ == 0 ? rate : (ack_rate_ + rate) / 2;
  const double step = std::min(ack_rate_ * kStepSeconds, static_cast<double>(kMaxSendStep));
  send_step_ =
      std::clamp(static_cast<size_t>(step) & ~(kMinSendStep - 1), kMinSendStep, kMaxSendStep);
  const double unsent = ack_rate_ * kUnsentSeconds;
  SetUnsentLimit(unsent >= kMaxUnsent ? 0 : std::max(kMinUnsent, static_cast<int>(unsent)));
}

void fdbuf::BeginBulkSend() {
  window_stale_ = std::chrono::steady_clock::now() - bulk_end_ > kRateWindow;
}

void fdbuf::EndBulkSend() { bulk_end_ = std::chrono::steady_clock::now(); }

void fdbuf::SetUnsentLimit(int limit) {
  if (limit == unsent_limit_) return;
  unsent_limit_ = limit;
  (void)socket_->SetSockOpt(IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof(limit));
}

void fdbuf::open(OsTcpSocket* socket) {
  if (socket_ != nullptr) {
    sync();
    socket_->Shutdown("rw");
  }
  socket_ = socket;
  ResetAreas();
  send_step_ = kBufferSize;
  unsent_limit_ = -1;
  bytes_sent_ = 0;
  ack_rate_ = 0;
  input_errno_ = 0;
  output_errno_ = 0;
  deadline_passed_ = false;
  has_deadline_ = false;
  SetIdleTimeout(idle_ms_);
}

void fdbuf::SetIdleTimeout(int idle_timeout_ms) {
  idle_ms_ = idle_timeout_ms;
  sliced_ = false;
  if (!CanSendFiles()) return;
  // A quarter of the limit, at most a second: the limit is overrun by a few slices at most.
  const int slice_ms = std::clamp(idle_ms_ / 4, 1, 1000);
  timeval tv{static_cast<time_t>(slice_ms / 1000),
             static_cast<suseconds_t>((slice_ms % 1000) * 1000)};
  sliced_ = socket_->SetSockOpt(SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

bool fdbuf::KeepWaiting(std::chrono::steady_clock::time_point since) const {
  return sliced_ && TimedOut(errno) &&
         std::chrono::steady_clock::now() - since < std::chrono::milliseconds(idle_ms_);
}

void fdbuf::FailInput() {
  input_errno_ = TimedOut(errno) ? ETIMEDOUT : (errno != 0 ? errno : EIO);
  errno = input_errno_;
}

void fdbuf::FailOutput() {
  output_errno_ = TimedOut(errno) ? ETIMEDOUT : (errno != 0 ? errno : EIO);
  errno = output_errno_;
}

ssize_t fdbuf::SendSome(const char* s, size_t n) {
  if (output_errno_ != 0) {
    errno = output_errno_;
    return -1;
  }
  // The limit runs from here: the caller returns to send more only after some bytes moved.
  const auto since = std::chrono::steady_clock::now();
  for (;;) {
    ssize_t sent = socket_->Send(s, n, 0);
    if (sent > 0) {
      bytes_sent_ += static_cast<uint64_t>(sent);
      return sent;
    }
    if (sent < 0 && (errno == EINTR || KeepWaiting(since))) continue;
    if (sent == 0) errno = EPIPE;
    FailOutput();
    return -1;
  }
}

void fdbuf::SetReceiveDeadline(std::chrono::steady_clock::time_point deadline) {
  has_deadline_ = true;
  deadline_ = deadline;
}

void fdbuf::ClearReceiveDeadline(int idle_timeout_ms) {
  has_deadline_ = false;
  if (socket_ != nullptr) SetReceiveTimeout(socket_, idle_timeout_ms);
}

fdbuf::int_type fdbuf::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  if (sync() != 0) return traits_type::eof();
  return traits_type::eq_int_type(c, traits_type::eof()) ? traits_type::not_eof(c) : c;
}

int fdbuf::sync() {
  ptrdiff_t pending = pptr() - pbase();
  if (pending > 0) {
    if (socket_ == nullptr) return -1;
    ssize_t n = SendSome(pbase(), static_cast<size_t>(pending));
    if (n < 0) return -1;
    if (n > 0) {
      ptrdiff_t left = pending - n;
      memmove(out_.get(), out_.get() + n, static_cast<size_t>(left));
      setp(out_.get(), out_.get() + kBufferSize - 1);
      pbump(static_cast<int>(left));
      pending = left;
    }
  }
  return pending >= kBufferSize - 1 ? -1 : 0;
}

std::streamsize fdbuf::xsputn(const char* s, std::streamsize n) {
  if (n < kBufferSize / 2 || socket_ == nullptr) return std::streambuf::xsputn(s, n);
  // What the buffer holds goes first.
  if (!Flush()) return 0;
  std::streamsize done = 0;
  while (done < n) {
    ssize_t sent = SendSome(s + done, static_cast<size_t>(n - done));
    if (sent <= 0) break;
    done += sent;
  }
  return done;
}

std::streamsize fdbuf::xsgetn(char* s, std::streamsize n) {
  // Requests of a head keep the deadline's checks in underflow.
  if (n < kBufferSize / 2 || socket_ == nullptr || has_deadline_) {
    return std::streambuf::xsgetn(s, n);
  }
  std::streamsize done = std::min<std::streamsize>(egptr() - gptr(), n);
  memcpy(s, gptr(), static_cast<size_t>(done));
  gbump(static_cast<int>(done));
  // The buffer held it all: what is left in it stays for the next reader.
  if (done == n) return done;
  const std::streamsize buffered = done;
  while (done < n && input_errno_ == 0) {
    ssize_t got = socket_->Recv(s + done, static_cast<size_t>(n - done), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) FailInput();
    if (got <= 0) break;
    done += got;
  }
  if (done < n && input_errno_ != 0) errno = input_errno_;
  if (done > buffered) KeepPutback(s, static_cast<size_t>(done));
  return done;
}

size_t fdbuf::ReceiveSome(char* s, size_t n) {
  if (n == 0) return 0;
  if (gptr() == egptr()) {
    // Large reads go straight into the caller's memory; requests of a head keep the deadline's
    // checks in underflow.
    if (n >= static_cast<size_t>(kBufferSize / 2) && socket_ != nullptr && !has_deadline_) {
      if (input_errno_ != 0) {
        errno = input_errno_;
        return 0;
      }
      for (;;) {
        ssize_t got = socket_->Recv(s, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) FailInput();
        if (got <= 0) return 0;
        KeepPutback(s, static_cast<size_t>(got));
        return static_cast<size_t>(got);
      }
    }
    if (traits_type::eq_int_type(underflow(), traits_type::eof())) return 0;
  }
  const size_t taken = std::min<size_t>(static_cast<size_t>(egptr() - gptr()), n);
  memcpy(s, gptr(), taken);
  gbump(static_cast<int>(taken));
  return taken;
}

bool fdbuf::CanSendFiles() const {
  return socket_ != nullptr && typeid(*socket_) == typeid(OsTcpSocket);
}

size_t fdbuf::SendFile(int fd, size_t n, bool* socket_failed, const Progress& progress) {
  *socket_failed = false;
  if (output_errno_ != 0) {
    *socket_failed = true;
    errno = output_errno_;
    return 0;
  }
  if (!Flush()) {
    *socket_failed = true;
    return 0;
  }
  // A socket closed by the peer would raise SIGPIPE here, which Send avoids by its flag:
  // the signal is held for the call and a SIGPIPE it raised taken back.
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigemptyset(&pending);
  const bool already_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  BeginBulkSend();
  size_t done = 0;
  auto since = std::chrono::steady_clock::now();
  while (done < n) {
    ssize_t sent = sendfile(socket_->fd(), fd, nullptr, NextSendStep(n - done));
    if (sent < 0 && (errno == EINTR || KeepWaiting(since))) continue;
    if (sent == 0) break;  // the file ended early
    if (sent < 0) {
      // The call does not say which side failed; these are the socket's own failures.
      int saved = errno;
      *socket_failed = saved == EPIPE || saved == ECONNRESET || saved == ENOTCONN ||
                       saved == EAGAIN || saved == EWOULDBLOCK || saved == ETIMEDOUT;
      if (*socket_failed) {
        FailOutput();
        saved = errno;
      }
      if (saved == EPIPE && !already_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
      }
      errno = saved;
      break;
    }
    done += static_cast<size_t>(sent);
    bytes_sent_ += static_cast<uint64_t>(sent);
    since = std::chrono::steady_clock::now();
    PaceSends();
    if (progress) progress(static_cast<size_t>(sent));
  }
  EndBulkSend();
  const int saved = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return done;
}

size_t fdbuf::SendData(const char* s, size_t n, const Progress& progress) {
  if (socket_ == nullptr) {
    errno = ENOTCONN;
    return 0;
  }
  if (!Flush()) return 0;
  BeginBulkSend();
  size_t done = 0;
  while (done < n) {
    const ssize_t sent = SendSome(s + done, NextSendStep(n - done));
    if (sent <= 0) break;
    done += static_cast<size_t>(sent);
    PaceSends();
    if (progress) progress(static_cast<size_t>(sent));
  }
  const int saved = errno;
  EndBulkSend();
  errno = saved;
  return done;
}

bool fdbuf::CanReceiveFiles() {
  if (!CanSendFiles() || has_deadline_) return false;
  if (!pipe_read_) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe_read_.reset(fds[0]);
    pipe_write_.reset(fds[1]);
    // Room for a whole chunk, so that one call moves it; a smaller pipe only costs more calls.
    (void)fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  }
  return true;
}

size_t fdbuf::ReceiveToFile(int fd, size_t n, int* write_errno, const Progress& progress) {
  *write_errno = 0;
  size_t done = std::min<size_t>(static_cast<size_t>(egptr() - gptr()), n);
  if (done > 0) {
    const bool written = OsWriteAll(fd, gptr(), done);
    gbump(static_cast<int>(done));
    if (progress) progress(done);
    if (!written) {
      *write_errno = errno;
      return done;
    }
  }
  if (done == n) return done;
  if (input_errno_ != 0) {
    errno = input_errno_;
    return done;
  }
  while (done < n) {
    ssize_t got =
        splice(socket_->fd(), nullptr, pipe_write_.get(), nullptr, n - done, SPLICE_F_MOVE);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) FailInput();
    if (got <= 0) break;  // the input failed or ended
    done += static_cast<size_t>(got);
    if (progress) progress(static_cast<size_t>(got));
    size_t in_pipe = static_cast<size_t>(got);
    while (in_pipe > 0) {
      ssize_t put = splice(pipe_read_.get(), nullptr, fd, nullptr, in_pipe, SPLICE_F_MOVE);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        *write_errno = put == 0 ? EIO : errno;
        // What the pipe still holds was taken from the input: it is dropped.
        char drop[4096];
        while (in_pipe > 0) {
          ssize_t r = read(pipe_read_.get(), drop, std::min(in_pipe, sizeof(drop)));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) break;
          in_pipe -= static_cast<size_t>(r);
        }
        errno = *write_errno;
        return done;
      }
      in_pipe -= static_cast<size_t>(put);
    }
  }
  return done;
}

fdbuf::int_type fdbuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (socket_ == nullptr) return traits_type::eof();
  if (input_errno_ != 0) {
    errno = input_errno_;
    return traits_type::eof();
  }
  ptrdiff_t putback = std::min<ptrdiff_t>(gptr() - eback(), kPutback);
  char* in = in_.get();
  memmove(in + kPutback - putback, gptr() - putback, static_cast<size_t>(putback));
  if (has_deadline_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      deadline_passed_ = true;
      errno = ETIMEDOUT;
      return traits_type::eof();
    }
    SetReceiveTimeout(socket_, left.count());
  }
  ssize_t n = socket_->Recv(in + kPutback, kBufferSize, 0);
  if (n < 0 && has_deadline_ && TimedOut(errno)) deadline_passed_ = true;
  if (n < 0 && errno != EINTR) FailInput();
  if (n <= 0) return traits_type::eof();
  setg(in + kPutback - putback, in + kPutback, in + kPutback + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace qv
