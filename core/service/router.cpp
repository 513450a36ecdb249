#include "core/service/router.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <zmq.h>

#include <atomic>
#include <utility>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/messaging/error_response.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/messaging/message_container.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/os/os_socket_address.h"
#include "core/foundation/os/port_fallback.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/service/kernel_messages.h"
#include "core/service/peer_address.h"
#include "core/service/peer_rights.h"
#include "core/store/models/database_init.h"

namespace qv {
namespace {

// Sends one frame with the given bytes; flags as zmq_send.
bool SendBytes(const ZmqSocket& socket, const std::string& bytes, int flags) {
  ZmqMsg frame;
  frame.SetData(bytes.data(), bytes.size());
  return frame.SendTo(socket, flags) == ERR_OK;
}

// True when a whole message waits on socket.
bool HasWaiting(const ZmqSocket& socket) {
  int events = 0;
  size_t size = sizeof(events);
  return zmq_getsockopt(socket.handle(), ZMQ_EVENTS, &events, &size) == 0 &&
         (events & ZMQ_POLLIN) != 0;
}

bool FrameIsReadyMsg(const ZmqMsg& frame) {
  return frame.size() == kReadyMsgSize && memcmp(frame.data(), READY_MSG, kReadyMsgSize) == 0;
}

// Copies the rest of the message being received on from to to, frame by frame, each with its
// "more" flag. When a send fails the rest is still read, so from is ready for its next message.
void RelayRest(const ZmqSocket& from, const ZmqSocket& to) {
  int more = 0;
  size_t size = sizeof(more);
  if (zmq_getsockopt(from.handle(), ZMQ_RCVMORE, &more, &size) != 0) return;
  bool sending = true;
  while (more) {
    ZmqMsg frame;
    if (frame.RecvFrom(from) != ERR_OK) return;
    more = frame.more();
    if (sending && frame.SendTo(to, more ? ZMQ_SNDMORE : 0) != ERR_OK) sending = false;
  }
}

class RouteStartupHandler : public TypedMessageHandler<> {
 public:
  err_t HandleMessage(const ZmqSocket& socket, const MsgHead&, void* context) override {
    if (err_t rc = static_cast<Router*>(context)->OuterFronterStartup(); rc != ERR_OK) return rc;
    RouteStartupResponse response;
    return response.SendTo(socket);
  }
};

class RouteShutdownHandler : public TypedMessageHandler<> {
 public:
  err_t HandleMessage(const ZmqSocket& socket, const MsgHead&, void* context) override {
    (void)static_cast<Router*>(context)->OuterFronterShutdown();
    RouteShutdownResponse response;
    return response.SendTo(socket);
  }
};

class SetRoutePortHandler : public TypedMessageHandler<MsgSetRoutePortRequest> {
 public:
  err_t HandleMessage(const ZmqSocket& socket, const MsgHead&, void* context) override {
    if (err_t rc = static_cast<Router*>(context)->SetOuterFronterPort(msg().new_port());
        rc != ERR_OK) {
      return rc;
    }
    SetRoutePortResponse response;
    return response.SendTo(socket);
  }
};

// ZeroMQ's I/O thread hands a socket's events to its monitor with a send that waits for a reader,
// and the socket's connections go on reporting after the close returns. A monitor reader closed
// first would hold that I/O thread for good, and with it every connection it serves (a peer
// endpoint opened later among them): monitoring stops before either closes, so late events are
// dropped.
void CloseOuterSocket(std::unique_ptr<ZmqSocket>* socket, std::unique_ptr<ZmqSocket>* monitor) {
  if (*socket && (*socket)->valid()) (void)zmq_socket_monitor((*socket)->handle(), nullptr, 0);
  socket->reset();
  monitor->reset();
}

// The address of the peer on fd when fd is a connection accepted on port, else "".
std::string PeerOfRouteConnection(int fd, int port) {
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  int local_port = -1;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      SocketAddressHost(local, &local_port).empty() || local_port != port) {
    return std::string();
  }
  sockaddr_storage peer{};
  length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::string();
  return SocketAddressHost(peer, nullptr);
}

}  // namespace

Router::Router(RouteAdmission::IsKnown is_known)
    : known_addresses_(LoadKnownPeerAddresses, KnownPeerTables()),
      admission_([this](int fd) { return PeerOfRouteConnection(fd, outer_port_); },
                 is_known ? std::move(is_known)
                          : RouteAdmission::IsKnown([this](const std::string& address) {
                              // A device recorded since the last read passes once it is read.
                              if (known_addresses_.Contains(address)) return true;
                              known_addresses_.ReloadSoon();
                              return false;
                            })),
      inner_fronter_(GetGlobalContext(), ZMQ_ROUTER, 0),
      inner_pull_fronter_(GetGlobalContext(), ZMQ_PULL, 0),
      sync_fronter_(GetGlobalContext(), ZMQ_PULL, 0),
      refresh_fronter_(GetGlobalContext(), ZMQ_PULL, 0),
      outer_backend_(GetGlobalContext(), ZMQ_ROUTER, 0),
      inner_backend_(GetGlobalContext(), ZMQ_ROUTER, 0),
      sync_backend_(GetGlobalContext(), ZMQ_ROUTER, 0),
      refresh_backend_(GetGlobalContext(), ZMQ_ROUTER, 0),
      exit_(GetGlobalContext(), ZMQ_SUB, 0),
      cmd_(GetGlobalContext(), ZMQ_ROUTER, 0) {
  cmd_handlers_[MC_SET_ROUTE_PORT_REQUEST] = std::make_unique<SetRoutePortHandler>();
  cmd_handlers_[MC_ROUTE_STARTUP_REQUEST] = std::make_unique<RouteStartupHandler>();
  cmd_handlers_[MC_ROUTE_SHUTDOWN_REQUEST] = std::make_unique<RouteShutdownHandler>();
  for (auto& [code, handler] : cmd_handlers_) cmd_map_[code] = handler.get();
}

Router::~Router() { CloseOuterSocket(&outer_fronter_, &outer_monitor_); }

err_t Router::Startup() {
  // A router without one of its own sockets (the process out of descriptors, say) would never
  // hear the exit broadcast, and its stop would wait for ever: it does not start, and a later
  // start makes them anew.
  for (const ZmqSocket* socket :
       {&inner_fronter_, &inner_pull_fronter_, &sync_fronter_, &refresh_fronter_, &outer_backend_,
        &inner_backend_, &sync_backend_, &refresh_backend_, &exit_, &cmd_}) {
    if (socket->handle() == nullptr) {
      QV_LOG_E("Startup Router fail : %s", quorvel_strerror(ERR_ZMQ));
      return ERR_ZMQ;
    }
  }
  if (int rc = known_addresses_.Start(); rc != 0) {
    // Without it no address but loopback counts as known while strangers hold their share.
    QV_LOG_E("Start the known addresses' thread fail : %d", rc);
  }
  (void)Initialize();
  if (OsThread::Startup() != 0) {
    QV_LOG_E("Start thread fail");
    return ERR_OS_THREAD;
  }
  return ERR_OK;
}

err_t Router::Initialize() {
  if (err_t rc = OuterFronterStartup(); rc != ERR_OK) {
    QV_LOG_E("RouteStartup fail : %s", quorvel_strerror(rc));
  }
  // Bind failures are logged by the socket layer; the router runs with what it has.
  (void)outer_backend_.Bind(outer_backend_uri);
  (void)inner_fronter_.Bind(inner_fronter_uri);
  (void)inner_pull_fronter_.Bind(inner_pull_fronter_uri);
  (void)inner_backend_.Bind(inner_backend_uri);
  (void)sync_fronter_.Bind(sync_fronter_uri);
  (void)sync_backend_.Bind(sync_backend_uri);
  (void)refresh_fronter_.Bind(refresh_fronter_uri);
  (void)refresh_backend_.Bind(refresh_backend_uri);
  (void)cmd_.Bind(router_cmd_uri);
  (void)exit_.Connect(exit_uri);
  return ERR_OK;
}

err_t Router::Shutdown() {
  (void)OsThread::Shutdown();
  known_addresses_.Stop();
  return ERR_OK;
}

int Router::Run() {
  for (;;) {
    zmq_pollitem_t items[ITEM_COUNT] = {
        {sync_backend_.handle(), 0, ZMQ_POLLIN, 0},
        {refresh_backend_.handle(), 0, ZMQ_POLLIN, 0},
        {outer_backend_.handle(), 0, ZMQ_POLLIN, 0},
        {inner_backend_.handle(), 0, ZMQ_POLLIN, 0},
        {sync_fronter_.handle(), 0, ZMQ_POLLIN, 0},
        {refresh_fronter_.handle(), 0, ZMQ_POLLIN, 0},
        {outer_fronter_ ? outer_fronter_->handle() : nullptr, -1, ZMQ_POLLIN, 0},
        {inner_fronter_.handle(), 0, ZMQ_POLLIN, 0},
        {exit_.handle(), 0, ZMQ_POLLIN, 0},
        {cmd_.handle(), 0, ZMQ_POLLIN, 0},
        {inner_pull_fronter_.handle(), 0, ZMQ_POLLIN, 0},
        {outer_monitor_ ? outer_monitor_->handle() : nullptr, -1, ZMQ_POLLIN, 0},
    };
    // Peer and inner requests wait in their sockets until a worker of their pool is idle; sync
    // and refresh requests are always taken, and queued here when no worker is idle.
    if (!outer_fronter_ || outer_idle_.empty()) items[ITEM_OUTER_FRONTER].events = 0;
    if (!outer_monitor_) items[ITEM_OUTER_MONITOR].events = 0;
    if (inner_idle_.empty()) {
      items[ITEM_INNER_FRONTER].events = 0;
      items[ITEM_INNER_PULL_FRONTER].events = 0;
    }
    PollOutcome outcome = PollItems(items, ITEM_COUNT, -1, /*check_abort=*/false);
    if (outcome == POLL_TERMINATED) return 0;
    if (outcome != POLL_READY) continue;

    auto ready = [&items](int index) { return (items[index].revents & ZMQ_POLLIN) != 0; };
    // Connections are let in or shut down before any request is taken.
    if (ready(ITEM_OUTER_MONITOR) && outer_monitor_) ServeOuterMonitor();
    if (ready(ITEM_SYNC_BACKEND)) GatherSync();
    if (ready(ITEM_REFRESH_BACKEND)) GatherRefresh();
    if (ready(ITEM_OUTER_BACKEND)) GatherOuter();
    if (ready(ITEM_INNER_BACKEND)) GatherInner();
    if (ready(ITEM_SYNC_FRONTER)) DistributeSync();
    if (ready(ITEM_REFRESH_FRONTER)) DistributeRefresh();
    // A command served below may have closed the fronter; the poll result belongs to this pass.
    if (ready(ITEM_OUTER_FRONTER) && outer_fronter_ && !outer_idle_.empty()) DistributeOuter();
    if (ready(ITEM_EXIT)) return 0;
    if (ready(ITEM_CMD)) ServeCommand();
    // One idle inner worker may be all there is: at most one inner request per pass.
    if (!inner_idle_.empty()) {
      if (ready(ITEM_INNER_FRONTER)) {
        DistributeInner();
      } else if (ready(ITEM_INNER_PULL_FRONTER)) {
        DistributeInnerPull();
      }
    }
  }
}

// ---- worker envelopes ----

bool Router::RecvWorker(const ZmqSocket& backend, std::string* worker) {
  ZmqIdentify envelope;
  if (envelope.RecvFrom(backend) != ERR_OK) {
    DrainRest(backend);
    return false;
  }
  *worker = envelope.identity();
  if (!envelope.more()) {
    QV_LOG_E("Worker answer ends after its envelope");
    return false;
  }
  return true;
}

bool Router::RecvReplyAddress(const ZmqSocket& backend, std::string* address, bool* ready) {
  ZmqMsg frame;
  if (frame.RecvFrom(backend) != ERR_OK) {
    DrainRest(backend);
    return false;
  }
  *ready = FrameIsReadyMsg(frame);
  address->assign(static_cast<const char*>(frame.data()), frame.size());
  return true;
}

void Router::SendToBackend(const ZmqSocket& backend, const std::string& worker, Message* request) {
  if (!SendBytes(backend, worker, ZMQ_SNDMORE) || !SendBytes(backend, "", ZMQ_SNDMORE) ||
      !SendBytes(backend, "", ZMQ_SNDMORE) || !SendBytes(backend, "", ZMQ_SNDMORE)) {
    return;
  }
  (void)request->SendTo(backend);
}

void Router::SendSyncRequestToBackend(const std::string& worker, SyncRequest* request) {
  SendToBackend(sync_backend_, worker, request);
}

// ---- inner requests ----

void Router::DistributeInner() {
  std::string worker = std::move(inner_idle_.back());
  inner_idle_.pop_back();
  if (!SendBytes(inner_backend_, worker, ZMQ_SNDMORE) ||
      !SendBytes(inner_backend_, "", ZMQ_SNDMORE)) {
    DrainRest(inner_fronter_);
    return;
  }
  ZmqMsg first;
  if (first.RecvFrom(inner_fronter_) != ERR_OK) return;
  const bool more = first.more();
  if (first.SendTo(inner_backend_, more ? ZMQ_SNDMORE : 0) != ERR_OK) {
    DrainMessage(inner_fronter_, more);
    return;
  }
  RelayRest(inner_fronter_, inner_backend_);
}

void Router::DistributeInnerPull() {
  std::string worker = std::move(inner_idle_.back());
  inner_idle_.pop_back();
  // Nobody waits for the answer: the reply address is empty.
  if (!SendBytes(inner_backend_, worker, ZMQ_SNDMORE) ||
      !SendBytes(inner_backend_, "", ZMQ_SNDMORE) || !SendBytes(inner_backend_, "", ZMQ_SNDMORE) ||
      !SendBytes(inner_backend_, "", ZMQ_SNDMORE)) {
    ZmqMsg dropped;
    if (dropped.RecvFrom(inner_pull_fronter_) == ERR_OK)
      DrainMessage(inner_pull_fronter_, dropped.more());
    return;
  }
  ZmqMsg first;
  if (first.RecvFrom(inner_pull_fronter_) != ERR_OK) return;
  const bool more = first.more();
  if (first.SendTo(inner_backend_, more ? ZMQ_SNDMORE : 0) != ERR_OK) {
    DrainMessage(inner_pull_fronter_, more);
    return;
  }
  RelayRest(inner_pull_fronter_, inner_backend_);
}

void Router::GatherInner() {
  std::string worker;
  if (!RecvWorker(inner_backend_, &worker)) return;
  inner_idle_.push_back(worker);
  std::string address;
  bool ready = false;
  if (!RecvReplyAddress(inner_backend_, &address, &ready)) return;
  if (ready || address.empty()) {
    // READY_MSG, or the answer to a one-way request: read to the last frame and drop.
    DrainRest(inner_backend_);
    return;
  }
  ZmqMsg delimiter;
  if (delimiter.RecvFrom(inner_backend_) != ERR_OK) return;
  if (!delimiter.more()) return;
  if (!SendBytes(inner_fronter_, address, ZMQ_SNDMORE) ||
      !SendBytes(inner_fronter_, "", ZMQ_SNDMORE)) {
    DrainRest(inner_backend_);
    return;
  }
  RelayRest(inner_backend_, inner_fronter_);
}

// ---- peer requests ----

void Router::DistributeOuter() {
  const ZmqSocket& fronter = *outer_fronter_;
  // The frames that came off the connection carry its properties; the peer address is read
  // before a frame is sent on, since sending drops them. The identity frame is the router's own,
  // so the delimiter that follows it is asked as well.
  zmq_msg_t identity;
  zmq_msg_init(&identity);
  if (zmq_msg_recv(&identity, fronter.handle(), 0) < 0) {
    zmq_msg_close(&identity);
    return;
  }
  std::string peer_identity(static_cast<const char*>(zmq_msg_data(&identity)),
                            zmq_msg_size(&identity));
  const char* property = zmq_msg_gets(&identity, "Peer-Address");
  std::string address = property ? CanonicalHostAddress(property) : std::string();
  const bool more = zmq_msg_more(&identity) != 0;
  zmq_msg_close(&identity);

  // An honest peer's REQ socket sends [empty][head] or [empty][head][body]; anything else is
  // read to its end and dropped here, so the worker and the next request are not disturbed.
  if (!more) return;
  zmq_msg_t delimiter;
  zmq_msg_init(&delimiter);
  if (zmq_msg_recv(&delimiter, fronter.handle(), 0) < 0) {
    zmq_msg_close(&delimiter);
    return;
  }
  if (address.empty()) {
    if (const char* from_wire = zmq_msg_gets(&delimiter, "Peer-Address")) {
      address = CanonicalHostAddress(from_wire);
    }
  }
  const bool delimited = zmq_msg_size(&delimiter) == 0 && zmq_msg_more(&delimiter) != 0;
  const bool delimiter_more = zmq_msg_more(&delimiter) != 0;
  zmq_msg_close(&delimiter);
  if (!delimited) {
    QV_LOG_W("Drop peer request from (%s): no delimiter", address.c_str());
    DrainMessage(fronter, delimiter_more);
    return;
  }
  ZmqMsg head;
  if (head.RecvFrom(fronter) != ERR_OK) return;
  ZmqMsg body;
  bool has_body = head.more();
  if (has_body) {
    if (body.RecvFrom(fronter) != ERR_OK) return;
    if (body.more()) {
      QV_LOG_W("Drop peer request from (%s): too many frames", address.c_str());
      DrainMessage(fronter, true);
      // The peer's socket waits for one answer: it is told the request was malformed.
      if (SendBytes(fronter, peer_identity, ZMQ_SNDMORE) && SendBytes(fronter, "", ZMQ_SNDMORE)) {
        (void)ErrorResponse(ERR_INVALID_MSG).SendTo(fronter);
      }
      return;
    }
  }

  std::string worker = std::move(outer_idle_.back());
  outer_idle_.pop_back();
  if (!SendBytes(outer_backend_, worker, ZMQ_SNDMORE) ||
      !SendBytes(outer_backend_, "", ZMQ_SNDMORE) ||
      !SendBytes(outer_backend_, EncodePeerEnvelope(peer_identity, address), ZMQ_SNDMORE) ||
      !SendBytes(outer_backend_, "", ZMQ_SNDMORE)) {
    return;
  }
  if (head.SendTo(outer_backend_, has_body ? ZMQ_SNDMORE : 0) != ERR_OK) return;
  if (has_body) (void)body.SendTo(outer_backend_, 0);
}

void Router::GatherOuter() {
  std::string worker;
  if (!RecvWorker(outer_backend_, &worker)) return;
  outer_idle_.push_back(worker);
  std::string address;
  bool ready = false;
  if (!RecvReplyAddress(outer_backend_, &address, &ready)) return;
  std::string peer_identity;
  // With the fronter closed (or moved) meanwhile, nobody can be answered: read to the end so the
  // next answer starts at a worker identity.
  if (ready || !outer_fronter_ || !DecodePeerEnvelope(address, &peer_identity, nullptr)) {
    DrainRest(outer_backend_);
    return;
  }
  ZmqMsg delimiter;
  if (delimiter.RecvFrom(outer_backend_) != ERR_OK) return;
  if (!delimiter.more()) return;
  if (!SendBytes(*outer_fronter_, peer_identity, ZMQ_SNDMORE) ||
      !SendBytes(*outer_fronter_, "", ZMQ_SNDMORE)) {
    DrainRest(outer_backend_);
    return;
  }
  RelayRest(outer_backend_, *outer_fronter_);
}

// ---- refreshes ----

void Router::DistributeRefresh() {
  auto request = std::make_shared<RefreshRequest>();
  if (err_t rc = request->RecvFrom(refresh_fronter_, EL_NONE, nullptr); rc != ERR_OK) {
    DrainRest(refresh_fronter_);
    QV_LOG_E("Drop unreadable refresh request : %s", quorvel_strerror(rc));
    return;
  }
  const int32_t tree_id = request->msg().tree_id();
  auto found = refresh_states_.find(tree_id);
  if (found != refresh_states_.end()) {
    if (found->second == REFRESH_PENDING) return;
    if (found->second == REFRESH_RUNNING) {
      // One more run follows the current one.
      found->second = REFRESH_PENDING;
      return;
    }
  }
  if (!refresh_idle_.empty()) {
    std::string worker = std::move(refresh_idle_.back());
    refresh_idle_.pop_back();
    SendToBackend(refresh_backend_, worker, request.get());
    refresh_states_[tree_id] = REFRESH_RUNNING;
  } else {
    refresh_states_[tree_id] = REFRESH_PENDING;
    pending_refreshes_.push_back(std::move(request));
  }
}

void Router::GatherRefresh() {
  std::string worker;
  if (!RecvWorker(refresh_backend_, &worker)) return;
  std::string address;
  bool ready = false;
  if (!RecvReplyAddress(refresh_backend_, &address, &ready)) {
    refresh_idle_.push_back(worker);
    return;
  }
  if (ready) {
    DrainRest(refresh_backend_);
  } else {
    ZmqMsg delimiter;
    RefreshResponse response;
    err_t rc = delimiter.RecvFrom(refresh_backend_);
    if (rc == ERR_OK) rc = response.RecvFrom(refresh_backend_, EL_NONE, nullptr);
    if (rc != ERR_OK) {
      DrainRest(refresh_backend_);
      QV_LOG_E("Recv refresh response fail : %s", quorvel_strerror(rc));
    } else {
      const int32_t tree_id = response.msg().tree_id();
      auto found = refresh_states_.find(tree_id);
      if (found != refresh_states_.end()) {
        if (found->second == REFRESH_PENDING && pending_refreshes_.empty()) {
          found->second = REFRESH_RUNNING;
          RefreshRequest again;
          again.mutable_msg()->set_tree_id(tree_id);
          SendToBackend(refresh_backend_, worker, &again);
          return;
        }
        if (found->second == REFRESH_PENDING) {
          // Other trees wait: its next run goes behind them (the queue is taken from its back),
          // or a tree whose refresh outlasts the refresh period (one among thousands of trees
          // in its sync) would hold the worker for ever.
          auto again = std::make_shared<RefreshRequest>();
          again->mutable_msg()->set_tree_id(tree_id);
          pending_refreshes_.insert(pending_refreshes_.begin(), std::move(again));
        }
        if (found->second == REFRESH_RUNNING) found->second = REFRESH_IDLE;
      }
    }
  }
  if (!pending_refreshes_.empty()) {
    std::shared_ptr<RefreshRequest> next = std::move(pending_refreshes_.back());
    pending_refreshes_.pop_back();
    SendToBackend(refresh_backend_, worker, next.get());
    refresh_states_[next->msg().tree_id()] = REFRESH_RUNNING;
  } else {
    refresh_idle_.push_back(worker);
  }
}

// ---- syncs ----

void Router::DistributeSync() {
  auto request = std::make_shared<SyncRequest>();
  if (err_t rc = request->RecvFrom(sync_fronter_, EL_NONE, nullptr); rc != ERR_OK) {
    DrainRest(sync_fronter_);
    QV_LOG_E("Drop unreadable sync request : %s", quorvel_strerror(rc));
    return;
  }
  const int32_t local = request->msg().local_tree_id();
  const int32_t remote = request->msg().remote_tree_id();
  const bool is_manual = request->msg().is_manual();
  auto found = sync_status_.find(local);
  if (found != sync_status_.end() &&
      (found->second->state == SYNC_RUNNING || found->second->state == SYNC_PENDING)) {
    SyncStatus& status = *found->second;
    status.state = SYNC_PENDING;
    auto [entry, inserted] = status.remote_trees.emplace(remote, is_manual);
    if (!inserted) entry->second = entry->second || is_manual;
    return;
  }
  auto status = std::make_shared<SyncStatus>();
  if (!sync_idle_.empty()) {
    std::string worker = std::move(sync_idle_.back());
    sync_idle_.pop_back();
    SendSyncRequestToBackend(worker, request.get());
    status->state = SYNC_RUNNING;
  } else {
    status->state = SYNC_PENDING;
    status->remote_trees[remote] = is_manual;
    pending_syncs_.push_back(std::move(request));
  }
  sync_status_[local] = std::move(status);
}

void Router::GatherSync() {
  std::string worker;
  if (!RecvWorker(sync_backend_, &worker)) return;
  std::string address;
  bool ready = false;
  if (!RecvReplyAddress(sync_backend_, &address, &ready)) {
    sync_idle_.push_back(worker);
    return;
  }
  if (ready) {
    DrainRest(sync_backend_);
  } else {
    ZmqMsg delimiter;
    SyncResponse response;
    err_t rc = delimiter.RecvFrom(sync_backend_);
    if (rc == ERR_OK) rc = response.RecvFrom(sync_backend_, EL_NONE, nullptr);
    if (rc != ERR_OK) {
      DrainRest(sync_backend_);
      QV_LOG_E("Recv sync response fail : %s", quorvel_strerror(rc));
    } else {
      const int32_t local = response.msg().local_tree_id();
      auto found = sync_status_.find(local);
      if (found != sync_status_.end()) {
        SyncStatus& status = *found->second;
        if (status.state == SYNC_PENDING && !status.remote_trees.empty()) {
          // The next remote tree of the same local tree runs on the same worker, smallest first.
          auto next = status.remote_trees.begin();
          SyncRequest again;
          again.mutable_msg()->set_local_tree_id(local);
          again.mutable_msg()->set_remote_tree_id(next->first);
          again.mutable_msg()->set_is_manual(next->second);
          status.remote_trees.erase(next);
          if (status.remote_trees.empty()) status.state = SYNC_RUNNING;
          SendSyncRequestToBackend(worker, &again);
          return;
        }
        if (status.state == SYNC_RUNNING) status.state = SYNC_IDLE;
      }
    }
  }
  if (!pending_syncs_.empty()) {
    std::shared_ptr<SyncRequest> next = std::move(pending_syncs_.back());
    pending_syncs_.pop_back();
    const int32_t local = next->msg().local_tree_id();
    const int32_t remote = next->msg().remote_tree_id();
    std::shared_ptr<SyncStatus>& status = sync_status_[local];
    if (!status) status = std::make_shared<SyncStatus>();
    auto entry = status->remote_trees.find(remote);
    if (entry != status->remote_trees.end()) {
      next->mutable_msg()->set_is_manual(entry->second);
      status->remote_trees.erase(entry);
    }
    if (status->remote_trees.empty()) status->state = SYNC_RUNNING;
    SendSyncRequestToBackend(worker, next.get());
  } else {
    sync_idle_.push_back(worker);
  }
}

// ---- commands and the peer endpoint ----

void Router::TakeWaiting() {
  while (HasWaiting(sync_backend_)) GatherSync();
  while (HasWaiting(refresh_backend_)) GatherRefresh();
  while (HasWaiting(outer_backend_)) GatherOuter();
  while (HasWaiting(inner_backend_)) GatherInner();
  while (HasWaiting(sync_fronter_)) DistributeSync();
  while (HasWaiting(refresh_fronter_)) DistributeRefresh();
}

void Router::ServeCommand() {
  if (command_hook_) command_hook_(false);
  // Whoever hands the router work and then sends a command counts on that work being taken by
  // the time the answer comes. The poll that saw the command may have looked at the other
  // sockets before that work arrived, and a pass takes at most one message from each: what
  // waits is taken first. Peer and inner requests wait for an idle worker, as they always do.
  TakeWaiting();
  MessageContainer container(&cmd_map_, /*has_identity=*/true);
  (void)container.RecvAndHandleSingleMessage(cmd_, this);
  if (command_hook_) command_hook_(true);
}

std::unique_ptr<ZmqSocket> Router::NewOuterSocket(std::unique_ptr<ZmqSocket>* monitor) {
  auto socket = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_ROUTER, 0);
  if (!socket->valid()) return nullptr;
  // Peers can send anything: cap one message, and take IPv6 peers as well as IPv4 ones.
  if (socket->SetMaxMsgSize(kPeerMaxMsgSize) != ERR_OK) return nullptr;
  int ipv6 = 1;
  if (zmq_setsockopt(socket->handle(), ZMQ_IPV6, &ipv6, sizeof(ipv6)) != 0) {
    QV_LOG_E("Set ZMQ_IPV6 fail : %s", zmq_strerror(zmq_errno()));
    return nullptr;
  }
  // ZeroMQ keeps every connection a peer opens; the monitor names each one's descriptor, so
  // that connections beyond their share can be shut down. Each socket gets an endpoint of its
  // own, since the old one may still be closing when the port moves.
  static std::atomic<int> serial{0};
  std::string endpoint;
  StringFormat(&endpoint, "inproc://route_monitor.%d", serial.fetch_add(1));
  if (zmq_socket_monitor(socket->handle(), endpoint.c_str(),
                         ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0) {
    QV_LOG_E("Monitor outer_fronter fail : %s", zmq_strerror(zmq_errno()));
    return nullptr;
  }
  auto events = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_PAIR, 0);
  // ZeroMQ's I/O thread waits when a monitor's queue is full: never let it fill.
  int unbounded = 0;
  if (!events->valid() ||
      zmq_setsockopt(events->handle(), ZMQ_RCVHWM, &unbounded, sizeof(unbounded)) != 0 ||
      events->Connect(endpoint) != ERR_OK) {
    QV_LOG_E("Connect to the outer_fronter monitor fail");
    return nullptr;
  }
  *monitor = std::move(events);
  return socket;
}

void Router::SetOuterSocket(std::unique_ptr<ZmqSocket> socket, std::unique_ptr<ZmqSocket> monitor,
                            int port) {
  CloseOuterSocket(&outer_fronter_, &outer_monitor_);
  outer_fronter_ = std::move(socket);
  outer_monitor_ = std::move(monitor);
  outer_port_ = port;
  admission_.Reset();
}

void Router::ServeOuterMonitor() {
  for (;;) {
    zmq_msg_t event;
    zmq_msg_init(&event);
    if (zmq_msg_recv(&event, outer_monitor_->handle(), ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&event);
      return;
    }
    // An event is its kind (16 bits) and value (32 bits), then a frame naming the listening
    // endpoint, not the peer.
    const bool whole = zmq_msg_size(&event) >= sizeof(uint16_t) + sizeof(uint32_t);
    uint16_t kind = 0;
    uint32_t fd = 0;
    if (whole) {
      memcpy(&kind, zmq_msg_data(&event), sizeof(kind));
      memcpy(&fd, static_cast<const char*>(zmq_msg_data(&event)) + sizeof(kind), sizeof(fd));
    }
    const bool more = zmq_msg_more(&event) != 0;
    zmq_msg_close(&event);
    DrainMessage(*outer_monitor_, more);
    if (!whole) continue;
    if (kind == ZMQ_EVENT_DISCONNECTED) {
      admission_.OnDisconnected(static_cast<int>(fd));
      continue;
    }
    if (kind != ZMQ_EVENT_ACCEPTED) continue;
    // The connection may be gone already, its descriptor then closed or another's.
    const std::string address = PeerOfRouteConnection(static_cast<int>(fd), outer_port_);
    if (address.empty()) continue;
    const auto now = RouteAdmission::Clock::now();
    if (admission_.OnAccepted(static_cast<int>(fd), address, now)) continue;
    // Checked again right before: shut down only a connection from that address to this port.
    if (PeerOfRouteConnection(static_cast<int>(fd), outer_port_) == address) {
      (void)shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    // Logged once a while, since such hosts may reconnect in a loop.
    if (now - last_refusal_log_ >= std::chrono::seconds(10)) {
      last_refusal_log_ = now;
      const int held = admission_.held(address);
      if (held > RouteAdmission::kPerAddress) {
        QV_LOG_W("Refuse a route connection from %s: it holds %d connections", address.c_str(),
                 held - 1);
      } else {
        QV_LOG_W("Refuse a route connection from %s: unknown addresses hold %d connections",
                 address.c_str(), admission_.unknown_held() - 1);
      }
    }
  }
}

err_t Router::OuterFronterStartup() {
  if (outer_fronter_) return ERR_OK;
  std::unique_ptr<ZmqSocket> monitor;
  std::unique_ptr<ZmqSocket> socket = NewOuterSocket(&monitor);
  if (!socket) return ERR_ZMQ;
  const int configured = Config::route_port();
  int port = configured;
  std::string address;
  if (err_t rc = BindWithFallback(
          configured,
          [&](int tried) {
            StringFormat(&address, "tcp://*:%d", tried);
            return socket->Bind(address);
          },
          [&](int, err_t failure) {
            QV_LOG_E("Bind outer_fronter(%s) fail : %s", address.c_str(),
                     quorvel_strerror(failure));
          },
          &port);
      rc != ERR_OK) {
    return rc;
  }
  if (port != configured) {
    if (err_t rc = SaveRoutePort(port); rc != ERR_OK) {
      // A socket on a port that no row announces would be reached by nobody: drop it, so the
      // next start of the endpoint tries again.
      QV_LOG_E("SaveRoutePort() fail.");
      CloseOuterSocket(&socket, &monitor);
      return rc;
    }
    Config::set_route_port(port);
  }
  SetOuterSocket(std::move(socket), std::move(monitor), port);
  return ERR_OK;
}

err_t Router::OuterFronterShutdown() {
  SetOuterSocket(nullptr, nullptr, 0);
  return ERR_OK;
}

err_t Router::SetOuterFronterPort(int port) {
  if (port == Config::route_port()) return ERR_OK;
  if (!outer_fronter_) {
    // Nothing listens: the next start of the endpoint opens the saved port.
    if (err_t rc = SaveRoutePort(port); rc != ERR_OK) return rc;
    Config::set_route_port(port);
    return ERR_OK;
  }
  std::unique_ptr<ZmqSocket> monitor;
  std::unique_ptr<ZmqSocket> socket = NewOuterSocket(&monitor);
  if (!socket) return ERR_ZMQ;
  std::string address;
  StringFormat(&address, "tcp://*:%d", port);
  if (err_t rc = socket->Bind(address); rc != ERR_OK) {
    QV_LOG_E("Set New OuterFronter Port(%d) fail : %s", port, quorvel_strerror(rc));
    return rc == ERR_ADDRINUSE ? ERR_ADDRINUSE : ERR_ZMQ;
  }
  // Save before the swap: a failed save closes the new socket and leaves the old port in the
  // socket, the row and Config.
  if (err_t rc = SaveRoutePort(port); rc != ERR_OK) {
    CloseOuterSocket(&socket, &monitor);
    return rc;
  }
  SetOuterSocket(std::move(socket), std::move(monitor), port);
  Config::set_route_port(port);
  return ERR_OK;
}

}  // namespace qv
