// The buffer of one transfer connection, shared by its input and output stream.
//
// Everything read from a connection goes through the one input stream over this buffer (the
// head's lines, the status line, the file list, the tar stream), so bytes that line reading
// pulled in ahead stay available to the tar reader.
//
// Thread contract: one buffer belongs to one connection thread.
#ifndef QV_CORE_TRANSFER_FDBUF_H_
#define QV_CORE_TRANSFER_FDBUF_H_

#include <streambuf>

namespace qv {

class OsTcpSocket;

class fdbuf : public std::streambuf {
 public:
  static constexpr int kBufferSize = 4096;
  static constexpr int kPutback = 12;

  // The socket is borrowed: the buffer never closes it.
  explicit fdbuf(OsTcpSocket* socket = nullptr);
  // Sends pending output once and leaves the socket open.
  ~fdbuf() override;
  fdbuf(const fdbuf&) = delete;
  fdbuf& operator=(const fdbuf&) = delete;

  // Binds another socket; a socket bound before gets its pending output sent once and is shut
  // down for reading and writing. Both areas start empty.
  void open(OsTcpSocket* socket);

 protected:
  int_type overflow(int_type c) override;
  int sync() override;
  int_type underflow() override;

 private:
  void ResetAreas();

  char out_[kBufferSize];
  char in_[kPutback + kBufferSize];
  OsTcpSocket* socket_;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_FDBUF_H_
