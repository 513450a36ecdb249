/*
 * Plays a connection out of two stdio files: Send writes to one, and Recv into a buffer reads from
 * the other. Connect opens both and has to succeed first, as those calls give -1 until then.
 * CloseFiles serves the destructor, a repeated Connect and a failed one alike.
 */
#include "core/foundation/os/file_dumy_tcp_socket.h"

#include <unistd.h>

namespace qv {

FileDumyTcpSocket::FileDumyTcpSocket(const std::string& address)
    : OsTcpSocket(address), file_address_(address) {}

FileDumyTcpSocket::~FileDumyTcpSocket() { CloseFiles(); }

void FileDumyTcpSocket::CloseFiles() {
  // The descriptor belongs to the answer file once connected; the base must not close it again.
  if (response_ != nullptr) {
    fclose(response_);
    response_ = nullptr;
    fd_ = -1;
  }
  if (outgoing_ != nullptr) {
    fclose(outgoing_);
    outgoing_ = nullptr;
  }
}

int FileDumyTcpSocket::Listen(int /*backlog*/) { return 0; }

int FileDumyTcpSocket::Accept(OsTcpSocket** out) {
  *out = nullptr;
  return 0;
}

int FileDumyTcpSocket::Bind() { return 0; }

int FileDumyTcpSocket::Shutdown(std::string_view /*how*/) { return 0; }

int FileDumyTcpSocket::Connect() {
  size_t sep = file_address_.find("://");
  if (sep == std::string::npos || sep == 0 || sep + 3 >= file_address_.size()) return -1;
  std::string path = file_address_.substr(sep + 3);
  std::string response_path = "transfer/src/";
  size_t tmp = file_address_.find("tmp_");
  response_path += tmp == std::string::npos ? "put_response" : file_address_.substr(tmp + 4);

  CloseFiles();
  outgoing_ = fopen(path.c_str(), "we");
  if (outgoing_ == nullptr) return -1;
  response_ = fopen(response_path.c_str(), "re");
  if (response_ == nullptr) {
    // Closes the outgoing file just opened, which stays on disk, created or emptied by "w".
    CloseFiles();
    return -1;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fileno(response_);
  return 0;
}

ssize_t FileDumyTcpSocket::Send(const void* buf, size_t len, int /*flags*/) {
  if (outgoing_ == nullptr) return -1;
  size_t n = fwrite(buf, 1, len, outgoing_);
  // A write error gives -1 even when some of the bytes were accepted.
  if (n < len && ferror(outgoing_)) return -1;
  return static_cast<ssize_t>(n);
}

ssize_t FileDumyTcpSocket::Send(const std::string& data, int flags) {
  return Send(data.data(), data.size(), flags);
}

ssize_t FileDumyTcpSocket::Recv(void* buf, size_t len, int /*flags*/) {
  if (response_ == nullptr) return -1;
  size_t n = fread(buf, 1, len, response_);
  // A short read at the end of the file is no error: the rest is returned, then 0.
  if (n < len && ferror(response_)) return -1;
  return static_cast<ssize_t>(n);
}

ssize_t FileDumyTcpSocket::Recv(std::string* /*data*/, int /*flags*/) { return 0; }

}  // namespace qv
