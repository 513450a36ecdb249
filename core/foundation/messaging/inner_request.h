// Hand-offs of one piece of work to another thread of the process. Each Issue function opens its
// own short-lived socket (linger 0) on the process-wide context, connects to an in-process
// endpoint of the router or the discover worker, sends (HandOffSocket: never an unbounded wait),
// and closes. Most are fire-and-forget (PUSH); the router commands and IssueErasePeer wait for
// their answer, within a bound and reading the abort flag.
//
// Thread contract: any thread may call these functions; each call uses sockets of its own.
#ifndef QV_CORE_FOUNDATION_MESSAGING_INNER_REQUEST_H_
#define QV_CORE_FOUNDATION_MESSAGING_INNER_REQUEST_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "kernel.pb.h"

namespace qv {

using RefreshRequest = TypedRequest<MC_REFRESH_REQUEST, MsgRefreshRequest>;
using SyncRequest = TypedRequest<MC_SYNC_REQUEST, MsgSyncRequest>;
using DiscoverPeerEraseRequest =
    TypedRequest<MC_DISCOVER_PEER_ERASE_REQUEST, MsgDiscoverPeerEraseRequest>;
using DiscoverPeerEraseResponse = TypedResponse<MC_DISCOVER_PEER_ERASE_RESPONSE>;
using DhtAnnounceRequest = TypedRequest<MC_DHT_ANNOUNCE_REQUEST>;
using BroadcastRequest = TypedRequest<MC_BROADCAST_REQUEST>;
using IssueTokenChangedRequest =
    TypedRequest<MC_ISSUE_TOKEN_CHANGED_REQUEST, MsgIssueTokenChangedRequest>;
using IssuePushDeviceInfoRequest =
    TypedRequest<MC_ISSUE_PUSH_DEVICE_INFO_REQUEST, MsgIssuePushDeviceInfoRequest>;
using IssuePushDeviceMetaRequest =
    TypedRequest<MC_ISSUE_PUSH_DEVICE_META_REQUEST, MsgIssuePushDeviceMetaRequest>;
using IssuePushSyncInfoRequest =
    TypedRequest<MC_ISSUE_PUSH_SYNC_INFO_REQUEST, MsgIssuePushSyncInfoRequest>;
using IssuePushTreeInfoRequest =
    TypedRequest<MC_ISSUE_PUSH_TREE_INFO_REQUEST, MsgIssuePushTreeInfoRequest>;
using RouteStartupRequest = TypedRequest<MC_ROUTE_STARTUP_REQUEST>;
using RouteStartupResponse = TypedResponse<MC_ROUTE_STARTUP_RESPONSE>;
using RouteShutdownRequest = TypedRequest<MC_ROUTE_SHUTDOWN_REQUEST>;
using RouteShutdownResponse = TypedResponse<MC_ROUTE_SHUTDOWN_RESPONSE>;
using DiscoverSetBackgroundRequest = TypedRequest<MC_DISCOVER_SET_BACKGROUND_REQUEST>;
using DiscoverSetForegroundRequest = TypedRequest<MC_DISCOVER_SET_FOREGROUND_REQUEST>;

// How long the Issue functions that wait give the other thread to answer.
inline constexpr int kIssueReplyTimeoutMs = 10000;
// How long a hand-off waits for the receiving thread's socket to take it.
inline constexpr int kHandOffWaitMs = 10000;

// A socket for one hand-off to another thread (PUSH, or REQ when an answer follows): connected on
// construction, closed (linger 0) on destruction. Messages sent before the close are already in
// the in-process pipe and are delivered.
//
// The threads of the core stop one after another at shutdown. A receiver that closes after this
// socket connected to it leaves the socket with nobody to send to, where a plain send would wait
// forever (and the stop of the sending thread with it): Send waits a bounded time instead, reading
// the abort flag.
class HandOffSocket {
 public:
  HandOffSocket(int type, const char* endpoint);
  // Sends at EL_NONE once the socket can take the message: at once in the usual case, even while
  // shutdown runs; otherwise it waits at most kHandOffWaitMs, leaving when the abort flag is raised
  // (ERR_TIMEOUT, logged). Other failures are logged by the framing.
  [[nodiscard]] err_t Send(Message* message);
  const ZmqSocket& socket() const { return socket_; }

 private:
  ZmqSocket socket_;
  std::string endpoint_;
  bool connected_;
};

// A PUSH hand-off whose outcome nobody needs.
class IssuePushSocket {
 public:
  explicit IssuePushSocket(const char* endpoint);
  // As HandOffSocket::Send; failures are logged and otherwise ignored.
  void Send(Message* message);

 private:
  HandOffSocket hand_off_;
};

// Hands the request to endpoint on a REQ socket of its own (as HandOffSocket::Send) and waits at
// most timeout_ms for the answer, reading the abort flag at least once a second (ERR_TIMEOUT when
// it is raised). The socket is closed afterwards, so a late answer is dropped.
[[nodiscard]] err_t IssueAndWait(const char* endpoint, Message* request, Message* response,
                                 int timeout_ms);

// To the inner workers ("inproc://inner_pull_fronter"). A device_id of -1 leaves the field
// absent where the request allows it (every device).
void IssuePushDeviceMeta(int device_id);
void IssuePushSyncInfo(int sync_id, int device_id);
void IssuePushDeviceInfo(int device_id);
void IssueTokenChanged(const std::string& origin_token);
void IssuePushTreeInfo(int tree_id);

// To the discover worker ("inproc://discover_pull").
void IssueDiscoverBroadcast();
void IssueDiscover();
void IssueDiscoverSetBackground();
void IssueDiscoverSetForeground();

// To the sync workers ("inproc://sync_fronter"); is_manual is always false.
void IssueSync(int local_tree_id, int remote_tree_id);
// Many syncs over one socket. The context holds a bounded number of sockets, and a closed one
// counts until the receiving thread has let go of it, so a burst of one socket per request runs
// the process out of sockets. Returns the pairs that were not handed off (no socket could be
// opened, or the workers took nothing for kHandOffWaitMs), logged, for the caller to ask again.
[[nodiscard]] std::vector<std::pair<int, int>> IssueSyncs(
    const std::vector<std::pair<int, int>>& pairs, bool is_manual = false);
// One sync for each enabled normal local tree of the sync with the remote tree.
void IssueSyncWithRemoteTree(int sync_id, int remote_tree_id);
// When the local tree is an enabled normal tree of the sync: one sync with every other normal
// tree of the sync, local or remote, enabled or not.
void IssueSyncWithLocalTree(int sync_id, int local_tree_id);
// IssueSyncWithRemoteTree for every normal tree of the device.
void IssueSyncWithDevice(int device_id);

// To the refresh workers ("inproc://refresh_fronter").
void IssueRefresh(int tree_id);
// Many refreshes over one socket (see IssueSyncs); a tree not handed off is logged.
void IssueRefreshes(const std::vector<int32_t>& tree_ids);
// Every normal tree of the sync.
void IssueRefreshWithSyncId(int sync_id);
// Every normal local tree.
void IssueAllRefresh();

// To the discover worker's commands ("inproc://discover_cmd"). IssueEraseAllPeer forgets every
// peer under the account's hash and does not wait. IssueErasePeer forgets the device's stored
// addresses at the port under the current account's hash and waits (bounded) for the answer,
// whose content is not used.
void IssueEraseAllPeer(const char* account_name);
void IssueErasePeer(int device_id, int port);

// The router's commands ("inproc://router_cmd"): open or close the route socket. ERR_TIMEOUT when
// no answer comes in time or the abort flag is raised, else the answer's status.
[[nodiscard]] err_t IssueRouteStartup();
[[nodiscard]] err_t IssueRouteShutdown();

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_MESSAGING_INNER_REQUEST_H_
