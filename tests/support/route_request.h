// Raw requests to a device's route port, as a test sends them from inside a network namespace:
// a REQ socket of its own, the head frame and body, and every frame of the answer. They bypass
// the device's own request code on purpose, so a test can choose the source address and send
// what no honest device sends.
//
//   InNamespace(lan_->Node(2), [&] {
//     Reply r = Ask(Lan::Address(2), Lan::Address(0), MC_FIND_REQUEST,
//                   FindBody(sync_uuid, a_tree, b_tree));
//     EXPECT_TRUE(PermissionRefused(r));
//   });
//
// Every function blocks the calling thread until the answer or the timeout; none keeps state.
#ifndef QV_TESTS_SUPPORT_ROUTE_REQUEST_H_
#define QV_TESTS_SUPPORT_ROUTE_REQUEST_H_

#include <string>
#include <vector>

#include "kernel.pb.h"

namespace qv::test {

// The port every device of the end-to-end tests listens on for requests.
constexpr int kRoutePort = 9527;

// An answer: got is false when none came in time or its first frame is no head.
struct Reply {
  bool got = false;
  MsgHead head;
  std::vector<std::string> frames;  // after the head
};

// The head frame of a plain request: version 1, no device uuid.
std::string RequestHead(MsgCode code, MsgEncryptLevel level = EL_NONE);

// "tcp://source:0;host:port" (an empty source leaves the choice to the kernel); IPv6 literals
// are put in brackets.
std::string RouteEndpoint(const std::string& source, const std::string& host,
                          int port = kRoutePort);

// Sends frames as one request on a new REQ socket of ctx connected to endpoint, and collects the
// answer within timeout_ms. An endpoint with a bracketed address is connected over IPv6.
Reply AskFrames(void* ctx, const std::string& endpoint, const std::vector<std::string>& frames,
                int timeout_ms);

// One plain request from source (an address of the calling thread's namespace, or empty) to
// host's route port, on a ZeroMQ context of its own, waiting up to timeout_ms for the answer.
Reply Ask(const std::string& source, const std::string& host, MsgCode code, const std::string& body,
          int timeout_ms = 15000);

// True when the reply is the permission error.
bool PermissionRefused(const Reply& r);

// The body of a Find from tree asking into tree asked: the first page of everything.
std::string FindBody(const std::string& sync_uuid, const std::string& asked,
                     const std::string& asking);

// The body of a FindFile from tree asking for path in tree asked.
std::string FindFileBody(const std::string& sync_uuid, const std::string& asked,
                         const std::string& asking, const std::string& path);

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_ROUTE_REQUEST_H_
