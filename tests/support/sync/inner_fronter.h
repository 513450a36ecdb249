// Stands in for one of the router's fronters (the syncs or the refreshes asked for): binds its
// in-process endpoint and hands back what was pushed to it.
//
// Thread contract: made, used and destroyed on the test's thread; the sockets of whatever issues
// the requests may live on any thread.
#ifndef QV_TESTS_SUPPORT_SYNC_INNER_FRONTER_H_
#define QV_TESTS_SUPPORT_SYNC_INNER_FRONTER_H_

#include <zmq.h>

#include <utility>
#include <vector>

#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"

namespace qv::test {

template <typename Request>
class InnerFronter {
 public:
  explicit InnerFronter(const char* endpoint) : socket_(GetGlobalContext(), ZMQ_PULL, 0) {
    ok_ = socket_.Bind(endpoint) == ERR_OK;
  }
  bool ok() const { return ok_; }
  // Everything sent so far: requests are sent before the call that issues them returns.
  std::vector<Request> TakeRequests() {
    std::vector<Request> got;
    for (;;) {
      Request request;
      if (request.RecvFrom(socket_, EL_NONE, 200, nullptr) != ERR_OK) return got;
      got.push_back(std::move(request));
    }
  }

 private:
  ZmqSocket socket_;
  bool ok_ = false;
};

// The syncs asked for, as (local tree, remote tree).
class SyncFronter : public InnerFronter<SyncRequest> {
 public:
  SyncFronter() : InnerFronter(sync_fronter_uri) {}
  std::vector<std::pair<int, int>> Take() {
    std::vector<std::pair<int, int>> got;
    for (const SyncRequest& r : TakeRequests()) {
      got.emplace_back(r.msg().local_tree_id(), r.msg().remote_tree_id());
    }
    return got;
  }
};

// The refreshes asked for, as tree ids.
class RefreshFronter : public InnerFronter<RefreshRequest> {
 public:
  RefreshFronter() : InnerFronter(refresh_fronter_uri) {}
  std::vector<int> Take() {
    std::vector<int> got;
    for (const RefreshRequest& r : TakeRequests()) got.push_back(r.msg().tree_id());
    return got;
  }
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_SYNC_INNER_FRONTER_H_
