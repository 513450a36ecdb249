/*
 * Picks the concrete socket class by address prefix first and context second.
 */
#include "core/foundation/os/os_tcp_socket_factory.h"

#include "core/foundation/os/file_dumy_tcp_socket.h"
#include "core/foundation/os/ssl_tcp_socket.h"

namespace qv {

std::unique_ptr<OsTcpSocket> OsTcpSocketFactory::Create(const std::string& address,
                                                        SSL_CTX* context) {
  if (address.starts_with("file")) return std::make_unique<FileDumyTcpSocket>(address);
  // Only the prefix is checked: "tcp:/" without a context still yields a plain socket, whose Bind
  // returns -1.
  if (!address.starts_with("tcp")) return nullptr;
  if (context == nullptr) return std::make_unique<OsTcpSocket>(address);
  return std::make_unique<SslTcpSocket>(address, context);
}

}  // namespace qv
