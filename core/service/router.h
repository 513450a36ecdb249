// The core's message broker: one thread that owns every fronter and backend socket of the
// in-process request traffic and the TCP endpoint on which peers reach this device. It hands each
// request to an idle worker of the right pool, relays the answer back to whoever asked, keeps at
// most one running and one pending refresh per tree and one running sync per local tree (further
// remote trees merged into a pending set), and serves three commands of its own on
// "inproc://router_cmd": open, close and move the peer endpoint. A command is answered only once
// the worker messages and the sync and refresh requests that wait before it are taken.
#ifndef QV_CORE_SERVICE_ROUTER_H_
#define QV_CORE_SERVICE_ROUTER_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/messaging/message_handler.h"
#include "core/foundation/os/os_thread.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/service/known_addresses.h"
#include "core/service/route_admission.h"

namespace qv {

// Thread contract: constructed, started (Startup binds every socket on the calling thread before
// the router thread runs), joined (Shutdown, after the exit broadcast) and destroyed by the API
// object. Between Startup and Shutdown every socket and all scheduling state belong to the router
// thread; the command operations run only there. The router takes no lock of its own (the snapshot
// of known addresses takes its own, never while the store is read); the route port in Config and
// the device row are guarded by their owners.
class Router : public OsThread {
 public:
  // Sync states of one local tree.
  enum { SYNC_IDLE = 1, SYNC_RUNNING = 2, SYNC_PENDING = 3 };
  // Refresh states of one tree.
  enum { REFRESH_IDLE = 1, REFRESH_RUNNING = 2, REFRESH_PENDING = 3 };

  // The sync state of one local tree. In SYNC_PENDING remote_trees holds at least one tree, in
  // the other states none; remote tree id -> is_manual, ascending.
  struct SyncStatus {
    int32_t state = SYNC_IDLE;
    std::map<int32_t, bool> remote_trees;
  };

  // Makes the ten in-process sockets (nothing bound) on the process-wide context, which must
  // exist, and registers the command handlers. is_known tells which peer addresses belong to
  // devices this device syncs with (by default a snapshot of them that a thread of the router's
  // reads from the store); it is asked on the router thread, only while unknown addresses hold
  // their whole share of the route port, and must answer without waiting.
  explicit Router(RouteAdmission::IsKnown is_known = nullptr);
  ~Router() override;

  // Initialize, then the thread (and the one that reads the known addresses): 0, or
  // ERR_OS_THREAD when the router thread does not start.
  [[nodiscard]] err_t Startup();
  // Opens the peer endpoint (a failure is logged and the router runs without it), binds the
  // in-process endpoints and connects to the exit broadcast. Always 0.
  [[nodiscard]] err_t Initialize();
  // The poll loop; returns 0 when the exit broadcast arrives.
  int Run() override;
  // Joins the thread, which ends on the exit broadcast. 0.
  err_t Shutdown();

  // The peer endpoint on Config::route_port, moving to a random free port (saved) when that one
  // is in use. 0 when it is already open. A failure leaves no endpoint, so the next call tries
  // again.
  [[nodiscard]] err_t OuterFronterStartup();
  // Closes the peer endpoint; 0, also when none is open.
  err_t OuterFronterShutdown();
  // Moves the peer endpoint to port: binds it, saves it, then swaps; on any failure the old
  // socket, row and Config stay as they were. With the endpoint closed, only saves the port.
  [[nodiscard]] err_t SetOuterFronterPort(int port);

  // For tests that place other threads' sends around a command: called on the router thread
  // before a command is read (false) and after it was answered (true). Set before Startup.
  void SetCommandHookForTesting(std::function<void(bool answered)> hook) {
    command_hook_ = std::move(hook);
  }

 private:
  // The poll set, in the order the loop serves it.
  enum {
    ITEM_SYNC_BACKEND,
    ITEM_REFRESH_BACKEND,
    ITEM_OUTER_BACKEND,
    ITEM_INNER_BACKEND,
    ITEM_SYNC_FRONTER,
    ITEM_REFRESH_FRONTER,
    ITEM_OUTER_FRONTER,
    ITEM_INNER_FRONTER,
    ITEM_EXIT,
    ITEM_CMD,
    ITEM_INNER_PULL_FRONTER,
    ITEM_OUTER_MONITOR,
    ITEM_COUNT,
  };

  // A new ROUTER socket facing peers (message size cap, IPv6 accepted), or null; *monitor
  // receives the socket on which its accept and disconnect events arrive.
  std::unique_ptr<ZmqSocket> NewOuterSocket(std::unique_ptr<ZmqSocket>* monitor);
  // Makes socket and monitor (from NewOuterSocket, bound to port) the peer endpoint.
  void SetOuterSocket(std::unique_ptr<ZmqSocket> socket, std::unique_ptr<ZmqSocket> monitor,
                      int port);
  // Reads every event waiting on the monitor and shuts down the connections that may not stay.
  void ServeOuterMonitor();

  void DistributeInner();
  void DistributeInnerPull();
  void DistributeOuter();
  void GatherInner();
  void GatherOuter();
  void DistributeSync();
  void GatherSync();
  void DistributeRefresh();
  void GatherRefresh();
  // Takes everything that waits in the sockets read whatever the workers do: the backends, then
  // the sync and refresh fronters.
  void TakeWaiting();
  void ServeCommand();

  // [worker][empty] with "more", an empty reply address with "more", then the request.
  void SendToBackend(const ZmqSocket& backend, const std::string& worker, Message* request);
  void SendSyncRequestToBackend(const std::string& worker, SyncRequest* request);
  // The worker's identity from an answer (the envelope's delimiter is read too); false when the
  // answer cannot be read (what was received is drained).
  bool RecvWorker(const ZmqSocket& backend, std::string* worker);
  // The reply address that follows the worker's envelope; *ready is set for READY_MSG. False when
  // it cannot be read (drained).
  bool RecvReplyAddress(const ZmqSocket& backend, std::string* address, bool* ready);

  std::unique_ptr<ZmqSocket> outer_fronter_;
  std::unique_ptr<ZmqSocket> outer_monitor_;
  int outer_port_ = 0;  // the port outer_fronter_ is bound to
  KnownAddresses known_addresses_;
  RouteAdmission admission_;
  RouteAdmission::Clock::time_point last_refusal_log_;
  ZmqSocket inner_fronter_;
  ZmqSocket inner_pull_fronter_;
  ZmqSocket sync_fronter_;
  ZmqSocket refresh_fronter_;
  ZmqSocket outer_backend_;
  ZmqSocket inner_backend_;
  ZmqSocket sync_backend_;
  ZmqSocket refresh_backend_;
  ZmqSocket exit_;
  ZmqSocket cmd_;

  // Idle workers per pool; the back is the newest and is taken first.
  std::vector<std::string> outer_idle_;
  std::vector<std::string> inner_idle_;
  std::vector<std::string> refresh_idle_;
  std::vector<std::string> sync_idle_;

  std::map<int32_t, int32_t> refresh_states_;
  std::map<int32_t, std::shared_ptr<SyncStatus>> sync_status_;
  // Served from the back (newest first).
  std::vector<std::shared_ptr<RefreshRequest>> pending_refreshes_;
  std::vector<std::shared_ptr<SyncRequest>> pending_syncs_;

  std::map<int, std::unique_ptr<MessageHandler>> cmd_handlers_;
  MessageHandlerMap cmd_map_;
  std::function<void(bool)> command_hook_;
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_ROUTER_H_
