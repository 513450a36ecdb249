// Requests that discovery sends in-process and that no other part of the core defines.
#ifndef QV_CORE_DISCOVER_DISCOVER_REQUESTS_H_
#define QV_CORE_DISCOVER_DISCOVER_REQUESTS_H_

#include "core/foundation/message.h"
#include "kernel.pb.h"

namespace qv {

// Posted by the expiry timer to the discover worker's pull endpoint.
using CheckPeerExpiredRequest = TypedRequest<MC_CHECK_PEER_EXPIRED_REQUEST>;
// Hands a newly found peer to the inner worker.
using IssueDeviceInfoRequest =
    TypedRequest<MC_ISSUE_DEVICE_INFO_REQUEST, MsgIssueDeviceInfoRequest>;

}  // namespace qv

#endif  // QV_CORE_DISCOVER_DISCOVER_REQUESTS_H_
