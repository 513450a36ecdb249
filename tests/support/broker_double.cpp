/*
 * Holds the bound end of a table of in-process endpoints and plays the peer behind them. Sockets
 * live in a map keyed by URI. Incoming messages are gathered whole by ReceiveFrames; its callers
 * then check the routing envelope in front and let Decode parse the head and optional body.
 * Outgoing messages write the envelope with ZMQ_SNDMORE and let the final part close the message,
 * and a failed send returns its error at once.
 */
#include "tests/support/broker_double.h"

#include <zmq.h>

#include "core/foundation/messaging/error_response.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"

namespace qv::test {
namespace {

struct Endpoint {
  const char* uri;
  int type;
};

// The type matters beyond the bind: Receive expects an identity and an empty delimiter before the
// head on ROUTER sockets, and a bare head on PULL sockets.
constexpr Endpoint kEndpoints[] = {
    {inner_fronter_uri, ZMQ_ROUTER}, {inner_pull_fronter_uri, ZMQ_PULL},
    {sync_fronter_uri, ZMQ_PULL},    {refresh_fronter_uri, ZMQ_PULL},
    {inner_backend_uri, ZMQ_ROUTER}, {outer_backend_uri, ZMQ_ROUTER},
    {sync_backend_uri, ZMQ_ROUTER},  {refresh_backend_uri, ZMQ_ROUTER},
    {router_cmd_uri, ZMQ_ROUTER},    {discover_cmd_uri, ZMQ_ROUTER},
    {discover_pull_uri, ZMQ_PULL},   {exit_uri, ZMQ_PUB},
};

err_t SendRaw(const ZmqSocket& socket, const std::string& bytes, int flags) {
  ZmqMsg frame;
  frame.SetData(bytes.data(), bytes.size());
  return frame.SendTo(socket, flags);
}

}  // namespace

bool ReceivedMessage::ParseBody(google::protobuf::MessageLite* message) const {
  return has_body && message->ParseFromString(body);
}

BrokerDouble::BrokerDouble() {
  for (const Endpoint& endpoint : kEndpoints) {
    auto socket = std::make_unique<ZmqSocket>(GetGlobalContext(), endpoint.type, 0);
    // A failed bind is recorded and the loop goes on; the socket is stored all the same, so a
    // lookup by URI still finds it.
    if (socket->Bind(endpoint.uri) != ERR_OK) ok_ = false;
    sockets_[endpoint.uri] = std::move(socket);
  }
}

BrokerDouble::~BrokerDouble() = default;

// at() throws std::out_of_range for a URI that is not in kEndpoints.
const ZmqSocket& BrokerDouble::socket(const char* endpoint) const { return *sockets_.at(endpoint); }

bool BrokerDouble::ReceiveFrames(const char* endpoint, int timeout_ms, Frames* frames) {
  const ZmqSocket& s = socket(endpoint);
  zmq_pollitem_t item = {s.handle(), 0, ZMQ_POLLIN, 0};
  if (PollItems(&item, 1, timeout_ms, false) != POLL_READY) return false;
  frames->clear();
  bool more = true;
  // ZeroMQ delivers a multipart message whole or not at all, so one poll covers the first frame
  // and those that follow it.
  while (more) {
    ZmqMsg frame;
    if (frame.RecvFrom(s) != ERR_OK) return false;
    frames->emplace_back(static_cast<const char*>(frame.data()), frame.size());
    more = frame.more();
  }
  return true;
}

bool BrokerDouble::Decode(const Frames& frames, size_t first, ReceivedMessage* out) {
  // With first = 2, three frames are a head alone and four a head with a body; two or five are
  // refused.
  if (frames.size() <= first || frames.size() > first + 2) return false;
  if (!out->head.ParseFromString(frames[first])) return false;
  out->has_body = frames.size() == first + 2;
  out->body = out->has_body ? frames[first + 1] : std::string();
  return true;
}

bool BrokerDouble::Receive(const char* endpoint, int timeout_ms, ReceivedMessage* out) {
  Frames frames;
  if (!ReceiveFrames(endpoint, timeout_ms, &frames)) return false;
  int type = 0;
  size_t size = sizeof(type);
  zmq_getsockopt(socket(endpoint).handle(), ZMQ_TYPE, &type, &size);
  size_t first = 0;
  out->identity.clear();
  if (type == ZMQ_ROUTER) {
    if (frames.size() < 2 || !frames[1].empty()) return false;
    out->identity = frames[0];
    first = 2;
  }
  return Decode(frames, first, out);
}

err_t BrokerDouble::Reply(const char* endpoint, const ReceivedMessage& request, Message* reply) {
  const ZmqSocket& s = socket(endpoint);
  // A ROUTER socket uses up the first frame to pick the peer, so request must carry the identity
  // that Receive read from this endpoint.
  if (err_t rc = SendRaw(s, request.identity, ZMQ_SNDMORE); rc != ERR_OK) return rc;
  if (err_t rc = SendRaw(s, "", ZMQ_SNDMORE); rc != ERR_OK) return rc;
  return reply->SendTo(s);
}

err_t BrokerDouble::ReplyError(const char* endpoint, const ReceivedMessage& request, err_t err) {
  const ZmqSocket& s = socket(endpoint);
  if (err_t rc = SendRaw(s, request.identity, ZMQ_SNDMORE); rc != ERR_OK) return rc;
  if (err_t rc = SendRaw(s, "", ZMQ_SNDMORE); rc != ERR_OK) return rc;
  return ErrorResponse(err).SendTo(s);
}

bool BrokerDouble::WaitReady(const char* backend, int timeout_ms, std::string* worker) {
  Frames frames;
  if (!ReceiveFrames(backend, timeout_ms, &frames)) return false;
  // worker, "" (added by its REQ socket), READY_MSG with its zero byte, "".
  if (frames.size() != 4 || !frames[1].empty() || !frames[3].empty() ||
      frames[2] != std::string(READY_MSG, kReadyMsgSize)) {
    return false;
  }
  *worker = frames[0];
  return true;
}

err_t BrokerDouble::Dispatch(const char* backend, const std::string& worker,
                             const std::string& client, Message* request) {
  const ZmqSocket& s = socket(backend);
  // The ROUTER consumes worker and the worker's REQ socket strips the first empty frame, which
  // leaves client, an empty frame and the request for the worker to read.
  for (const std::string& part : {worker, std::string(), client, std::string()}) {
    if (err_t rc = SendRaw(s, part, ZMQ_SNDMORE); rc != ERR_OK) return rc;
  }
  return request->SendTo(s);
}

err_t BrokerDouble::DispatchFrames(const char* backend, const std::string& worker,
                                   const std::string& client, const Frames& frames) {
  const ZmqSocket& s = socket(backend);
  Frames all = {worker, "", client, ""};
  all.insert(all.end(), frames.begin(), frames.end());
  for (size_t i = 0; i < all.size(); ++i) {
    // Two frames after the envelope make six parts: five flagged, the sixth closing the message.
    // With frames empty, the second delimiter closes it.
    if (err_t rc = SendRaw(s, all[i], i + 1 < all.size() ? ZMQ_SNDMORE : 0); rc != ERR_OK) {
      return rc;
    }
  }
  return ERR_OK;
}

bool BrokerDouble::ReceiveWorkerReply(const char* backend, int timeout_ms, std::string* worker,
                                      ReceivedMessage* out) {
  Frames frames;
  if (!ReceiveFrames(backend, timeout_ms, &frames)) return false;
  // Four envelope frames and a head are the least; Decode then refuses more than six in all.
  if (frames.size() < 5 || !frames[1].empty() || !frames[3].empty()) return false;
  *worker = frames[0];
  out->identity = frames[2];
  return Decode(frames, 4, out);
}

err_t BrokerDouble::PublishExit() {
  ZmqMsg empty;
  // A PUB socket drops messages for subscribers not yet connected, so loops must have subscribed
  // before this call.
  return empty.SendTo(socket(exit_uri), 0);
}

}  // namespace qv::test
