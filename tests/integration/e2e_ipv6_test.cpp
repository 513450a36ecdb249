// End-to-end story of two devices of one account that come to know each other's IPv6 addresses:
// once IPv4 between them is cut, every path of a sync (queries, the push filter, GET and PUT)
// must reach the recorded IPv6 address, and each device's transfer port must take IPv6 peers.
#include <unistd.h>

#include <string>

#include "kernel.pb.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/route_request.h"

namespace qv::test {
namespace {

// A unique local prefix on the bridge, next to the IPv4 network every node already has.
std::string Address6(int node) { return "fd79::" + std::to_string(node + 1); }

class E2eIpv6 : public E2eTest {
 protected:
  // Gives node i its IPv6 address on the bridge, usable at once (no duplicate detection).
  void AddAddress6(int i) {
    ASSERT_EQ(lan_->Exec(i,
                         "sysctl -qw net.ipv6.conf.all.disable_ipv6=0 "
                         "net.ipv6.conf.eth0.disable_ipv6=0 && "
                         "ip -6 addr add " +
                             Address6(i) + "/64 dev eth0 nodad"),
              0);
  }

  // From node `from`'s own IPv6 address, asks device `to` for the sync as `from`'s tree, until
  // `to` serves it: the first ask is refused (no IPv6 address of `from` is recorded on `to`), `to`
  // then asks that address who it is, `from`'s device answers, and `to` records the address.
  void ExchangeOverIpv6(int from, int to, const std::string& sync_uuid, const std::string& to_tree,
                        const std::string& from_tree) {
    InNamespace(lan_->Node(from), [&] {
      int code = -1;
      EXPECT_TRUE(WaitUntil(
          [&] {
            // From whichever of from's addresses the kernel picks: its only IPv6 one.
            Reply r =
                Ask("", Address6(to), MC_FIND_REQUEST, FindBody(sync_uuid, to_tree, from_tree));
            code = r.got ? r.head.code() : -1;
            return code == MC_FIND_RESPONSE;
          },
          kPairMs, 1000))
          << "node " << from << "'s IPv6 address was never recorded on node " << to
          << "; last answer " << code;
    });
  }
};

TEST_F(E2eIpv6, SyncGoesOnBothWaysAfterAnExchangeOverIpv6) {
  // A kernel started without IPv6 has no such file; the story needs IPv6 in the namespaces.
  if (access("/proc/net/if_inet6", F_OK) != 0) GTEST_SKIP() << "no IPv6 in this kernel";
  Device& a = FirstRun(0, kAccountAB);
  Device& b = FirstRun(1, kAccountAB);
  ASSERT_NO_FATAL_FAILURE(AddAddress6(0));
  ASSERT_NO_FATAL_FAILURE(AddAddress6(1));

  WriteFile(a.root + "/before.txt", "paired over IPv4");
  ASSERT_EQ(WaitOnline(a, "B", true, kPairMs), 0) << "B never online on A";
  JsonValue sync = a->Call("CreateSync docs");
  ASSERT_EQ(sync["rc"].Int(), 0);
  const int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  ASSERT_NE(AddKeptTree(a, a_sync), 0);
  const std::string sync_uuid = SyncUuid(a, a_sync);
  const int b_sync = WaitSyncByUuid(b, sync_uuid, kPairMs);
  ASSERT_NE(b_sync, 0) << "A's sync never reached B";
  ASSERT_NE(AddKeptTree(b, b_sync), 0);
  const std::string a_tree = LocalTreeUuid(a, a_sync);
  const std::string b_tree = LocalTreeUuid(b, b_sync);
  ASSERT_TRUE(WaitTreesEqual(a.root, b.root)) << Transcripts();

  // Each device comes to know the other's IPv6 address by the exchange after a refusal.
  ASSERT_NO_FATAL_FAILURE(ExchangeOverIpv6(1, 0, sync_uuid, a_tree, b_tree));
  ASSERT_NO_FATAL_FAILURE(ExchangeOverIpv6(0, 1, sync_uuid, b_tree, a_tree));

  // From now on A and B reach each other over IPv6 only (discovery's multicast still flows).
  ASSERT_EQ(lan_->Exec(0, "ip route add unreachable " + Lan::Address(1) + "/32"), 0);
  ASSERT_EQ(lan_->Exec(1, "ip route add unreachable " + Lan::Address(0) + "/32"), 0);

  WriteFile(a.root + "/from-a.txt", "A over IPv6");
  WriteFile(b.root + "/from-b.txt", "B over IPv6");
  bool a_to_b = false;
  bool b_to_a = false;
  EXPECT_TRUE(WaitUntil(
      [&] {
        a_to_b = a_to_b || ReadFile(b.root + "/from-a.txt") == "A over IPv6";
        b_to_a = b_to_a || ReadFile(a.root + "/from-b.txt") == "B over IPv6";
        return a_to_b && b_to_a;
      },
      kSyncMs, kNodePollMs))
      << (a_to_b ? "" : "A's file never reached B. ")
      << (b_to_a ? "" : "B's file never reached A.");
  if (a_to_b && b_to_a) {
    EXPECT_TRUE(WaitTreesEqual(a.root, b.root));
  }
}

}  // namespace
}  // namespace qv::test
