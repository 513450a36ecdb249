// The device-information exchange: asks peers that discovery found (or every known peer of this
// account and of the shared syncs) who they are, stores the answers, and for a peer named
// directly pushes this device's information back and starts its syncs. Peers named directly are
// asked together, a bounded number per pass and one pass at a time (DeviceInfoQuestions); the
// periodic pass asks a bounded number too, in rounds no wider than a pass, and never while a pass
// of named peers runs.
//
// Thread contract: the handler belongs to one inner worker; requests and their sockets live on
// that thread for one pass.
#ifndef QV_CORE_SERVICE_ISSUE_DEVICE_INFO_HANDLER_H_
#define QV_CORE_SERVICE_ISSUE_DEVICE_INFO_HANDLER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "core/foundation/messaging/issue_request.h"
#include "core/foundation/messaging/message_handler.h"
#include "core/service/device_info_questions.h"
#include "core/service/peer_messages.h"
#include "kernel.pb.h"

namespace qv {

struct OtherAddresses;

// How long one pass waits for the answers of its peers.
inline constexpr int kIssueDeviceInfoTimeoutMs = 5000;
// Peers asked at most by one periodic pass (one socket each).
inline constexpr size_t kPeriodicPassMax = 128;

// Hands the question to the inner workers (a one-way request through the router): it joins the
// waiting ones, and a pass starts when none runs.
void QueueDeviceInfoQuestion(const DeviceInfoQuestion& question);

// True when a sealed answer is bound to its account question: it names the address the question
// was sent to, and its binding covers the question's nonce, that address and the answering
// device's uuid. False for an answer of a device that predates the binding.
bool IsBoundDeviceAnswer(const MsgDeviceInfoRequest& question, const MsgDeviceInfoResponse& answer);

// One device-information request to one address.
class IssueDeviceInfoReq : public IssueRequest {
 public:
  // A device of this account: asks at level 2 with this device's uuid, the address asked and a
  // fresh nonce; only an answer bound to both (the answering device answered at that very
  // address, not a host that passed the question on) is taken.
  IssueDeviceInfoReq(const std::string& host, int port, bool is_ipv6);
  // A device found for a shared sync: asks at level 0 about that sync.
  IssueDeviceInfoReq(const std::string& host, int port, bool is_ipv6, const std::string& sync_uuid);

  Message* mutable_request() override { return &request_; }
  Message* mutable_response() override { return &response_; }
  const MsgDeviceInfoResponse& response() const { return response_.msg(); }
  const MsgDeviceInfoRequest& question() const { return request_.msg(); }
  // The base receive; for the account form, then ERR_INVALID_MSG unless the answer is bound to
  // the address asked and this request's nonce.
  [[nodiscard]] err_t RecvResponse() override;

  bool is_ipv6 = false;
  bool is_mine = false;

 private:
  DeviceInfoRequest request_;
  DeviceInfoResponse response_;
};

class IssueDeviceInfoHandler : public TypedMessageHandler<MsgIssueDeviceInfoRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;

 private:
  // Asks the questions together (one socket each) and stores the answers. False when the core
  // is shutting down; the reply has then been sent.
  bool AskRound(const ZmqSocket& socket, const std::vector<DeviceInfoQuestion>& questions,
                bool named);
  // Stores one answer of the round (asked while the account's token was asked_token); the
  // device's other addresses to ask again go to *ask_again.
  static void StoreAnswer(IssueDeviceInfoReq* answered, const std::string& asked_token, bool named,
                          std::vector<OtherAddresses>* ask_again);
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_ISSUE_DEVICE_INFO_HANDLER_H_
