// Requests and answers of the kernel service that lower layers do not define.
#ifndef QV_CORE_SERVICE_KERNEL_MESSAGES_H_
#define QV_CORE_SERVICE_KERNEL_MESSAGES_H_

#include "core/foundation/messaging/message.h"
#include "kernel.pb.h"

namespace qv {

using SetRoutePortRequest = TypedRequest<MC_SET_ROUTE_PORT_REQUEST, MsgSetRoutePortRequest>;
using SetRoutePortResponse = TypedResponse<MC_SET_ROUTE_PORT_RESPONSE>;
using ReportDataRequest = TypedRequest<MC_REPORT_DATA_REQUEST, MsgReportDataRequest>;
using AnnounceExitRequest = TypedRequest<MC_ANNOUNCE_EXIT_REQUEST, MsgAnnounceExitRequest>;
using AnnounceExitResponse = TypedResponse<MC_ANNOUNCE_EXIT_RESPONSE>;
using RefreshResponse = TypedResponse<MC_REFRESH_RESPONSE, MsgRefreshResponse>;
using SyncResponse = TypedResponse<MC_SYNC_RESPONSE, MsgSyncResponse>;

}  // namespace qv

#endif  // QV_CORE_SERVICE_KERNEL_MESSAGES_H_
