/*
 * Checks the envelope and address helpers through their public functions, without sending
 * anything. The envelope is tested as a round trip plus malformed frames, and the address
 * comparisons run from tables whose traces name the failing row. The interface test reads the live
 * machine, so its result depends on the addresses configured there.
 */
#include "core/service/peer_address.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(PeerAddressTest, EnvelopeRoundTrip) {
  // The explicit length 4 keeps the leading zero byte, which would otherwise end the string at
  // once.
  const std::string identity("\0\x80\x01\xff", 4);  // routing identities are raw bytes
  std::string got_identity;
  std::string got_address;
  ASSERT_TRUE(
      DecodePeerEnvelope(EncodePeerEnvelope(identity, "10.0.0.7"), &got_identity, &got_address));
  EXPECT_EQ(identity, got_identity);
  EXPECT_EQ("10.0.0.7", got_address);
  ASSERT_TRUE(DecodePeerEnvelope(EncodePeerEnvelope(identity, ""), &got_identity, &got_address));
  EXPECT_EQ("", got_address);
  // Not envelopes: empty, a zero length, a length past the end.
  for (const std::string& bad : {std::string(), std::string("\0abc", 4),
                                 std::string("\x05"
                                             "ab")}) {
    // The last frame claims 5 identity bytes but carries 2, so 1 + 5 exceeds its size of 3.
    EXPECT_FALSE(DecodePeerEnvelope(bad, nullptr, nullptr));
  }
}

TEST(PeerAddressTest, AddressesCompareInNumericForm) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::FFFF:10.0.0.1", "10.0.0.1", true},
      {"fe80:0:0:0:0:0:0:1", "fe80::1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"::1", "127.0.0.1", false},
      {"10.0.0.1", "host.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(c.same, SameHostAddress(c.a, c.b));
  }
  EXPECT_EQ("10.0.0.1", CanonicalHostAddress("::ffff:10.0.0.1"));
  EXPECT_EQ("host.example", CanonicalHostAddress("host.example"));
}

// The service tests run in a network namespace of their own, whose only interface is loopback.
TEST(PeerAddressTest, OwnAddressesAreThoseOfThisMachinesInterfaces) {
  struct Case {
    const char* host;
    bool own;
  };
  // The last two hosts are not numeric, so they stay as they are and equal no interface's text.
  const Case cases[] = {
      {"127.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"192.0.2.7", false}, {"2001:db8::7", false},
      {"", false},         {"not an address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.own, IsOwnHostAddress(c.host));
  }
}

}  // namespace
}  // namespace qv
