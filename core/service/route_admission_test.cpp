#include "core/service/route_admission.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace qv {
namespace {

using Clock = RouteAdmission::Clock;

// Connections as the kernel sees them, and the addresses that count as known; counts the
// questions about them.
class World {
 public:
  RouteAdmission::PeerOf PeerOf() {
    return [this](int fd) {
      looked_up_++;
      auto found = live_.find(fd);
      return found == live_.end() ? std::string() : found->second;
    };
  }
  RouteAdmission::IsKnown IsKnown() {
    return [this](const std::string& address) {
      asked_[address]++;
      return known_.count(address) > 0;
    };
  }

  std::map<int, std::string> live_;
  std::set<std::string> known_;
  std::map<std::string, int> asked_;
  int looked_up_ = 0;  // descriptors looked at (two system calls each in the router)
};

class RouteAdmissionTest : public ::testing::Test {
 protected:
  // A new connection from address; true when it may stay.
  bool Accept(const std::string& address) {
    const int fd = next_fd_++;
    world_.live_[fd] = address;
    fds_[address].push_back(fd);
    return admission_.OnAccepted(fd, address, now_);
  }
  // Accepts n connections from address; how many may stay.
  int AcceptMany(const std::string& address, int n) {
    int kept = 0;
    for (int i = 0; i < n; ++i) kept += Accept(address);
    return kept;
  }
  void Disconnect(const std::string& address) {
    const int fd = fds_[address].back();
    fds_[address].pop_back();
    world_.live_.erase(fd);
    admission_.OnDisconnected(fd);
  }

  World world_;
  RouteAdmission admission_{world_.PeerOf(), world_.IsKnown()};
  Clock::time_point now_ = Clock::now();
  int next_fd_ = 10;
  std::map<std::string, std::vector<int>> fds_;
};

TEST_F(RouteAdmissionTest, OneAddressHoldsItsShareAndEveryConnectionCountsUntilItGoes) {
  EXPECT_EQ(RouteAdmission::kPerAddress, AcceptMany("10.0.0.2", RouteAdmission::kPerAddress));
  EXPECT_FALSE(Accept("10.0.0.2"));
  EXPECT_FALSE(Accept("10.0.0.2"));
  // Refused connections hold their descriptor until they are gone.
  EXPECT_EQ(RouteAdmission::kPerAddress + 2, admission_.held("10.0.0.2"));
  EXPECT_TRUE(Accept("10.0.0.3"));
  Disconnect("10.0.0.2");
  Disconnect("10.0.0.2");
  Disconnect("10.0.0.2");
  EXPECT_TRUE(Accept("10.0.0.2"));
  // A descriptor accepted again before its disconnect was read counts once.
  const int fd = fds_["10.0.0.3"].back();
  EXPECT_TRUE(admission_.OnAccepted(fd, "10.0.0.3", now_));
  EXPECT_EQ(1, admission_.held("10.0.0.3"));
  admission_.Reset();
  EXPECT_EQ(0, admission_.held("10.0.0.2"));
  EXPECT_EQ(0, admission_.unknown_held());
}

TEST_F(RouteAdmissionTest, UnknownAddressesShareOnePoolAndKnownOnesPassIt) {
  world_.known_ = {"10.0.0.9"};
  int kept = 0;
  int address = 2;
  while (kept < RouteAdmission::kUnknown) {
    kept += AcceptMany("10.0.1." + std::to_string(address++), RouteAdmission::kPerAddress);
  }
  EXPECT_FALSE(Accept("10.0.2.1"));
  EXPECT_FALSE(Accept("10.0.2.2"));
  // A known device is served while strangers hold the pool, and asked about once.
  EXPECT_EQ(RouteAdmission::kPerAddress, AcceptMany("10.0.0.9", RouteAdmission::kPerAddress));
  EXPECT_EQ(1, world_.asked_["10.0.0.9"]);
  // An unknown address is not asked again for a while, however often it comes back.
  EXPECT_FALSE(Accept("10.0.2.1"));
  EXPECT_EQ(1, world_.asked_["10.0.2.1"]);
  now_ += RouteAdmission::kUnknownFor;
  EXPECT_FALSE(Accept("10.0.2.1"));
  EXPECT_EQ(2, world_.asked_["10.0.2.1"]);
  // A stranger that goes makes room for another.
  for (int i = 0; i < 5; ++i) Disconnect("10.0.1.2");
  EXPECT_TRUE(Accept("10.0.2.3"));
}

// A host that opens connections as fast as it can, all over its share: each is refused with a
// few map operations, its address's descriptors looked at once a second, not once per connection.
TEST_F(RouteAdmissionTest, AFloodOverTheShareCostsNoLookupPerConnection) {
  ASSERT_EQ(RouteAdmission::kPerAddress, AcceptMany("10.0.0.2", RouteAdmission::kPerAddress));
  world_.looked_up_ = 0;
  EXPECT_EQ(0, AcceptMany("10.0.0.2", 1000));
  EXPECT_LE(world_.looked_up_, RouteAdmission::kPerAddress + 1);
  now_ += std::chrono::seconds(1);
  world_.looked_up_ = 0;
  EXPECT_FALSE(Accept("10.0.0.2"));
  EXPECT_EQ(RouteAdmission::kPerAddress + 1001, world_.looked_up_);
}

TEST_F(RouteAdmissionTest, ConnectionsWhoseDisconnectWasMissedDoNotHoldTheirShare) {
  ASSERT_EQ(RouteAdmission::kPerAddress, AcceptMany("10.0.0.2", RouteAdmission::kPerAddress));
  // Gone without a disconnect event; one descriptor now carries another address's connection.
  const std::vector<int> fds = fds_["10.0.0.2"];
  for (int fd : fds) world_.live_.erase(fd);
  world_.live_[fds[0]] = "10.0.0.3";
  EXPECT_TRUE(Accept("10.0.0.2"));
  EXPECT_EQ(1, admission_.held("10.0.0.2"));

  // The same for the pool of unknown addresses, looked at once a second.
  for (int address = 10; admission_.unknown_held() < RouteAdmission::kUnknown; ++address) {
    AcceptMany("10.0.1." + std::to_string(address), RouteAdmission::kPerAddress);
  }
  EXPECT_FALSE(Accept("10.0.2.1"));
  for (auto& [fd, address] : world_.live_) {
    if (address.rfind("10.0.1.", 0) == 0) address = "10.0.3.1";
  }
  EXPECT_FALSE(Accept("10.0.2.1"));
  now_ += std::chrono::seconds(1);
  EXPECT_TRUE(Accept("10.0.2.1"));
}

}  // namespace
}  // namespace qv
