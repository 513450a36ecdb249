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
  entry.held++;
  if (!entry.known) unknown_held_++;

  if (entry.held > kPerAddress) {
    Recheck(address);
    if (held(address) > kPerAddress) return false;
  }
  if (addresses_[address].known || unknown_held_ <= kUnknown) return true;
  if (Known(address, now)) {
    Address& found = addresses_[address];
    found.known = true;
    unknown_held_ -= found.held;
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
    for (const std::string& other : unknown) Recheck(other);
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
  return found == addresses_.end() ? 0 : found->second.held;
}

void RouteAdmission::Forget(int fd) {
  auto connection = connections_.find(fd);
  if (connection == connections_.end()) return;
  auto entry = addresses_.find(connection->second);
  connections_.erase(connection);
  if (entry == addresses_.end()) return;
  if (!entry->second.known) unknown_held_--;
  if (--entry->second.held == 0) addresses_.erase(entry);
}

void RouteAdmission::Recheck(const std::string& address) {
  std::vector<int> stale;
  for (const auto& [fd, peer] : connections_) {
    if (peer == address && peer_of_(fd) != address) stale.push_back(fd);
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
