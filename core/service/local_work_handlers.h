// The inner workers' handlers that act on this device itself: file events of one tree, a push
// received through the transfer server, and the transfer counters of every tree pair.
//
// Thread contract: each object belongs to one inner worker and runs on its thread.
#ifndef QV_CORE_SERVICE_LOCAL_WORK_HANDLERS_H_
#define QV_CORE_SERVICE_LOCAL_WORK_HANDLERS_H_

#include "core/foundation/messaging/message_handler.h"
#include "kernel.pb.h"

namespace qv {

class MonitorReportEventHanlder : public TypedMessageHandler<MsgMonitorReportEventRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class PushSyncHandler : public TypedMessageHandler<MsgPushSyncRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class UpdateAllTreePairStatusHandler : public TypedMessageHandler<> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
  MsgCode GetMsgCode() const { return MC_UPDATE_ALL_TREE_PAIR_STATUS_REQUEST; }
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_LOCAL_WORK_HANDLERS_H_
