#include "core/service/route_admission.h"

#include <utility>
#include <vector>

namespace qv {

RouteAdmission::RouteAdmission(PeerOf peer_of, IsKnown is_known)
    : peer_of_(std::move(peer_of)), is_known_(std::move(is_known)) {}

bool RouteAdmission::OnAccepted(int fd, const std::string& address, Clock::time_point now) {
  // A descriptor still on record belonged to a connection whose disconnect is yet to be read.
  Forget(fd);
  connections_[fd] = address;
  Address& entry = addresses_[address];
  entry.fds.insert(fd);
  if (!entry.known) unknown_held_++;

  if (static_cast<int>(entry.fds.size()) > kPerAddress) {
    // A host that opens connections in a loop comes here for each: its records are looked at
    // again at most once a second.
    if (now - entry.rechecked >= std::chrono::seconds(1)) Recheck(address, now);
    if (held(address) > kPerAddress) return false;
  }
  if (addresses_[address].known || unknown_held_ <= kUnknown) return true;
  if (Known(address, now)) {
    Address& found = addresses_[address];
    found.known = true;
    unknown_held_ -= static_cast<int>(found.fds.size());
    return true;
  }
  // Only a missed disconnect could leave records of other strangers standing; look at most once
  // a second, since a flood of refused connections comes here each time.
  if (now - last_recheck_ >= std::chrono::seconds(1)) {
    last_recheck_ = now;
    std::vector<std::string> unknown;
    for (const auto& [other, other_entry] : addresses_) {
      if (!other_entry.known) unknown.push_back(other);
    }
    for (const std::string& other : unknown) Recheck(other, now);
  }
  return unknown_held_ <= kUnknown;
}

void RouteAdmission::OnDisconnected(int fd) { Forget(fd); }

void RouteAdmission::Reset() {
  connections_.clear();
  addresses_.clear();
  unknown_held_ = 0;
}

int RouteAdmission::held(const std::string& address) const {
  auto found = addresses_.find(address);
  return found == addresses_.end() ? 0 : static_cast<int>(found->second.fds.size());
}

void RouteAdmission::Forget(int fd) {
  auto connection = connections_.find(fd);
  if (connection == connections_.end()) return;
  auto entry = addresses_.find(connection->second);
  connections_.erase(connection);
  if (entry == addresses_.end()) return;
  if (!entry->second.known) unknown_held_--;
  entry->second.fds.erase(fd);
  if (entry->second.fds.empty()) addresses_.erase(entry);
}

void RouteAdmission::Recheck(const std::string& address, Clock::time_point now) {
  auto entry = addresses_.find(address);
  if (entry == addresses_.end()) return;
  entry->second.rechecked = now;
  std::vector<int> stale;
  for (int fd : entry->second.fds) {
    if (peer_of_(fd) != address) stale.push_back(fd);
  }
  for (int fd : stale) Forget(fd);
}

bool RouteAdmission::Known(const std::string& address, Clock::time_point now) {
  auto asked = found_unknown_.find(address);
  if (asked != found_unknown_.end() && now - asked->second < kUnknownFor) return false;
  if (is_known_(address)) {
    if (asked != found_unknown_.end()) found_unknown_.erase(asked);
    return true;
  }
  if (found_unknown_.size() >= kUnknownMax) found_unknown_.clear();
  found_unknown_[address] = now;
  return false;
}

}  // namespace qv
