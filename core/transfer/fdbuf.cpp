#include "core/transfer/fdbuf.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include "core/foundation/os/os_tcp_socket.h"

namespace qv {

namespace {

// Sets the socket's receive time-out; at least 1 ms, since 0 would mean none.
void SetReceiveTimeout(OsTcpSocket* socket, int64_t ms) {
  if (ms < 1) ms = 1;
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  socket->SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

}  // namespace

fdbuf::fdbuf(OsTcpSocket* socket)
    : out_(new char[kBufferSize]), in_(new char[kPutback + kBufferSize]), socket_(socket) {
  ResetAreas();
}

fdbuf::~fdbuf() { sync(); }

void fdbuf::ResetAreas() {
  // The put area ends one byte early so that overflow can store its byte as the last one.
  setp(out_.get(), out_.get() + kBufferSize - 1);
  setg(in_.get() + kPutback, in_.get() + kPutback, in_.get() + kPutback);
}

void fdbuf::open(OsTcpSocket* socket) {
  if (socket_ != nullptr) {
    sync();
    socket_->Shutdown("rw");
  }
  socket_ = socket;
  ResetAreas();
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
    ssize_t n = socket_->Send(pbase(), static_cast<size_t>(pending), 0);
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
  while (pptr() > pbase()) {
    const ptrdiff_t before = pptr() - pbase();
    if (sync() != 0 || pptr() - pbase() == before) return 0;
  }
  std::streamsize done = 0;
  while (done < n) {
    ssize_t sent = socket_->Send(s + done, static_cast<size_t>(n - done), 0);
    if (sent < 0 && errno == EINTR) continue;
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
  while (done < n) {
    ssize_t got = socket_->Recv(s + done, static_cast<size_t>(n - done), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += got;
  }
  if (done > buffered) {
    // The buffer is empty now; the last bytes stay available for putback, as after a read
    // through the buffer.
    const ptrdiff_t putback = std::min<ptrdiff_t>(done, kPutback);
    char* in = in_.get();
    memcpy(in + kPutback - putback, s + done - putback, static_cast<size_t>(putback));
    setg(in + kPutback - putback, in + kPutback, in + kPutback);
  }
  return done;
}

fdbuf::int_type fdbuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (socket_ == nullptr) return traits_type::eof();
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
  if (n < 0 && has_deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    deadline_passed_ = true;
    errno = ETIMEDOUT;
  }
  if (n <= 0) return traits_type::eof();
  setg(in + kPutback - putback, in + kPutback, in + kPutback + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace qv
