#include "core/foundation/messaging/worker.h"

#include <zmq.h>

#include <algorithm>
#include <utility>

#include "core/foundation/base/log.h"
#include "core/foundation/messaging/message_container.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"

namespace qv {

Worker::Worker(const char* name)
    : backend_socket_(GetGlobalContext(), ZMQ_REQ, 0),
      exit_socket_(GetGlobalContext(), ZMQ_SUB, 0),
      name_(name ? name : "") {}

Worker::~Worker() {
  handlers_.clear();
  owned_handlers_.clear();
}

void Worker::RegisterHandler(MsgCode code, std::unique_ptr<MessageHandler> handler) {
  MessageHandler* raw = handler.get();
  auto previous = handlers_.find(code);
  if (previous != handlers_.end()) {
    std::erase_if(owned_handlers_,
                  [&](const auto& owned) { return owned.get() == previous->second; });
  }
  owned_handlers_.push_back(std::move(handler));
  handlers_[code] = raw;
}

err_t Worker::Startup() {
  if (err_t rc = Initialize(); rc != ERR_OK) {
    QV_LOG_E("Initialize fail : %s", quorvel_strerror(rc));
    return rc;
  }
  if (OsThread::Startup() != 0) {
    QV_LOG_E("Start thread fail");
    return ERR_OS_THREAD;
  }
  return ERR_OK;
}

err_t Worker::HandleRequest() {
  MessageContainer container(&handlers_, /*has_identity=*/true);
  container.set_identity_sink(&request_identity_);
  return container.RecvAndHandleSingleMessage(backend_socket_, this);
}

int Worker::Run() {
  // The router counts a worker as idle once it has its READY_MSG; every reply says so again.
  ZmqIdentify ready{std::string(READY_MSG)};
  if (ready.SendTo(backend_socket_, 0) != ERR_OK) return 0;

  zmq_pollitem_t items[] = {
      {backend_socket_.handle(), 0, ZMQ_POLLIN, 0},
      {exit_socket_.handle(), 0, ZMQ_POLLIN, 0},
  };
  PollBackoff backoff;
  for (;;) {
    // No deadline and no abort check: the exit broadcast ends the loop, and the abort flag is
    // still raised from the last shutdown while workers start again.
    PollOutcome outcome = poll_(items, 2, -1, /*check_abort=*/false, /*log_failure=*/false);
    if (outcome == POLL_TERMINATED) return 0;
    if (outcome == POLL_FAILED) {
      if (backoff.ShouldLog()) {
        QV_LOG_E("Worker %s zmq_poll fail : %s", name_.c_str(), zmq_strerror(zmq_errno()));
      }
      if (backoff.Wait(exit_socket_.handle())) return 0;
      continue;
    }
    backoff.Reset();
    if (outcome != POLL_READY) continue;
    if (items[0].revents & ZMQ_POLLIN) (void)HandleRequest();
    if (items[1].revents & ZMQ_POLLIN) return 0;
  }
}

}  // namespace qv
