// A peer device's route port on loopback: a ZeroMQ ROUTER bound to 127.0.0.1 on a free port that
// answers each request from a table of cases keyed by message code, on a thread of its own. Tests
// point a device's route port at it and let the code under test talk to it over real TCP.
//
//   FakePeer peer;
//   peer.On(MC_FIND_REQUEST, [](const PeerRequest& r) {
//     MsgFindRequest find; r.ParseBody(&find);
//     MsgFindResponse page; ...
//     return PeerAnswer::Reply(MC_FIND_RESPONSE, page);
//   });
//   ASSERT_TRUE(peer.Start());   // then peer.port()
#ifndef QV_TESTS_SUPPORT_FAKE_PEER_H_
#define QV_TESTS_SUPPORT_FAKE_PEER_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/mutex.h"
#include "kernel.pb.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace qv::test {

// One request as it arrived (the body as sent, plain or encrypted).
struct PeerRequest {
  MsgHead head;
  bool has_body = false;
  std::string body;
  bool ParseBody(google::protobuf::MessageLite* message) const;
};

// What the peer does with one request.
struct PeerAnswer {
  enum Kind { kReply, kError, kSilence };
  Kind kind = kSilence;
  MsgCode code = MC_ERROR;
  // The reply body, serialised; absent for a reply without body.
  bool has_body = false;
  std::string body;
  err_t error = ERR_OK;

  // A reply of code with the body (sent unencrypted).
  static PeerAnswer Reply(MsgCode code, const google::protobuf::MessageLite& body);
  static PeerAnswer ReplyWithoutBody(MsgCode code);
  // An error reply (MC_ERROR) carrying err.
  static PeerAnswer Error(err_t err);
  // No answer at all: the asker's wait runs out.
  static PeerAnswer Silence();
};

using PeerCase = std::function<PeerAnswer(const PeerRequest&)>;

// Thread contract: On, Start, Stop and the accessors are called from the test's thread; the cases
// run on the peer's thread, one request at a time, so what they share with the test needs its own
// guard (or is only read after the exchange).
class FakePeer {
 public:
  FakePeer();
  ~FakePeer();  // stops the thread
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // The case of one code; a request whose code has no case gets silence.
  void On(MsgCode code, PeerCase answer);
  // Binds "tcp://<host>:<port>" (port 0: a free one) and starts serving; false when the socket
  // cannot be bound. Any 127.x.y.z host is loopback, so several peers (or several addresses of
  // one device, sharing its route port) can listen side by side. GlobalContextInit must have run.
  bool Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "tcp://<host>:<port>"
  std::string uri() const;
  // Copies of the requests received so far, in arrival order.
  std::vector<PeerRequest> requests();
  // The number of requests of code received so far.
  int Count(MsgCode code);

 private:
  void Serve(const std::string& endpoint, std::atomic<int>* bound_port);
  PeerAnswer Answer(const PeerRequest& request);

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string host_ = "127.0.0.1";
  int port_ = -1;
  Mutex mutex_;
  std::map<int, PeerCase> cases_ GUARDED_BY(mutex_);
  std::vector<PeerRequest> received_ GUARDED_BY(mutex_);
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_FAKE_PEER_H_
