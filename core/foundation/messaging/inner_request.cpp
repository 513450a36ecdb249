#include "core/foundation/messaging/inner_request.h"

#include <zmq.h>

#include "core/foundation/account/config.h"
#include "core/foundation/base/log.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"

namespace qv {

IssuePushSocket::IssuePushSocket(const char* endpoint)
    : socket_(GetGlobalContext(), ZMQ_PUSH, 0), connected_(socket_.Connect(endpoint) == ERR_OK) {}

void IssuePushSocket::Send(Message* message) {
  if (connected_) (void)message->SendTo(socket_);
}

err_t IssueAndWait(const char* endpoint, Message* request, Message* response, int timeout_ms) {
  ZmqSocket socket(GetGlobalContext(), ZMQ_REQ, 0);
  if (err_t rc = socket.Connect(endpoint); rc != ERR_OK) return rc;
  if (err_t rc = request->SendTo(socket); rc != ERR_OK) return rc;
  return response->RecvFrom(socket, EL_NONE, timeout_ms, nullptr);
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

void IssueRefresh(int tree_id) {
  RefreshRequest request;
  request.mutable_msg()->set_tree_id(tree_id);
  PushOne(refresh_fronter_uri, &request);
}

void IssueEraseAllPeer(const char* account_name) {
  DiscoverPeerEraseRequest request;
  std::string hash;
  (void)Sha1Hex(account_name ? account_name : "", &hash);
  request.mutable_msg()->set_info_hash_hex(hash);
  request.mutable_msg()->set_erase_all(true);
  // The answer is not awaited; the request is in the in-process pipe before the socket closes.
  ZmqSocket socket(GetGlobalContext(), ZMQ_REQ, 0);
  if (socket.Connect(discover_cmd_uri) != ERR_OK) return;
  (void)request.SendTo(socket);
}

err_t IssueRouteStartup() {
  RouteStartupRequest request;
  RouteStartupResponse response;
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
