// A batch of requests to peers: one REQ socket per address, all sent at once, the answers
// collected by one poll loop with a deadline and an abort check, and the silent addresses
// recorded afterwards. This is the only way the core sends requests to other devices.
#ifndef QV_CORE_FOUNDATION_MESSAGING_ISSUE_REQUESTS_H_
#define QV_CORE_FOUNDATION_MESSAGING_ISSUE_REQUESTS_H_

#include <zmq.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/foundation/messaging/issue_request.h"

namespace qv {

// The untyped part of a batch. A batch lives on its caller's stack for one exchange: issue every
// request, collect, record, destroy; its sockets live exactly as long as it does and close with
// linger 0, dropping whatever is still queued for silent peers.
//
// Thread contract: a batch and its sockets belong to the thread that made it.
class IssueRequestsBase {
 public:
  // abort: borrowed, must outlive the batch (callers pass GetDefaultAbort()); null never aborts.
  explicit IssueRequestsBase(IssueRequestsAbort* abort);
  // Deletes every request, last issued first, closing its socket.
  ~IssueRequestsBase();
  IssueRequestsBase(const IssueRequestsBase&) = delete;
  IssueRequestsBase& operator=(const IssueRequestsBase&) = delete;

  // Milliseconds from the first receive; -1 (the default) waits without a deadline, still
  // consulting the abort check at least once a second. Set before the first receive.
  void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }
  int timeout() const { return timeout_ms_; }
  int size() const { return static_cast<int>(requests_.size()); }

  // For every request in the order of issue: an unanswered address gets its earliest time of no
  // response stamped (unless it has one), an answered one as UpdateDeviceInDatabaseWithRecvResp.
  // A batch that was never polled counts every request as unanswered.
  void UpdateDeviceInDatabase();

  // Appends "[" then "host:port" of every request separated by ", " then "]" to out; returns
  // out->c_str().
  const char* GetRemoteIpString(std::string* out) const;

 protected:
  void IssueOne(std::unique_ptr<IssueRequest> request);
  IssueRequest* RecvNext();
  // Clears the address's no-response time. A device that answers an account-encrypted request
  // with the peer's own refusal (an error reply of ERR_PERMISSION_DENY) no longer shares this
  // account, and is demoted, but only when the address asked is one recorded for that device.
  static void RecordAnswer(IssueRequest* request);
  IssueRequest* request_at(int index) const { return requests_[index].get(); }

 private:
  void BuildPollItems();

  std::vector<std::unique_ptr<IssueRequest>> requests_;
  // Parallel to requests_: the request was sent and its answer is awaited.
  std::vector<bool> sent_;
  std::vector<bool> answered_;
  // One item per sent request, in the order of issue; item_request_[i] indexes requests_.
  std::vector<zmq_pollitem_t> items_;
  std::vector<int> item_request_;
  bool polled_ = false;
  int answered_count_ = 0;
  int timeout_ms_ = -1;
  // Fixed on the first receive; a steady clock, so setting the wall clock neither stretches nor
  // cuts the wait.
  std::chrono::steady_clock::time_point deadline_;
  IssueRequestsAbort* abort_;
};

// A batch of one concrete request class T.
template <typename T>
class IssueRequests : public IssueRequestsBase {
  static_assert(std::is_base_of_v<IssueRequest, T>, "T must be an IssueRequest");

 public:
  using IssueRequestsBase::IssueRequestsBase;

  // Takes ownership; creates the request's socket on the process-wide context, connects it to
  // "tcp://host:port" and sends. A refused host or a failing connect or send is logged and the
  // request simply stays unanswered.
  void IssueOneRequest(T* request) { IssueOne(std::unique_ptr<IssueRequest>(request)); }

  // The next answered request (still owned by the batch) with its error set, or null when the
  // deadline passed, the abort check fired, or every request has answered. A request that
  // answered with an error still counts as answered.
  T* RecvNextResponsedRequest() { return static_cast<T*>(RecvNext()); }

  void UpdateDeviceInDatabaseWithRecvResp(T* request) { RecordAnswer(request); }

  T* at(int index) const { return static_cast<T*>(request_at(index)); }
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_MESSAGING_ISSUE_REQUESTS_H_
