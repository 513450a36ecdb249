/*
 * Answers requests over TCP from a thread of its own, with replies scripted per message code.
 * Start launches Serve and waits for the port it bound. Serve reads a request and passes it to
 * Answer, which records it and runs the matching case, then sends back the reply, the error or
 * nothing. The test's thread and the serving thread share the cases and recorded requests under
 * mutex_, and stop_ ends the loop.
 */
#include "tests/support/fake_peer.h"

#include <stdio.h>
#include <zmq.h>

#include <chrono>
#include <utility>

#include "core/foundation/messaging/error_response.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "tests/support/wait_until.h"

namespace qv::test {

namespace {

// Bounds how long an idle Serve takes to see stop_, and so how long Stop waits in its join.
constexpr int kPollMs = 50;

// Every frame of the next message; false when the receive fails.
bool ReceiveAll(void* socket, std::vector<std::string>* frames) {
  frames->clear();
  for (;;) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, socket, 0) < 0) {
      zmq_msg_close(&msg);
      return false;
    }
    frames->emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    bool more = zmq_msg_more(&msg) != 0;
    zmq_msg_close(&msg);
    if (!more) return true;
  }
}

bool SendFrame(void* socket, const std::string& bytes, int flags) {
  return zmq_send(socket, bytes.data(), bytes.size(), flags) >= 0;
}

}  // namespace

bool PeerRequest::ParseBody(google::protobuf::MessageLite* message) const {
  return has_body && message->ParseFromString(body);
}

PeerAnswer PeerAnswer::Reply(MsgCode code, const google::protobuf::MessageLite& body) {
  PeerAnswer answer;
  answer.kind = kReply;
  answer.code = code;
  answer.has_body = true;
  body.SerializeToString(&answer.body);
  return answer;
}

PeerAnswer PeerAnswer::ReplyWithoutBody(MsgCode code) {
  PeerAnswer answer;
  answer.kind = kReply;
  answer.code = code;
  return answer;
}

PeerAnswer PeerAnswer::Error(err_t err) {
  PeerAnswer answer;
  answer.kind = kError;
  answer.error = err;
  return answer;
}

PeerAnswer PeerAnswer::Silence() { return PeerAnswer(); }

FakePeer::FakePeer() = default;

FakePeer::~FakePeer() { Stop(); }

// Replaces an earlier case for the same code, and may be called while the peer runs.
void FakePeer::On(MsgCode code, PeerCase answer) {
  MutexAuto lock(&mutex_);
  cases_[code] = std::move(answer);
}

bool FakePeer::Start(const std::string& host, int port) {
  if (thread_.joinable()) return port_ > 0;
  host_ = host;
  // ZeroMQ picks a free port for "*"; port_ later holds the real one, which uri() reports.
  std::string endpoint = "tcp://" + host + ":" + (port > 0 ? std::to_string(port) : "*");
  // Zero means not reported yet. The thread holds a pointer to this local, so the timeout path
  // joins it before returning.
  std::atomic<int> bound_port{0};
  stop_ = false;
  thread_ = std::thread([this, endpoint, &bound_port] { Serve(endpoint, &bound_port); });
  // The thread reports its port (or -1) right after binding.
  if (!WaitUntil([&] { return bound_port.load() != 0; }, 10000, 1)) {
    stop_ = true;
    thread_.join();
    return false;
  }
  port_ = bound_port.load();
  if (port_ < 0) {
    thread_.join();
    return false;
  }
  return true;
}

void FakePeer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string FakePeer::uri() const { return "tcp://" + host_ + ":" + std::to_string(port_); }

std::vector<PeerRequest> FakePeer::requests() {
  MutexAuto lock(&mutex_);
  return received_;
}

int FakePeer::Count(MsgCode code) {
  MutexAuto lock(&mutex_);
  int n = 0;
  for (const PeerRequest& request : received_) n += request.head.code() == code ? 1 : 0;
  return n;
}

// Records the request before its answer goes out, so a test that has the reply finds it counted.
// The case is copied and run after the lock is released, so it may itself call On, Count or
// requests(). A code without a case gets silence.
PeerAnswer FakePeer::Answer(const PeerRequest& request) {
  PeerCase answer;
  {
    MutexAuto lock(&mutex_);
    received_.push_back(request);
    auto it = cases_.find(request.head.code());
    if (it != cases_.end()) answer = it->second;
  }
  return answer ? answer(request) : PeerAnswer::Silence();
}

void FakePeer::Serve(const std::string& endpoint, std::atomic<int>* bound_port) {
  // Made, used and closed on this thread, as ZeroMQ sockets are not thread-safe.
  ZmqSocket socket(GetGlobalContext(), ZMQ_ROUTER, 0);
  std::string bound;
  int port = -1;
  if (socket.SetMaxMsgSize(kPeerMaxMsgSize) == ERR_OK && socket.Bind(endpoint) == ERR_OK &&
      socket.LastEndpoint(&bound) == ERR_OK) {
    size_t colon = bound.rfind(':');
    if (colon != std::string::npos) port = atoi(bound.c_str() + colon + 1);
  }
  bound_port->store(port > 0 ? port : -1);
  if (port <= 0) return;

  std::vector<std::string> frames;
  while (!stop_) {
    zmq_pollitem_t item = {socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, kPollMs) <= 0 || (item.revents & ZMQ_POLLIN) == 0) continue;
    if (!ReceiveAll(socket.handle(), &frames)) continue;
    // identity, "", head[, body] from a REQ socket.
    PeerRequest request;
    // The count is checked before frames[1] and frames[2] are read; a message of another shape is
    // dropped without being recorded.
    if (frames.size() < 3 || frames.size() > 4 || !frames[1].empty() ||
        !request.head.ParseFromString(frames[2])) {
      continue;
    }
    request.has_body = frames.size() == 4;
    if (request.has_body) request.body = frames[3];
    PeerAnswer answer = Answer(request);
    if (answer.kind == PeerAnswer::kSilence) continue;
    if (!SendFrame(socket.handle(), frames[0], ZMQ_SNDMORE) ||
        !SendFrame(socket.handle(), "", ZMQ_SNDMORE)) {
      continue;
    }
    if (answer.kind == PeerAnswer::kError) {
      ErrorResponse error(answer.error);
      (void)error.SendTo(socket);
      continue;
    }
    MsgHead head;
    head.set_version(1);
    head.set_code(answer.code);
    head.set_level(EL_NONE);
    head.set_uuid("");
    std::string head_bytes;
    head.SerializeToString(&head_bytes);
    // Without a body the head must close the message, or the frames of the next reply would be
    // taken for its continuation.
    if (!SendFrame(socket.handle(), head_bytes, answer.has_body ? ZMQ_SNDMORE : 0)) continue;
    if (answer.has_body) SendFrame(socket.handle(), answer.body, 0);
  }
}

}  // namespace qv::test
