/*
 * Builds the head and body frames of a request by hand, sends them as one multipart message on a
 * REQ socket and parses what comes back into a Reply. Ask strings the pieces together:
 * RouteEndpoint and RequestHead feed AskFrames, on a context made and ended within the call. A
 * connection that fails, a timeout and an unreadable head look alike to the caller: got stays
 * false.
 */
#include "tests/support/route_request.h"

#include <zmq.h>

namespace qv::test {
namespace {

// How long Ask waits for an answer: far past what a device on a loaded machine takes.

std::string Bracketed(const std::string& address) {
  // A colon marks an IPv6 literal: ::1 becomes [::1], while a dotted IPv4 address passes
  // unchanged.
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

}  // namespace

std::string RequestHead(MsgCode code, MsgEncryptLevel level) {
  MsgHead head;
  head.set_version(1);
  head.set_code(code);
  head.set_level(level);
  head.set_uuid("");
  return head.SerializeAsString();
}

std::string RouteEndpoint(const std::string& source, const std::string& host, int port) {
  std::string endpoint = "tcp://";
  if (!source.empty()) endpoint += Bracketed(source) + ":0;";
  return endpoint + Bracketed(host) + ":" + std::to_string(port);
}

Reply AskFrames(void* ctx, const std::string& endpoint, const std::vector<std::string>& frames,
                int timeout_ms) {
  Reply reply;
  void* s = zmq_socket(ctx, ZMQ_REQ);
  int linger = 0;
  // With no linger, closing drops a request that could not be delivered; otherwise zmq_ctx_term in
  // Ask could block on an unreachable host.
  zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof(linger));
  // Only where asked for: an IPv4 endpoint keeps a socket that knows nothing of IPv6.
  if (endpoint.find('[') != std::string::npos) {
    int ipv6 = 1;
    zmq_setsockopt(s, ZMQ_IPV6, &ipv6, sizeof(ipv6));
  }
  if (zmq_connect(s, endpoint.c_str()) != 0) {
    zmq_close(s);
    return reply;
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    zmq_send(s, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
  }
  // The timeout covers the wait for the first frame only: ZeroMQ delivers a multipart message
  // whole, so the receives below do not wait.
  zmq_pollitem_t item = {s, 0, ZMQ_POLLIN, 0};
  if (zmq_poll(&item, 1, timeout_ms) == 1) {
    std::vector<std::string> got;
    int more = 1;
    while (more) {
      zmq_msg_t m;
      zmq_msg_init(&m);
      if (zmq_msg_recv(&m, s, 0) < 0) break;
      got.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
      more = zmq_msg_more(&m);
      zmq_msg_close(&m);
    }
    if (!got.empty() && reply.head.ParseFromString(got[0])) {
      reply.got = true;
      // The head is left out: three received frames give two here.
      reply.frames.assign(got.begin() + 1, got.end());
    }
  }
  zmq_close(s);
  return reply;
}

Reply Ask(const std::string& source, const std::string& host, MsgCode code, const std::string& body,
          int timeout_ms) {
  void* ctx = zmq_ctx_new();
  Reply reply = AskFrames(ctx, RouteEndpoint(source, host), {RequestHead(code), body}, timeout_ms);
  zmq_ctx_term(ctx);
  return reply;
}

bool PermissionRefused(const Reply& r) {
  // An error head without a body cannot be told apart by its errcode, so it does not count.
  if (!r.got || r.head.code() != MC_ERROR || r.frames.empty()) return false;
  MsgError error;
  return error.ParseFromString(r.frames[0]) && error.errcode() == QE_PERMISSION_DENY;
}

std::string FindBody(const std::string& sync_uuid, const std::string& asked,
                     const std::string& asking) {
  MsgFindRequest find;
  // The request names the trees from the asker's side: asking goes in as local and asked as
  // remote, the reverse of the parameter order.
  find.set_sync_uuid(sync_uuid);
  find.set_local_tree_uuid(asking);
  find.set_remote_tree_uuid(asked);
  find.set_since(0);
  find.set_limit(100);
  return find.SerializeAsString();
}

std::string FindFileBody(const std::string& sync_uuid, const std::string& asked,
                         const std::string& asking, const std::string& path) {
  MsgFindFileRequest request;
  request.set_sync_uuid(sync_uuid);
  request.set_local_tree_uuid(asking);
  request.set_remote_tree_uuid(asked);
  request.set_path(path);
  return request.SerializeAsString();
}

}  // namespace qv::test
