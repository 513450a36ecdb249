// The refresh workers: each serves one refresh request at a time from the router's refresh
// backend and answers with the tree id it was asked about.
#ifndef QV_CORE_SYNC_REFRESH_WORKER_H_
#define QV_CORE_SYNC_REFRESH_WORKER_H_

#include "core/foundation/base/errors.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/messaging/message_handler.h"
#include "core/foundation/messaging/worker.h"
#include "kernel.pb.h"

namespace qv {

using RefreshResponse = TypedResponse<MC_REFRESH_RESPONSE, MsgRefreshResponse>;

// Refreshes the normal local tree the request names, between the sync start and finish
// notifications of its sync. Whatever happens (no such tree, a remote or removed tree, its sync
// gone, a refresh that failed) the answer carries the request's tree id: the router keeps its
// running and pending refreshes per tree by it.
//
// Thread contract: owned and called by one refresh worker thread.
class RefreshHandler : public TypedMessageHandler<MsgRefreshRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

// Thread contract: as Worker.
class RefreshWorker : public Worker {
 public:
  RefreshWorker();
  // REQ to "inproc://refresh_backend", SUB to "inproc://exit". Returns 0.
  [[nodiscard]] err_t Initialize() override;
};

}  // namespace qv

#endif  // QV_CORE_SYNC_REFRESH_WORKER_H_
