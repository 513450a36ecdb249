/*
 * Passes work between threads as typed messages over in-process zmq sockets. The Issue functions
 * fill a request and send it through a HandOffSocket, which polls for room before sending, so a
 * vanished receiver costs a bounded wait. Single pushes go through PushOne and drop the outcome.
 * The batch functions keep one socket for the whole list and stop at the first failure.
 * IssueAndWait also reads the answer, on the same REQ socket.
 */
#include "core/foundation/messaging/inner_request.h"

#include <stddef.h>
#include <zmq.h>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_poll.h"

namespace qv {

namespace {

ZmqSocket HandOffSocketOfType(int type) {
  ZmqSocket socket(GetGlobalContext(), type, 0);
  // Covers a receiver that closes between the wait for room and the send.
  int timeout = kHandOffWaitMs;
  // Without this option zmq's send timeout is infinite. An invalid socket is returned as it is,
  // and HandOffSocket then stays unconnected.
  if (socket.valid()) zmq_setsockopt(socket.handle(), ZMQ_SNDTIMEO, &timeout, sizeof(timeout));
  return socket;
}

}  // namespace

// The initialisers rely on the declaration order of the members: connected_ comes last because it
// uses both socket_ and endpoint_.
HandOffSocket::HandOffSocket(int type, const char* endpoint)
    : socket_(HandOffSocketOfType(type)),
      endpoint_(endpoint),
      connected_(socket_.valid() && socket_.Connect(endpoint_) == ERR_OK) {}

err_t HandOffSocket::Send(Message* message) {
  if (!connected_) return ERR_ZMQ;
  zmq_pollitem_t item = {socket_.handle(), 0, ZMQ_POLLOUT, 0};
  // Without waiting first, so that a receiver still there takes the message even once the abort
  // flag is raised.
  PollOutcome outcome = PollItems(&item, 1, 0, /*check_abort=*/false);
  // The second poll runs just when the first found no room; it is the one that honours the abort
  // flag and may last kHandOffWaitMs.
  if (outcome == POLL_TIMEOUT) outcome = PollItems(&item, 1, kHandOffWaitMs, /*check_abort=*/true);
  // A full wait, a raised abort flag and a failed poll all end here and look the same to the
  // caller.
  if (outcome != POLL_READY) {
    QV_LOG_W("Hand-off to %s given up: nobody takes it", endpoint_.c_str());
    return ERR_TIMEOUT;
  }
  return message->SendTo(socket_);
}

IssuePushSocket::IssuePushSocket(const char* endpoint) : hand_off_(ZMQ_PUSH, endpoint) {}

void IssuePushSocket::Send(Message* message) { (void)hand_off_.Send(message); }

err_t IssueAndWait(const char* endpoint, Message* request, Message* response, int timeout_ms) {
  HandOffSocket hand_off(ZMQ_REQ, endpoint);
  if (err_t rc = hand_off.Send(request); rc != ERR_OK) return rc;
  // A REQ socket must send before it may receive, so a failed send returns above. The wait for
  // room is not part of timeout_ms but comes on top of it.
  return response->RecvFrom(hand_off.socket(), EL_NONE, timeout_ms, nullptr);
}

namespace {

template <typename Request>
void PushOne(const char* endpoint, Request* request) {
  IssuePushSocket socket(endpoint);
  socket.Send(request);
}

}  // namespace

void IssuePushDeviceMeta(int device_id) {
  IssuePushDeviceMetaRequest request;
  // -1 must leave the field unset, since the receiver tells "every device" by its absence, not by
  // its value.
  if (device_id != -1) request.mutable_msg()->set_device_id(device_id);
  PushOne(inner_pull_fronter_uri, &request);
}

void IssuePushSyncInfo(int sync_id, int device_id) {
  IssuePushSyncInfoRequest request;
  request.mutable_msg()->set_sync_id(sync_id);
  if (device_id != -1) request.mutable_msg()->set_device_id(device_id);
  PushOne(inner_pull_fronter_uri, &request);
}

void IssuePushDeviceInfo(int device_id) {
  IssuePushDeviceInfoRequest request;
  // Unlike in the two functions above, -1 has no special meaning here and travels as the value -1.
  request.mutable_msg()->set_device_id(device_id);
  PushOne(inner_pull_fronter_uri, &request);
}

void IssueTokenChanged(const std::string& origin_token) {
  IssueTokenChangedRequest request;
  request.mutable_msg()->set_origin_token(origin_token);
  PushOne(inner_pull_fronter_uri, &request);
}

void IssuePushTreeInfo(int tree_id) {
  IssuePushTreeInfoRequest request;
  request.mutable_msg()->set_tree_id(tree_id);
  PushOne(inner_pull_fronter_uri, &request);
}

void IssueDiscoverBroadcast() {
  BroadcastRequest request;
  PushOne(discover_pull_uri, &request);
}

// Two independent pushes, each on its own socket: a failed announce does not hold back the
// broadcast.
void IssueDiscover() {
  DhtAnnounceRequest request;
  PushOne(discover_pull_uri, &request);
  IssueDiscoverBroadcast();
}

void IssueDiscoverSetBackground() {
  DiscoverSetBackgroundRequest request;
  PushOne(discover_pull_uri, &request);
}

void IssueDiscoverSetForeground() {
  DiscoverSetForegroundRequest request;
  PushOne(discover_pull_uri, &request);
}

void IssueSync(int local_tree_id, int remote_tree_id) {
  SyncRequest request;
  request.mutable_msg()->set_local_tree_id(local_tree_id);
  request.mutable_msg()->set_remote_tree_id(remote_tree_id);
  request.mutable_msg()->set_is_manual(false);
  PushOne(sync_fronter_uri, &request);
}

std::vector<std::pair<int, int>> IssueSyncs(const std::vector<std::pair<int, int>>& pairs,
                                            bool is_manual) {
  // Returning early avoids opening a socket for nothing.
  if (pairs.empty()) return {};
  HandOffSocket socket(ZMQ_PUSH, sync_fronter_uri);
  for (size_t i = 0; i < pairs.size(); ++i) {
    SyncRequest request;
    request.mutable_msg()->set_local_tree_id(pairs[i].first);
    request.mutable_msg()->set_remote_tree_id(pairs[i].second);
    request.mutable_msg()->set_is_manual(is_manual);
    if (socket.Send(&request) != ERR_OK) {
      // The rest would wait as long again on the same socket; they are left to the caller.
      QV_LOG_W("Hand-off of %zu syncs failed: asked again later", pairs.size() - i);
      // The failed pair itself is included, those already sent are not. If the third of five
      // fails, i is 2 and the last three pairs come back; if the socket never connected, the first
      // Send fails and the whole list does.
      return {pairs.begin() + static_cast<std::ptrdiff_t>(i), pairs.end()};
    }
  }
  return {};
}

void IssueRefresh(int tree_id) {
  RefreshRequest request;
  request.mutable_msg()->set_tree_id(tree_id);
  PushOne(refresh_fronter_uri, &request);
}

void IssueRefreshes(const std::vector<int32_t>& tree_ids) {
  if (tree_ids.empty()) return;
  HandOffSocket socket(ZMQ_PUSH, refresh_fronter_uri);
  for (size_t i = 0; i < tree_ids.size(); ++i) {
    RefreshRequest request;
    request.mutable_msg()->set_tree_id(tree_ids[i]);
    // Stops at the first failure, as IssueSyncs does, but the remaining ids are just counted in
    // the log: the caller does not learn of them.
    if (socket.Send(&request) != ERR_OK) {
      QV_LOG_W("Hand-off of %zu refreshes failed", tree_ids.size() - i);
      return;
    }
  }
}

// A null account_name is replaced before hashing, so Sha1Hex does not see the null pointer.
void IssueEraseAllPeer(const char* account_name) {
  DiscoverPeerEraseRequest request;
  std::string hash;
  (void)Sha1Hex(account_name ? account_name : "", &hash);
  request.mutable_msg()->set_info_hash_hex(hash);
  request.mutable_msg()->set_erase_all(true);
  // The answer is not awaited; the request is in the in-process pipe before the socket closes.
  HandOffSocket hand_off(ZMQ_REQ, discover_cmd_uri);
  (void)hand_off.Send(&request);
}

err_t IssueRouteStartup() {
  RouteStartupRequest request;
  RouteStartupResponse response;
  // The caller may block for both bounds in turn: up to 10 s until the router's socket takes the
  // request, then up to 10 s for the answer.
  err_t rc = IssueAndWait(router_cmd_uri, &request, &response, kIssueReplyTimeoutMs);
  if (rc != ERR_OK) QV_LOG_E("RouteStartup fail : %s", quorvel_strerror(rc));
  return rc;
}

err_t IssueRouteShutdown() {
  RouteShutdownRequest request;
  RouteShutdownResponse response;
  err_t rc = IssueAndWait(router_cmd_uri, &request, &response, kIssueReplyTimeoutMs);
  if (rc != ERR_OK) QV_LOG_E("RouteShutdown fail : %s", quorvel_strerror(rc));
  return rc;
}

}  // namespace qv
