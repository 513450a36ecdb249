#include "core/transfer/fdbuf.h"

#include <string.h>

#include <algorithm>

#include "core/foundation/os_tcp_socket.h"

namespace qv {

fdbuf::fdbuf(OsTcpSocket* socket) : socket_(socket) { ResetAreas(); }

fdbuf::~fdbuf() { sync(); }

void fdbuf::ResetAreas() {
  // The put area ends one byte early so that overflow can store its byte as the last one.
  setp(out_, out_ + kBufferSize - 1);
  setg(in_ + kPutback, in_ + kPutback, in_ + kPutback);
}

void fdbuf::open(OsTcpSocket* socket) {
  if (socket_ != nullptr) {
    sync();
    socket_->Shutdown("rw");
  }
  socket_ = socket;
  ResetAreas();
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
      memmove(out_, out_ + n, static_cast<size_t>(left));
      setp(out_, out_ + kBufferSize - 1);
      pbump(static_cast<int>(left));
      pending = left;
    }
  }
  return pending >= kBufferSize - 1 ? -1 : 0;
}

fdbuf::int_type fdbuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (socket_ == nullptr) return traits_type::eof();
  ptrdiff_t putback = std::min<ptrdiff_t>(gptr() - eback(), kPutback);
  memmove(in_ + kPutback - putback, gptr() - putback, static_cast<size_t>(putback));
  ssize_t n = socket_->Recv(in_ + kPutback, kBufferSize, 0);
  if (n <= 0) return traits_type::eof();
  setg(in_ + kPutback - putback, in_ + kPutback, in_ + kPutback + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace qv
