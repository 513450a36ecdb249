// The inner workers' handlers that tell other devices about changes on this device: its device
// report, its identity, one sync, one tree, and a new account token.
//
// Thread contract: each object belongs to one inner worker; a pass's requests and sockets live on
// that thread.
#ifndef QV_CORE_SERVICE_PUSH_HANDLERS_H_
#define QV_CORE_SERVICE_PUSH_HANDLERS_H_

#include <memory>
#include <string>

#include "core/foundation/messaging/issue_request.h"
#include "core/foundation/messaging/issue_requests.h"
#include "core/foundation/messaging/message_handler.h"
#include "core/service/peer_messages.h"
#include "kernel.pb.h"

namespace qv {

// How long a push pass, and the token announcement, wait for answers.
inline constexpr int kPushTimeoutMs = 5000;
inline constexpr int kTokenChangedTimeoutMs = 1000;

// One device report pushed to one address of one device.
class IssuePushDeviceInfoReq : public IssueRequest {
 public:
  Message* mutable_request() override { return &request_; }
  Message* mutable_response() override { return &response_; }
  MsgPushDeviceInfoRequest* body() { return request_.mutable_msg(); }

 private:
  PushDeviceInfoRequest request_;
  PushDeviceInfoResponse response_;
};

// One token announcement to one address; always at level 0.
class IssueAnnounceTokenChangedReq : public IssueRequest {
 public:
  Message* mutable_request() override { return &request_; }
  Message* mutable_response() override { return &response_; }
  MsgAnnounceTokenChangedRequest* body() { return request_.mutable_msg(); }

 private:
  AnnounceTokenChangedRequest request_;
  AnnounceTokenChangedResponse response_;
};

// Issues one request carrying a copy of body to every recorded address of the device, in table
// order, at its route port. A device without addresses gets none.
template <typename Req, typename Body>
void AddRequestForDevice(int device_id, int route_port, bool is_encrypt, const Body& body,
                         IssueRequests<Req>* batch);

class IssuePushDeviceInfoHandler : public TypedMessageHandler<MsgIssuePushDeviceInfoRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class IssuePushDeviceMetaHandler : public TypedMessageHandler<MsgIssuePushDeviceMetaRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class IssuePushSyncInfoHandler : public TypedMessageHandler<MsgIssuePushSyncInfoRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class IssuePushTreeInfoHandler : public TypedMessageHandler<MsgIssuePushTreeInfoRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class IssueTokenChangedHandler : public TypedMessageHandler<MsgIssueTokenChangedRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
  MsgCode GetMsgCode() const { return MC_ISSUE_TOKEN_CHANGED_REQUEST; }
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_PUSH_HANDLERS_H_
