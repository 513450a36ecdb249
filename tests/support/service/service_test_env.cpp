/*
 * Speaks the router's frame layout by hand, and counts threads and holds ports for the service
 * tests. SendFrames and RecvFrames carry whole multipart messages; FakeWorker builds on them,
 * adding and stripping the reply address and empty delimiter around the inner frames. Its REQ
 * socket must alternate sending and receiving: Ready first, then Receive and Reply in turn.
 */
#include "tests/support/service/service_test_env.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"

namespace qv::test {

FrameList MessageFrames(MsgCode code, const google::protobuf::MessageLite* body) {
  MsgHead head;
  head.set_version(1);
  head.set_code(code);
  head.set_level(EL_NONE);
  head.set_uuid("");
  FrameList frames{head.SerializeAsString()};
  // A null body leaves the frame out, while a message with no fields set still adds an empty one.
  if (body != nullptr) frames.push_back(body->SerializeAsString());
  return frames;
}

bool ParseHead(const FrameList& frames, MsgHead* head) {
  return !frames.empty() && head->ParseFromString(frames[0]);
}

bool SendFrames(const ZmqSocket& socket, const FrameList& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    const int flags = i + 1 < frames.size() ? ZMQ_SNDMORE : 0;
    if (zmq_send(socket.handle(), frames[i].data(), frames[i].size(), flags) < 0) return false;
  }
  return true;
}

bool RecvFrames(const ZmqSocket& socket, int timeout_ms, FrameList* frames) {
  frames->clear();
  zmq_pollitem_t item = {socket.handle(), 0, ZMQ_POLLIN, 0};
  // Only the wait for the first frame is timed; the rest of a multipart message arrives with it.
  if (PollItems(&item, 1, timeout_ms, false) != POLL_READY) return false;
  for (;;) {
    ZmqMsg frame;
    if (frame.RecvFrom(socket) != ERR_OK) return false;
    frames->emplace_back(static_cast<const char*>(frame.data()), frame.size());
    if (!frame.more()) return true;
  }
}

FakeWorker::FakeWorker(const char* backend) : socket_(GetGlobalContext(), ZMQ_REQ, 0) {
  (void)socket_.Connect(backend);
}

bool FakeWorker::Ready() {
  // The explicit length keeps a zero byte in READY_MSG from cutting the frame short.
  return SendFrames(socket_, {std::string(READY_MSG, kReadyMsgSize), ""});
}

bool FakeWorker::Receive(int timeout_ms, std::string* reply_address, FrameList* frames) {
  FrameList all;
  if (!RecvFrames(socket_, timeout_ms, &all) || all.size() < 2) return false;
  *reply_address = all[0];
  // [address][empty][head][body] gives [head][body]; the delimiter is skipped without a look at
  // its content.
  frames->assign(all.begin() + 2, all.end());
  return true;
}

bool FakeWorker::Reply(const std::string& reply_address, const FrameList& frames) {
  FrameList all{reply_address, ""};
  all.insert(all.end(), frames.begin(), frames.end());
  return SendFrames(socket_, all);
}

bool FakeWorker::Quiet(int timeout_ms) {
  zmq_pollitem_t item = {socket_.handle(), 0, ZMQ_POLLIN, 0};
  // A poll error also gives false. A message that did arrive stays queued for Receive.
  return PollItems(&item, 1, timeout_ms, false) == POLL_TIMEOUT;
}

int CountThreads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (struct dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return count;
}

HeldPort::HeldPort(int type, int port, bool reuse_addr) {
  fd_ = socket(AF_INET, type, 0);
  if (reuse_addr) {
    int one = 1;
    (void)setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  // Only a stream socket has to listen; for a datagram socket the bind alone decides.
  ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        (type != SOCK_STREAM || listen(fd_, 1) == 0);
}

HeldPort::~HeldPort() { close(fd_); }

}  // namespace qv::test
