/*
 * Pins the exact bytes that DhtMessageWriter produces. GoldenCases pairs a call with the full
 * message expected from it, version tag included. One test compares the bytes with and without a
 * version, and another reuses the same table to find the exact buffer size at which composing
 * starts to fail. The remaining tests cover an oversized address list and the port swap.
 */
#include "core/discover/dht/dht_message_writer.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::string_literals;

const std::string kId = "IIIIIIIIIIIIIIIIIIII";    // own id, 20 bytes
const std::string kHash = "HHHHHHHHHHHHHHHHHHHH";  // info hash or target
// The `s` suffix keeps the final zero, giving the 4 bytes that the writer copies; a plain literal
// would give 3.
const std::string kVersion = "QUV\0"s;
// The 9 bytes that disappear when the writer has no version.
const std::string kTag = "1:v4:QUV\0"s;

// The pointer is valid only while `s` lives, which for a temporary is the call it is passed to.
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct Golden {
  const char* name;
  // Takes the writer, buffer and size from the caller, so one case can run with either writer and
  // with buffers of different sizes.
  std::function<int(const DhtMessageWriter&, char*, size_t)> write;
  std::string expected;  // with the version tag
};

// The lambdas outlive this function's locals, so they capture by copy. `&peers` inside one is the
// address of the copy held by the closure.
std::vector<Golden> GoldenCases() {
  // Contains zero bytes, so a writer that treated the id as a C string would cut it short.
  const std::string pn = "pn\0\0"s;
  const std::string gp = "gp\x34\x12"s;
  const std::string token = "TTTTTTTT";
  // One IPv4 peer of 6 bytes and one IPv6 peer of 18, to show both in a single list.
  const std::vector<std::string> peers = {"\x0a\x00\x00\x01\x25\x37"s,
                                          std::string(16, 'v') + "\x1a\xe1"s};
  // One compact node each: a 20-byte id with 6 bytes of IPv4 address and port, or 18 of IPv6.
  const std::string nodes(26, 'n');
  const std::string nodes6(38, 'm');
  return {
      {"ping", [=](const DhtMessageWriter& w, char* b, size_t n) { return w.Ping(b, n, U(pn), 4); },
       "d1:ad2:id20:" + kId + "e1:q4:ping1:t4:" + pn + kTag + "1:y1:qe"},
      {"find_node without want",
       [=](const DhtMessageWriter& w, char* b, size_t n) {
         // A want of -1 must leave out the key itself, not write an empty list.
         return w.FindNode(b, n, U(pn), 4, U(kHash), -1);
       },
       "d1:ad2:id20:" + kId + "6:target20:" + kHash + "e1:q9:find_node1:t4:" + pn + kTag +
           "1:y1:qe"},
      {"find_node want n4",
       [=](const DhtMessageWriter& w, char* b, size_t n) {
         return w.FindNode(b, n, U(pn), 4, U(kHash), 1);
       },
       "d1:ad2:id20:" + kId + "6:target20:" + kHash + "4:wantl2:n4ee1:q9:find_node1:t4:" + pn +
           kTag + "1:y1:qe"},
      {"find_node want both",
       [=](const DhtMessageWriter& w, char* b, size_t n) {
         // Both bits give "2:n42:n6". Of the two "e" that follow, the first closes the list and
         // the second the arguments.
         return w.FindNode(b, n, U(pn), 4, U(kHash), 3);
       },
       "d1:ad2:id20:" + kId + "6:target20:" + kHash + "4:wantl2:n42:n6ee1:q9:find_node1:t4:" + pn +
           kTag + "1:y1:qe"},
      {"get_peers",
       [=](const DhtMessageWriter& w, char* b, size_t n) {
         return w.GetPeers(b, n, U(gp), 4, U(kHash));
       },
       "d1:ad2:id20:" + kId + "9:info_hash20:" + kHash + "e1:q9:get_peers1:t4:" + gp + kTag +
           "1:y1:qe"},
      {"announce_peer with addresses",
       [=](const DhtMessageWriter& w, char* b, size_t n) {
         // Two IPv4 addresses of 4 bytes each, without ports, hence "hostaddrs8".
         return w.AnnouncePeer(b, n, U("ap\x34\x12"s), 4, U(kHash), 9527,
                               U("\xc0\xa8\x01\x02\x0a\x00\x00\x07"s), 8, U(token), 8);
       },
       "d1:ad2:id20:" + kId + "9:info_hash20:" + kHash +
           "4:porti9527e9:hostaddrs8:" + "\xc0\xa8\x01\x02\x0a\x00\x00\x07"s + "5:token8:" + token +
           "e1:q13:announce_peer1:t4:" + "ap\x34\x12"s + kTag + "1:y1:qe"},
      {"announce_peer without addresses",
       [=](const DhtMessageWriter& w, char* b, size_t n) {
         // Null with length 0 must still produce "9:hostaddrs0:".
         return w.AnnouncePeer(b, n, U("ap\x34\x12"s), 4, U(kHash), 9527, nullptr, 0, U(token), 8);
       },
       "d1:ad2:id20:" + kId + "9:info_hash20:" + kHash + "4:porti9527e9:hostaddrs0:5:token8:" +
           token + "e1:q13:announce_peer1:t4:" + "ap\x34\x12"s + kTag + "1:y1:qe"},
      {"pong echoes a foreign transaction id",
       [=](const DhtMessageWriter& w, char* b, size_t n) { return w.Pong(b, n, U("xyz"), 3); },
       "d1:rd2:id20:" + kId + "e1:t3:xyz" + kTag + "1:y1:re"},
      {"nodes, token and values",
       [=](const DhtMessageWriter& w, char* b, size_t n) {
         // In the expected "6:nodes638:" the key nodes6 runs into the length 38.
         return w.NodesPeers(b, n, U("ab"), 2, U(nodes), 26, U(nodes6), 38, U(token), 8, &peers);
       },
       "d1:rd2:id20:" + kId + "5:nodes26:" + nodes + "6:nodes638:" + nodes6 + "5:token8:" + token +
           "6:valuesl6:" + peers[0] + "18:" + peers[1] + "ee1:t2:ab" + kTag + "1:y1:re"},
      {"nodes only",
       [=](const DhtMessageWriter& w, char* b, size_t n) {
         // The null token and values must leave no trace, not even empty entries.
         return w.NodesPeers(b, n, U("ab"), 2, U(nodes), 26, nullptr, 0, nullptr, 0, nullptr);
       },
       "d1:rd2:id20:" + kId + "5:nodes26:" + nodes + "e1:t2:ab" + kTag + "1:y1:re"},
      {"error",
       [=](const DhtMessageWriter& w, char* b, size_t n) {
         // The text is 30 characters, the length expected before it. The "e" right after "token"
         // closes the list.
         return w.Error(b, n, U("ab"), 2, 203, "Announce_peer with wrong token");
       },
       "d1:eli203e30:Announce_peer with wrong tokene1:t2:ab" + kTag + "1:y1:ee"},
      {"broadcast swaps the route port",
       [=](const DhtMessageWriter& w, char* b, size_t n) {
         // 9527 is 0x2537; swapped it is 0x3725, the expected 14117.
         return w.Broadcast(b, n, U(kHash), 9527);
       },
       "d1:ad2:id20:" + kId + "9:info_hash20:" + kHash + "4:porti14117ee1:q9:broadcast" + kTag +
           "1:y1:qe"},
      {"broadcast_repley keeps the query dictionary",
       [=](const DhtMessageWriter& w, char* b, size_t n) {
         // Differs from the broadcast in the query name and the final "r"; the arguments stay
         // under "a".
         return w.BroadcastReply(b, n, U(kHash), 9527);
       },
       "d1:ad2:id20:" + kId + "9:info_hash20:" + kHash + "4:porti14117ee1:q16:broadcast_repley" +
           kTag + "1:y1:re"},
  };
}

TEST(DhtMessageWriterTest, WritesEveryLayoutByteForByte) {
  DhtMessageWriter with_version(U(kId), U(kVersion));
  DhtMessageWriter without_version(U(kId), nullptr);
  for (const Golden& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    char buf[kDhtLargeMsgSize];
    int n = c.write(with_version, buf, sizeof(buf));
    // Must stop the case here, because -1 passed on as a string length would be converted to a
    // huge size.
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), c.expected);

    // Without a version the tag is simply left out.
    std::string untagged = c.expected;
    // Relies on the expected bytes containing the tag; without it find returns npos and erase
    // throws.
    untagged.erase(untagged.find(kTag), kTag.size());
    n = c.write(without_version, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), untagged);
  }
}

// The boundary has no slack: a buffer of exactly the message length succeeds, as no room is needed
// for a terminating zero.
TEST(DhtMessageWriterTest, RefusesWithEnospcWhenAPieceDoesNotFit) {
  DhtMessageWriter w(U(kId), U(kVersion));
  for (const Golden& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    std::vector<char> exact(c.expected.size());
    EXPECT_EQ(c.write(w, exact.data(), exact.size()), static_cast<int>(exact.size()));
    // One byte less leaves room for all but the closing 7-byte type piece, so the refusal comes at
    // the very last append.
    std::vector<char> short_by_one(c.expected.size() - 1);
    // Cleared first so that the ENOSPC seen below comes from this call.
    errno = 0;
    EXPECT_EQ(c.write(w, short_by_one.data(), short_by_one.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
  }
}

TEST(DhtMessageWriterTest, AnnouncementWithFullAddressListDoesNotFitTheSmallBuffer) {
  DhtMessageWriter w(U(kId), U(kVersion));
  // The pieces up to and including "9:hostaddrs512:" take 93 bytes, leaving 419 of the 512, so the
  // address piece itself is refused.
  std::string addrs(512, '\x0a');
  char buf[kDhtSmallMsgSize];
  errno = 0;
  EXPECT_EQ(w.AnnouncePeer(buf, sizeof(buf), U("ap\0\0"s), 4, U(kHash), 9527, U(addrs), 512,
                           U("TTTTTTTT"), 8),
            -1);
  EXPECT_EQ(errno, ENOSPC);
}

TEST(DhtMessageWriterTest, SwapsPortBytes) {
  EXPECT_EQ(DhtSwapPortBytes(9527), 14117);
  // The swap is its own inverse, so a receiver recovers the route port with the same function.
  EXPECT_EQ(DhtSwapPortBytes(14117), 9527);
  // A zero low byte must move to the top and vanish from the value: 256 becomes 1.
  EXPECT_EQ(DhtSwapPortBytes(0x0100), 0x0001);
}

}  // namespace
}  // namespace qv
