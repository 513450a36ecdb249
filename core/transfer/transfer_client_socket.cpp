/*
 * Makes the client socket of a transfer and bounds its blocking sends and receives through socket
 * options. Connecting is left to the caller, who gets sole ownership of the socket.
 */
#include "core/transfer/transfer_client_socket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "core/foundation/base/log.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/os/os_tcp_socket_factory.h"

namespace qv {

int SetTransferTimeouts(OsTcpSocket* socket, int timeout_ms) {
  // Splits milliseconds into whole seconds and leftover microseconds: 1500 gives 1 s and 500000
  // us, the default 60000 gives 60 s and 0 us.
  timeval tv{static_cast<time_t>(timeout_ms / 1000),
             static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
  if (socket->SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return -1;
  if (socket->SetSockOpt(SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) return -1;
  return 0;
}

std::unique_ptr<OsTcpSocket> CreateTransferSocket(const std::string& peer_address,
                                                  SSL_CTX* ssl_ctx) {
  std::unique_ptr<OsTcpSocket> socket = OsTcpSocketFactory::Create(peer_address, ssl_ctx);
  if (!socket) return nullptr;
  SetTransferTimeouts(socket.get());
  return socket;
}

}  // namespace qv
