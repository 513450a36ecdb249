// A stand-in for a connection that writes what is sent into a file and reads the answer from
// another: addresses "file://<path>". The answer comes from "transfer/src/put_response" relative
// to the working folder, or from "transfer/src/<name>" for a path containing "tmp_<name>".
#ifndef QV_CORE_FOUNDATION_OS_FILE_DUMY_TCP_SOCKET_H_
#define QV_CORE_FOUNDATION_OS_FILE_DUMY_TCP_SOCKET_H_

#include <stdio.h>

#include <string>

#include "core/foundation/os/os_tcp_socket.h"

namespace qv {

class FileDumyTcpSocket : public OsTcpSocket {
 public:
  explicit FileDumyTcpSocket(const std::string& address);
  // Closes both files.
  ~FileDumyTcpSocket() override;

  // Nothing happens; 0 (Accept gives no socket).
  int Listen(int backlog) override;
  int Accept(OsTcpSocket** out) override;
  int Bind() override;
  int Shutdown(std::string_view how) override;
  // Opens the path of the address for writing and the answer file for reading; the descriptor
  // then refers to the answer file. 0, or -1 when the address has no path or a file cannot be
  // opened.
  int Connect() override;
  // Writes to the outgoing file.
  ssize_t Send(const void* buf, size_t len, int flags) override;
  ssize_t Send(const std::string& data, int flags) override;
  // Reads from the answer file.
  ssize_t Recv(void* buf, size_t len, int flags) override;
  // Always 0.
  ssize_t Recv(std::string* data, int flags) override;

 private:
  void CloseFiles();

  std::string file_address_;
  FILE* outgoing_ = nullptr;
  FILE* response_ = nullptr;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_FILE_DUMY_TCP_SOCKET_H_
