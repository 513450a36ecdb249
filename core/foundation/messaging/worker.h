// The base of the worker threads (refresh, sync, inner and outer workers): one request at a time
// from the pool's router backend, handed to the handler of its code, answered on the same socket,
// until the exit broadcast arrives.
#ifndef QV_CORE_FOUNDATION_MESSAGING_WORKER_H_
#define QV_CORE_FOUNDATION_MESSAGING_WORKER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/messaging/message_handler.h"
#include "core/foundation/os/os_thread.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "kernel.pb.h"

namespace qv {

// Thread contract: constructed, started, joined (OsThread::Shutdown, after the exit broadcast)
// and destroyed by its owner; after Startup its sockets and handlers belong to its own thread.
class Worker : public OsThread {
 public:
  // Makes both sockets (linger 0) on the process-wide context; the subclass's constructor
  // registers the handlers.
  explicit Worker(const char* name);
  ~Worker() override;

  // Initialize, then the thread. Initialize's error is logged and returned; a thread that cannot
  // be started gives ERR_OS_THREAD.
  [[nodiscard]] err_t Startup();
  // The loop: READY_MSG first, then one request at a time until the exit broadcast (or the
  // context's termination). A request in progress is always finished first. Returns 0.
  int Run() override;
  // Serves one request from the backend with the handler map; the worker is the context.
  [[nodiscard]] virtual err_t HandleRequest();
  // Connects backend_socket() to the pool's backend and exit_socket() to "inproc://exit".
  [[nodiscard]] virtual err_t Initialize() = 0;

  const std::string& name() const { return name_; }
  // The poll of the loop (PollItems by default); set before Startup.
  void set_poll_function(PollFunction poll) { poll_ = std::move(poll); }
  // The reply address of the request being handled (what the router put in front of it); only
  // meaningful on the worker's thread while a handler runs.
  const std::string& request_identity() const { return request_identity_; }

 protected:
  // Takes ownership; a second handler for a code replaces the first.
  void RegisterHandler(MsgCode code, std::unique_ptr<MessageHandler> handler);
  ZmqSocket& backend_socket() { return backend_socket_; }
  ZmqSocket& exit_socket() { return exit_socket_; }

 private:
  ZmqSocket backend_socket_;  // REQ towards the router backend
  ZmqSocket exit_socket_;     // SUB on the exit broadcast
  MessageHandlerMap handlers_;
  std::vector<std::unique_ptr<MessageHandler>> owned_handlers_;
  std::string name_;
  PollFunction poll_ = PollItems;
  std::string request_identity_;  // the worker's own thread
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_MESSAGING_WORKER_H_
