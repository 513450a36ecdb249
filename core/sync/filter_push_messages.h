// The push filter exchange: a pushing tree offers the rows it would push, the peer answers with
// the ones it wants.
#ifndef QV_CORE_SYNC_FILTER_PUSH_MESSAGES_H_
#define QV_CORE_SYNC_FILTER_PUSH_MESSAGES_H_

#include "core/foundation/messaging/message.h"
#include "kernel.pb.h"

namespace qv {

using FilterPushSyncMetaRequest =
    TypedRequest<MC_FILTER_PUSH_SYNC_META_REQUEST, MsgFilterPushSyncMetaRequest>;
using FilterPushSyncMetaResponse =
    TypedResponse<MC_FILTER_PUSH_SYNC_META_RESPONSE, MsgFilterPushSyncMetaResponse>;

}  // namespace qv

#endif  // QV_CORE_SYNC_FILTER_PUSH_MESSAGES_H_
