// The handlers of the discover worker's command and pull endpoints. Each gets the worker as its
// context and runs on the worker thread.
#ifndef QV_CORE_DISCOVER_DISCOVER_HANDLERS_H_
#define QV_CORE_DISCOVER_DISCOVER_HANDLERS_H_

#include "core/foundation/messaging/message_handler.h"
#include "kernel.pb.h"

namespace qv {

// 316: moves discovery to another port, saves it, and replies SetDiscoverPortResponse.
class SetDiscoverPortHandler : public TypedMessageHandler<MsgSetDiscoverPortRequest> {
 public:
  err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head, void* context) override;
};

// 318: forgets peers of one hash and replies DiscoverPeerEraseResponse.
class DiscoverPeerEraseHandler : public TypedMessageHandler<MsgDiscoverPeerEraseRequest> {
 public:
  err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head, void* context) override;
};

// Pull requests have no reply; their failures are only logged.
class DHTAnnounceHandler : public TypedMessageHandler<> {
 public:
  err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head, void* context) override;
};

class DHTBroadcastHandler : public TypedMessageHandler<> {
 public:
  err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head, void* context) override;
};

class CheckPeerExpiredHandler : public TypedMessageHandler<> {
 public:
  err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head, void* context) override;
};

class SetBackgroundHandler : public TypedMessageHandler<> {
 public:
  err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head, void* context) override;
};

class SetForegroundHandler : public TypedMessageHandler<> {
 public:
  err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head, void* context) override;
};

}  // namespace qv

#endif  // QV_CORE_DISCOVER_DISCOVER_HANDLERS_H_
