// The outer workers' handlers by which peers learn this device, tell it about themselves and
// announce changes: device information, pushed device reports, device meta, token change, exit,
// share, and the refused backup target.
//
// Thread contract: each object belongs to one outer worker and runs on its thread.
#ifndef QV_CORE_SERVICE_OUTER_DEVICE_HANDLERS_H_
#define QV_CORE_SERVICE_OUTER_DEVICE_HANDLERS_H_

#include "core/foundation/messaging/message_handler.h"
#include "kernel.pb.h"

namespace qv {

class DeviceInfoHandler : public TypedMessageHandler<MsgDeviceInfoRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class PushDeviceInfoHandler : public TypedMessageHandler<MsgPushDeviceInfoRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class PushBackupInfoHandler : public TypedMessageHandler<MsgPushBackupInfoRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class AnnounceExitHandler : public TypedMessageHandler<MsgAnnounceExitRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class ShareSyncHandler : public TypedMessageHandler<MsgShareSyncRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class DeviceMetaHandler : public TypedMessageHandler<> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class AnnounceTokenChangedHandler : public TypedMessageHandler<MsgAnnounceTokenChangedRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_OUTER_DEVICE_HANDLERS_H_
