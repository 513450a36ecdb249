// Which connections to the route port stay open. ZeroMQ accepts every TCP connection to a
// listening socket and keeps it for as long as the other side holds it, with no cap of its own,
// so one host that opens connections and holds them runs the process out of descriptors. The
// router watches its peer socket's accept and disconnect events (each names the connection's
// descriptor) and asks this object, per accepted connection, whether it may stay: one address
// holds at most kPerAddress connections, and addresses that belong to no device this device
// syncs with hold at most kUnknown together, so known devices are still served while strangers
// hold their share. A connection that may not stay is shut down by the router, which makes
// ZeroMQ drop it as if the peer had gone.
//
// Events arrive after the fact: a descriptor may already belong to another connection when its
// accept event is read. Records are keyed by descriptor and each accept is followed by that
// descriptor's disconnect in the same stream, so the records come right again; a connection that
// ZeroMQ drops without a disconnect event is found when its address is refused, by checking that
// address's records against the descriptors as they are now.
//
// ZeroMQ's I/O thread goes on accepting while the decisions are made here, so each connection
// costs a few map operations: the system calls of a recheck are spent at most once a second per
// address, and whether an address is known is asked of is_known, which must not wait for the
// store (the router passes a snapshot of the known addresses).
//
// Thread contract: owned and used by the router thread only.
#ifndef QV_CORE_SERVICE_ROUTE_ADMISSION_H_
#define QV_CORE_SERVICE_ROUTE_ADMISSION_H_

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace qv {

class RouteAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  // Connections one address may hold: far more than a device's requests at once.
  static constexpr int kPerAddress = 64;
  // Connections all unknown addresses may hold together.
  static constexpr int kUnknown = 128;
  // How long an address found unknown is not asked about again, and how many such answers are
  // remembered.
  static constexpr Clock::duration kUnknownFor = std::chrono::seconds(10);
  static constexpr size_t kUnknownMax = 4096;

  // The peer address of the connection on fd, canonical, or "" when fd is no longer a
  // connection to the route port.
  using PeerOf = std::function<std::string(int fd)>;
  // True when the address is recorded for a device this device syncs with (or is its own). Asked
  // on the router thread: it answers at once.
  using IsKnown = std::function<bool(const std::string& address)>;

  RouteAdmission(PeerOf peer_of, IsKnown is_known);

  // A connection was accepted on fd from address. True when it may stay; either way it counts
  // until OnDisconnected(fd), since it holds its descriptor until then.
  bool OnAccepted(int fd, const std::string& address, Clock::time_point now);
  void OnDisconnected(int fd);
  // The peer socket was replaced: none of its connections remain.
  void Reset();

  int held(const std::string& address) const;
  int unknown_held() const { return unknown_held_; }

 private:
  struct Address {
    std::set<int> fds;  // its connections' descriptors
    bool known = false;
    Clock::time_point rechecked;  // when its records were last checked against the descriptors
  };

  void Forget(int fd);
  // Drops the records of address whose descriptor no longer carries a connection from it.
  void Recheck(const std::string& address, Clock::time_point now);
  bool Known(const std::string& address, Clock::time_point now);

  PeerOf peer_of_;
  IsKnown is_known_;
  std::map<int, std::string> connections_;  // descriptor: peer address
  std::map<std::string, Address> addresses_;
  int unknown_held_ = 0;
  std::map<std::string, Clock::time_point> found_unknown_;  // address: when it was asked
  Clock::time_point last_recheck_;
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_ROUTE_ADMISSION_H_
