// The requests and answers that the kernel's workers exchange with peers and with the other
// threads of the core, each bound to its code and body.
#ifndef QV_CORE_SERVICE_PEER_MESSAGES_H_
#define QV_CORE_SERVICE_PEER_MESSAGES_H_

#include "core/discover/discover_device_thread.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/messaging/message.h"
#include "core/service/kernel_messages.h"
#include "core/sync/monitor_report_event_request.h"
#include "core/transfer/issue_find_file_request.h"
#include "kernel.pb.h"

namespace qv {

// Peer requests served by the outer workers.
using FindRequest = TypedRequest<MC_FIND_REQUEST, MsgFindRequest>;
using FindResponse = TypedResponse<MC_FIND_RESPONSE, MsgFindResponse>;
using DeviceInfoRequest = TypedRequest<MC_DEVICE_INFO_REQUEST, MsgDeviceInfoRequest>;
using DeviceInfoResponse = TypedResponse<MC_DEVICE_INFO_RESPONSE, MsgDeviceInfoResponse>;
using PushDeviceInfoRequest = TypedRequest<MC_PUSH_DEVICE_INFO_REQUEST, MsgPushDeviceInfoRequest>;
using PushDeviceInfoResponse = TypedResponse<MC_PUSH_DEVICE_INFO_RESPONSE>;
using AnnounceTokenChangedRequest =
    TypedRequest<MC_ANNOUNCE_TOKEN_CHANGED_REQUEST, MsgAnnounceTokenChangedRequest>;
using AnnounceTokenChangedResponse = TypedResponse<MC_ANNOUNCE_TOKEN_CHANGED_RESPONSE>;
using FilterPushSyncMetaRequest =
    TypedRequest<MC_FILTER_PUSH_SYNC_META_REQUEST, MsgFilterPushSyncMetaRequest>;
using FilterPushSyncMetaResponse =
    TypedResponse<MC_FILTER_PUSH_SYNC_META_RESPONSE, MsgFilterPushSyncMetaResponse>;
using ShareSyncRequest = TypedRequest<MC_SHARE_SYNC_REQUEST, MsgShareSyncRequest>;
using ShareSyncResponse = TypedResponse<MC_SHARE_SYNC_RESPONSE, MsgShareSyncResponse>;
using PushBackupInfoRequest = TypedRequest<MC_PUSH_BACKUP_INFO_REQUEST, MsgPushBackupInfoRequest>;
using PushBackupInfoResponse =
    TypedResponse<MC_PUSH_BACKUP_INFO_RESPONSE, MsgPushBackupInfoResponse>;

// In-process requests served by the inner workers.
using PushSyncRequest = TypedRequest<MC_PUSH_SYNC_REQUEST, MsgPushSyncRequest>;
using PushSyncResponse = TypedResponse<MC_PUSH_SYNC_RESPONSE>;
using IssueDeviceInfoRequest =
    TypedRequest<MC_ISSUE_DEVICE_INFO_REQUEST, MsgIssueDeviceInfoRequest>;
using IssueDeviceInfoResponse = TypedResponse<MC_ISSUE_DEVICE_INFO_RESPONSE>;
using IssuePushDeviceInfoResponse = TypedResponse<MC_ISSUE_PUSH_DEVICE_INFO_RESPONSE>;
using IssuePushDeviceMetaResponse = TypedResponse<MC_ISSUE_PUSH_DEVICE_META_RESPONSE>;
using IssuePushSyncInfoResponse = TypedResponse<MC_ISSUE_PUSH_SYNC_INFO_RESPONSE>;
using IssuePushTreeInfoResponse = TypedResponse<MC_ISSUE_PUSH_TREE_INFO_RESPONSE>;
using IssueTokenChangedResponse = TypedResponse<MC_ISSUE_TOKEN_CHANGED_RESPONSE>;
using ReportDataResponse = TypedResponse<MC_REPORT_DATA_RESPONSE>;
using UpdateAllTreePairStatusRequest = TypedRequest<MC_UPDATE_ALL_TREE_PAIR_STATUS_REQUEST>;
using UpdateAllTreePairStatusResponse = TypedResponse<MC_UPDATE_ALL_TREE_PAIR_STATUS_RESPONSE>;

}  // namespace qv

#endif  // QV_CORE_SERVICE_PEER_MESSAGES_H_
