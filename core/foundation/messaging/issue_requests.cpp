/*
 * Sends requests to peers, one socket each, and hands back the answers one at a time as their
 * sockets become readable. IssueOne appends to three parallel vectors, so one index names the same
 * request in all of them. The first RecvNext on a non-empty batch builds the poll list and fixes
 * the deadline; later calls go on with both. A request issued after that is not polled, so
 * everything is issued and the timeout set first.
 */
#include "core/foundation/messaging/issue_requests.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/foundation/base/log.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/os/os_socket_address.h"
#include "core/foundation/os/os_time.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"

namespace qv {
namespace {

// Hosts come from peers; ZeroMQ would resolve a name through DNS, so only address literals pass.
bool IsNumericHost(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

IssueRequestsBase::IssueRequestsBase(IssueRequestsAbort* abort) : abort_(abort) {}

// A vector does not promise the order in which it destroys its elements, so they are popped from
// the back.
IssueRequestsBase::~IssueRequestsBase() {
  while (!requests_.empty()) requests_.pop_back();
}

void IssueRequestsBase::IssueOne(std::unique_ptr<IssueRequest> request) {
  bool sent = false;
  // inet_pton stops at the first NUL, so an address followed by a NUL and more text would pass the
  // numeric test; the find rejects it.
  if (request->host.find('\0') != std::string::npos || !IsNumericHost(request->host)) {
    QV_LOG_E("Refuse request to host(%s): not an address", request->host.c_str());
  } else if (request->InitSocket(GetGlobalContext()) == ERR_OK) {
    sent = request->socket()->Connect(TcpEndpoint(request->host, request->port)) == ERR_OK &&
           request->SendRequest() == ERR_OK;
  }
  // Kept even when refused or unsent, so that size() and GetRemoteIpString still cover it.
  requests_.push_back(std::move(request));
  sent_.push_back(sent);
  answered_.push_back(false);
}

void IssueRequestsBase::BuildPollItems() {
  polled_ = true;
  for (size_t i = 0; i < requests_.size(); ++i) {
    // Unsent requests get no item, so item and request indexes can differ: if request 1 of 0, 1
    // and 2 was not sent, item_request_ is {0, 2}.
    if (!sent_[i]) continue;
    items_.push_back({requests_[i]->socket()->handle(), 0, ZMQ_POLLIN, 0});
    item_request_.push_back(static_cast<int>(i));
  }
  deadline_ =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms_, 0));
}

IssueRequest* IssueRequestsBase::RecvNext() {
  if (requests_.empty()) return nullptr;
  if (!polled_) BuildPollItems();
  const int count = static_cast<int>(items_.size());
  while (answered_count_ < count) {
    // Wait in slices of at most a second until an item is ready, consulting the abort check
    // before each slice, with or without a deadline.
    bool ready = false;
    while (!ready) {
      if (abort_ != nullptr && abort_->IsAborted()) return nullptr;
      int slice = kPollSliceMs;
      bool last_slice = false;
      if (timeout_ms_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline_ - std::chrono::steady_clock::now())
                        .count();
        // Once the deadline has passed, answers already waiting are still taken by one
        // poll that does not wait.
        if (left <= 0) last_slice = true;
        // After the deadline left can be negative, say -40, which the clamp turns into a slice of
        // 0.
        slice = static_cast<int>(std::clamp<long long>(left, 0, kPollSliceMs));
      }
      switch (PollItems(items_.data(), count, slice, false)) {
        case POLL_READY:
          ready = true;
          break;
        case POLL_TERMINATED:
          return nullptr;
        case POLL_FAILED:
          // Polled again with the time left computed afresh from the deadline.
          break;
        case POLL_TIMEOUT:
        case POLL_ABORTED:
          if (last_slice) return nullptr;
          break;
      }
    }
    for (int i = 0; i < count; ++i) {
      zmq_pollitem_t& item = items_[i];
      if (item.events == 0 || (item.revents & ZMQ_POLLIN) == 0) continue;
      // Asking for no events takes the item out of later rounds while it keeps its place, so
      // item_request_ still fits. Other items ready in the same poll stay readable and are found
      // by the next call.
      item.events = 0;
      item.revents = 0;
      ++answered_count_;
      const int index = item_request_[i];
      answered_[index] = true;
      IssueRequest* request = requests_[index].get();
      request->error = request->RecvResponse();
      if (request->error != ERR_OK) {
        QV_LOG_W("Recv response fail : %s", quorvel_strerror(request->error));
      }
      return request;
    }
  }
  return nullptr;
}

const char* IssueRequestsBase::GetRemoteIpString(std::string* out) const {
  out->append("[");
  for (size_t i = 0; i < requests_.size(); ++i) {
    if (i > 0) out->append(", ");
    StringAppendFormat(out, "%s:%d", requests_[i]->host.c_str(), requests_[i]->port);
  }
  out->append("]");
  return out->c_str();
}

}  // namespace qv
