// What the service tests share: raw frame sockets standing in for workers and peers, message
// frames built by hand, and a count of the process's threads.
#ifndef QV_TESTS_SUPPORT_SERVICE_SERVICE_TEST_ENV_H_
#define QV_TESTS_SUPPORT_SERVICE_SERVICE_TEST_ENV_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/zmq/zmq_socket.h"
#include "kernel.pb.h"

namespace qv::test {

using FrameList = std::vector<std::string>;

// [head] or [head][body] of a message at level 0; body null for none.
FrameList MessageFrames(MsgCode code, const google::protobuf::MessageLite* body);
// Parses frames[0] as a head; false when it does not parse.
bool ParseHead(const FrameList& frames, MsgHead* head);

// Sends the frames as one message; false when a send fails.
bool SendFrames(const ZmqSocket& socket, const FrameList& frames);
// One whole message within timeout_ms; false when none came.
bool RecvFrames(const ZmqSocket& socket, int timeout_ms, FrameList* frames);

// A worker as the router sees it: a REQ socket on a backend. Thread contract: the test's thread.
class FakeWorker {
 public:
  explicit FakeWorker(const char* backend);
  // [READY_MSG][empty].
  bool Ready();
  // The next request: its reply address and the frames after the delimiter.
  bool Receive(int timeout_ms, std::string* reply_address, FrameList* frames);
  // [reply_address][empty] then frames.
  bool Reply(const std::string& reply_address, const FrameList& frames);
  // True when nothing arrives within timeout_ms.
  bool Quiet(int timeout_ms);

 private:
  ZmqSocket socket_;
};

// The number of threads of this process.
int CountThreads();

// A port held by a socket of the type (SOCK_STREAM listening, or SOCK_DGRAM) on every IPv4
// address while it lives. With reuse_addr it may take a port that only closed connections still
// name, so ok() tells whether anything live holds it.
class HeldPort {
 public:
  HeldPort(int type, int port, bool reuse_addr = false);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_SERVICE_SERVICE_TEST_ENV_H_
