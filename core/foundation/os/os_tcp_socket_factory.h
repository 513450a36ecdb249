// Makes the right kind of TCP socket for an address text and an optional TLS context.
#ifndef QV_CORE_FOUNDATION_OS_OS_TCP_SOCKET_FACTORY_H_
#define QV_CORE_FOUNDATION_OS_OS_TCP_SOCKET_FACTORY_H_

#include <openssl/types.h>

#include <memory>
#include <string>

#include "core/foundation/os/os_tcp_socket.h"

namespace qv {

class OsTcpSocketFactory {
 public:
  // "tcp..." without a context: a plain socket; "tcp..." with one: a TLS socket on it (the
  // context is borrowed); "file...": a file-backed socket whatever the context; anything else:
  // null.
  static std::unique_ptr<OsTcpSocket> Create(const std::string& address, SSL_CTX* context);
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_OS_TCP_SOCKET_FACTORY_H_
