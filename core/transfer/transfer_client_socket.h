// The client end of one transfer connection.
#ifndef QV_CORE_TRANSFER_TRANSFER_CLIENT_SOCKET_H_
#define QV_CORE_TRANSFER_TRANSFER_CLIENT_SOCKET_H_

#include <memory>
#include <string>

#include "core/foundation/base/errors.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qv {

class OsTcpSocket;

// A send or receive of a transfer connection that moves no byte for this long fails.
inline constexpr int kTransferIdleTimeoutMs = 60000;

// Sets the send and receive time-outs of a transfer connection, so that a silent peer cannot
// hold a thread forever. 0 or -1.
int SetTransferTimeouts(OsTcpSocket* socket, int timeout_ms = kTransferIdleTimeoutMs);

// Creates the socket for the peer address (TLS when ssl_ctx is set) and sets the time-outs. Null
// when the socket cannot be created. Its buffers are left to the kernel, which grows them to what
// the link carries in a round trip: a fixed size caps the data in flight on a long link. The
// caller attaches it to its task (TaskSocketAttachment) before it connects, so that a
// cancellation reaches the connect too.
std::unique_ptr<OsTcpSocket> CreateTransferSocket(const std::string& peer_address,
                                                  SSL_CTX* ssl_ctx);

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TRANSFER_CLIENT_SOCKET_H_
