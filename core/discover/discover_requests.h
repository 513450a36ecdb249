// Requests and replies of discovery that the inner requests of the foundation do not define.
#ifndef QV_CORE_DISCOVER_DISCOVER_REQUESTS_H_
#define QV_CORE_DISCOVER_DISCOVER_REQUESTS_H_

#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/messaging/message.h"
#include "kernel.pb.h"

namespace qv {

// The port-change command on the discover worker's command endpoint, and its reply.
using SetDiscoverPortRequest =
    TypedRequest<MC_SET_DISCOVER_PORT_REQUEST, MsgSetDiscoverPortRequest>;
using SetDiscoverPortResponse = TypedResponse<MC_SET_DISCOVER_PORT_RESPONSE>;

// Posted by the expiry timer to the discover worker's pull endpoint.
using CheckPeerExpiredRequest = TypedRequest<MC_CHECK_PEER_EXPIRED_REQUEST>;

// Hands a newly found peer to the inner worker.
using IssueDeviceInfoRequest =
    TypedRequest<MC_ISSUE_DEVICE_INFO_REQUEST, MsgIssueDeviceInfoRequest>;

}  // namespace qv

#endif  // QV_CORE_DISCOVER_DISCOVER_REQUESTS_H_
