// A stand-in for the router and the discover worker: binds the in-process endpoints they bind
// (fronters, backends, command endpoints, the discover endpoints) and the exit broadcast, and lets
// a test read what arrives there and answer by hand, over real ZeroMQ sockets.
#ifndef QV_TESTS_SUPPORT_BROKER_DOUBLE_H_
#define QV_TESTS_SUPPORT_BROKER_DOUBLE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "kernel.pb.h"

namespace qv::test {

using Frames = std::vector<std::string>;

// One message as it arrived on an endpoint.
struct ReceivedMessage {
  // The sender's identity on a ROUTER endpoint (the client identity for a worker's reply);
  // empty for PULL endpoints.
  std::string identity;
  MsgHead head;
  bool has_body = false;
  std::string body;  // the body frame as it came, encrypted or not

  // Parses the (plain) body into message.
  bool ParseBody(google::protobuf::MessageLite* message) const;
};

// Thread contract: made, used and destroyed on one thread (the test's). GlobalContextInit must
// have run; the sockets close (and release their names) on destruction.
class BrokerDouble {
 public:
  BrokerDouble();
  ~BrokerDouble();
  BrokerDouble(const BrokerDouble&) = delete;
  BrokerDouble& operator=(const BrokerDouble&) = delete;

  // True when every endpoint was bound.
  bool ok() const { return ok_; }
  const ZmqSocket& socket(const char* endpoint) const;

  // The next whole message on endpoint within timeout_ms, as raw frames; false when none came.
  bool ReceiveFrames(const char* endpoint, int timeout_ms, Frames* frames);
  // A message on a PULL or ROUTER endpoint (fronters, command endpoints, discover endpoints).
  bool Receive(const char* endpoint, int timeout_ms, ReceivedMessage* out);
  // Answers a request received on a ROUTER endpoint, at EL_NONE.
  err_t Reply(const char* endpoint, const ReceivedMessage& request, Message* reply);
  err_t ReplyError(const char* endpoint, const ReceivedMessage& request, err_t err);

  // Backends, as the router drives a worker: its READY_MSG, one request handed to it, its reply.
  bool WaitReady(const char* backend, int timeout_ms, std::string* worker);
  // Sends worker, "", client, "", head, body.
  err_t Dispatch(const char* backend, const std::string& worker, const std::string& client,
                 Message* request);
  // Raw frames after the envelope: for requests that a test builds by hand.
  err_t DispatchFrames(const char* backend, const std::string& worker, const std::string& client,
                       const Frames& frames);
  // Reads worker, "", client, "", reply; out->identity is the client identity.
  bool ReceiveWorkerReply(const char* backend, int timeout_ms, std::string* worker,
                          ReceivedMessage* out);

  // One empty message on "inproc://exit": every loop subscribed there ends.
  err_t PublishExit();

 private:
  static bool Decode(const Frames& frames, size_t first, ReceivedMessage* out);

  std::map<std::string, std::unique_ptr<ZmqSocket>> sockets_;
  bool ok_ = true;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_BROKER_DOUBLE_H_
