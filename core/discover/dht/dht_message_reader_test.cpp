/*
 * Checks ParseDhtMessage against hand-written fragments and against messages composed by
 * DhtMessageWriter. Data goes through Parse, which copies it to a heap buffer of exactly its size
 * and hands back the kind, the fields and the reason. The first tests fix the order of kinds, the
 * accepted ranges, the value runs and the two port keys. Later ones read written messages back,
 * then cut messages at successive lengths to separate a field that is merely absent from one whose
 * bytes run out.
 */
#include "core/discover/dht/dht_message_reader.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "core/discover/dht/dht_message_writer.h"
#include "core/foundation/os/sha1.h"
#include "tests/support/account_names.h"

namespace qv {
namespace {

using namespace std::string_literals;

// Both are 20 bytes, as the heads "2:id20:" and "9:info_hash20:" promise. The letters differ so
// that an id stored in the place of a hash would show, and neither holds a digit or colon that
// could look like part of a field head.
const std::string kId = "IIIIIIIIIIIIIIIIIIII";
const std::string kHash = "HHHHHHHHHHHHHHHHHHHH";

// The pointer borrows from `s`. A temporary such as U("xyz"s) lives until the end of the full
// expression, long enough for the writer, which copies the bytes during the call.
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Parses `data` from a heap buffer of exactly its size, so that AddressSanitizer reports any read
// outside the datagram.
struct Parsed {
  DhtMsgKind kind;
  // Owned here, so the fields outlive the datagram buffer, which is freed when Parse returns.
  std::unique_ptr<DhtMessage> msg;
  // Stays empty when the reader gives no reason.
  std::string why;
};
Parsed Parse(const std::string& data) {
  // For empty data this is a zero-length array, which is legal, so the empty datagram takes the
  // same path as the others.
  std::unique_ptr<unsigned char[]> buf(new unsigned char[data.size()]);
  memcpy(buf.get(), data.data(), data.size());
  // make_unique zeroes the whole struct. A test that expects want -1 therefore proves that the
  // reader stored it, while an expected 0 could also be left from here.
  Parsed p{DHT_MSG_NONE, std::make_unique<DhtMessage>(), ""};
  // Starts as an empty string rather than null because the reader may leave it untouched, and
  // building a std::string from null is undefined.
  const char* why = "";
  p.kind = ParseDhtMessage(buf.get(), data.size(), p.msg.get(), &why);
  p.why = why;
  return p;
}

// Fragments without an enclosing dictionary are enough here, since the kind comes from patterns
// and not from decoded structure.
TEST(DhtMessageReaderTest, DecidesTheKindInFixedOrder) {
  struct Case {
    const char* name;
    std::string data;
    DhtMsgKind kind;
  };
  // Several rows match two patterns at once, and the expected kind shows which test comes first.
  // For example "1:q4:ping1:y1:r" holds both a query name and the reply type and must read as a
  // reply, while broadcast_repley, also of type "r", must be recognised before the plain reply.
  const Case cases[] = {
      {"broadcast_repley before plain reply",
       "d1:ad2:id20:" + kId + "e1:q16:broadcast_repley1:y1:re", DHT_MSG_BROADCAST_REPLY},
      {"reply", "d1:rd2:id20:" + kId + "e1:t2:ab1:y1:re", DHT_MSG_REPLY},
      {"reply wins over query name", "1:q4:ping1:y1:r", DHT_MSG_REPLY},
      {"error", "d1:eli203e3:bade1:t2:ab1:y1:ee", DHT_MSG_ERROR},
      {"no type", "d1:q4:pinge", DHT_MSG_NONE},
      {"ping", "1:q4:ping1:y1:q", DHT_MSG_PING},
      {"find_node", "1:q9:find_node1:y1:q", DHT_MSG_FIND_NODE},
      {"get_peers", "1:q9:get_peers1:y1:q", DHT_MSG_GET_PEERS},
      {"announce_peer", "1:q13:announce_peer1:y1:q", DHT_MSG_ANNOUNCE_PEER},
      {"broadcast", "1:q9:broadcast1:y1:q", DHT_MSG_BROADCAST},
      {"get_peers wins over broadcast", "1:q9:broadcast1:q9:get_peers1:y1:q", DHT_MSG_GET_PEERS},
      {"unknown query", "1:q4:vote1:y1:q", DHT_MSG_NONE},
      {"empty", "", DHT_MSG_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.data).kind, c.kind);
  }
}

// A refused field must not spoil the datagram: its bytes are all present, so it reads as empty and
// the kind survives. This differs from a length that runs past the end, which makes the whole
// datagram unreadable.
TEST(DhtMessageReaderTest, AcceptsFieldsOnlyInTheirRanges) {
  // Appended to each row so that the kind is a ping whatever becomes of the field under test.
  const std::string q = "1:q4:ping1:y1:qe";
  struct Case {
    const char* name;
    std::string data;
    // Expected values in the order of the row's numbers; 0 stands for both absent and refused.
    int tid_len, port, hostaddrs_len, token_len, nodes_len, nodes6_len;
  };
  // Limits are tested in pairs, the last accepted value beside the first refused one: a token of
  // 127 bytes is kept, one of 128 reads as length 0. In "6:nodes61023:" the key's own 6 is
  // followed directly by the length 1023.
  const Case cases[] = {
      {"tid 1", "1:t1:a" + q, 1, 0, 0, 0, 0, 0},
      {"tid 15", "1:t15:" + std::string(15, 't') + q, 15, 0, 0, 0, 0, 0},
      {"tid 16 reads as none", "1:t16:" + std::string(16, 't') + q, 0, 0, 0, 0, 0, 0},
      {"tid 0", "1:t0:" + q, 0, 0, 0, 0, 0, 0},
      {"tid without colon", "1:t4xyzw" + q, 0, 0, 0, 0, 0, 0},
      {"port 1", "4:porti1e" + q, 0, 1, 0, 0, 0, 0},
      {"port 65535", "4:porti65535e" + q, 0, 65535, 0, 0, 0, 0},
      {"port 0", "4:porti0e" + q, 0, 0, 0, 0, 0, 0},
      {"port 65536", "4:porti65536e" + q, 0, 0, 0, 0, 0, 0},
      {"swapped port value", "4:porti14117e" + q, 0, 14117, 0, 0, 0, 0},
      {"port without e", "4:porti9527x" + q, 0, 0, 0, 0, 0, 0},
      {"huge port", "4:porti99999999999999999999e" + q, 0, 0, 0, 0, 0, 0},
      {"hostaddrs 0", "9:hostaddrs0:" + q, 0, 0, 0, 0, 0, 0},
      {"hostaddrs 511", "9:hostaddrs511:" + std::string(511, 'a') + q, 0, 0, 511, 0, 0, 0},
      {"hostaddrs 512", "9:hostaddrs512:" + std::string(512, 'a') + q, 0, 0, 0, 0, 0, 0},
      {"token 127", "5:token127:" + std::string(127, 'k') + q, 0, 0, 0, 127, 0, 0},
      {"token 128", "5:token128:" + std::string(128, 'k') + q, 0, 0, 0, 0, 0, 0},
      {"nodes 255", "5:nodes255:" + std::string(255, 'n') + q, 0, 0, 0, 0, 255, 0},
      {"nodes 256", "5:nodes256:" + std::string(256, 'n') + q, 0, 0, 0, 0, 0, 0},
      {"nodes6 1023", "6:nodes61023:" + std::string(1023, 'n') + q, 0, 0, 0, 0, 0, 1023},
      {"nodes6 1024", "6:nodes61024:" + std::string(1024, 'n') + q, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.data);
    // Stops the test on a wrong kind, since the field checks below would then say little.
    ASSERT_EQ(p.kind, DHT_MSG_PING);
    EXPECT_EQ(p.msg->tid_len, c.tid_len);
    EXPECT_EQ(p.msg->port, c.port);
    EXPECT_EQ(p.msg->hostaddrs_len, c.hostaddrs_len);
    EXPECT_EQ(p.msg->token_len, c.token_len);
    EXPECT_EQ(p.msg->nodes_len, c.nodes_len);
    EXPECT_EQ(p.msg->nodes6_len, c.nodes6_len);
  }
}

// Items in a values list are sorted by their length, 6 bytes to `values` and 18 to `values6`, so
// one list can feed both families.
TEST(DhtMessageReaderTest, ReadsValueRunsAndWantLists) {
  const std::string q = "1:y1:re";
  const std::string v4a = "\x0a\x00\x00\x01\x25\x37"s, v4b = "\x0a\x00\x00\x02\x25\x37"s;
  // 16 address bytes plus the port 0x1ae1 (6881) make the 18 bytes of a compact IPv6 peer.
  const std::string v6 = std::string(16, '\xfd') + "\x1a\xe1"s;
  struct Case {
    const char* name;
    std::string data;
    std::string values, values6;
    // A sum of kDhtWant4 and kDhtWant6. -1 means there was no list, 0 a list with no known item.
    int want;
  };
  // An item of unexpected length is stepped over by its stated length, so the peer after
  // "7:1234567" is still found. In the third row "x" is no length at all, so the run stops there
  // and the second address is not read.
  const Case cases[] = {
      {"7-byte items are skipped", "6:valuesl6:" + v4a + "7:1234567" + "6:" + v4b + "e" + q,
       v4a + v4b, "", -1},
      {"both families", "6:valuesl18:" + v6 + "6:" + v4a + "e" + q, v4a, v6, -1},
      {"run ends at a non-item", "6:valuesl6:" + v4a + "x6:" + v4b + "e" + q, v4a, "", -1},
      {"want n4", "4:wantl2:n4e" + q, "", "", 1},
      {"want n6 and an unknown item", "4:wantl3:abc2:n6e" + q, "", "", 2},
      {"want both", "4:wantl2:n42:n6e" + q, "", "", 3},
      {"empty want", "4:wantle" + q, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.data);
    ASSERT_EQ(p.kind, DHT_MSG_REPLY);
    // Built with an explicit length because peers contain zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.msg->values), p.msg->values_len), c.values);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.msg->values6), p.msg->values6_len), c.values6);
    EXPECT_EQ(p.msg->want, c.want);
  }
}

// BitTorrent nodes put "implied_port" before "port" (sorted keys); only the key "port" itself gives
// the port, whatever the order and whatever implied_port says.
TEST(DhtMessageReaderTest, ReadsThePortKeyBesideImpliedPort) {
  const std::string head = "d1:ad2:id20:" + kId;
  const std::string hash = "9:info_hash20:" + kHash;
  // Closes the argument dictionary and supplies the type and query name, so each row's `args`
  // needs only the keys whose order matters.
  const std::string tail = "5:token8:TTTTTTTTe1:q13:announce_peer1:t2:aa1:y1:qe";
  struct Case {
    const char* name;
    std::string args;
    int port, implied_port;
  };
  // The key "14:portixxxxxxxxx" contains the bytes "4:porti", so a bare search would stop inside
  // it and find no number. The expected 6881 requires the reader to pass over that match and go on
  // to the real key. An implied_port of 7 is outside 0 and 1 and reads as 0, without touching the
  // port.
  const Case cases[] = {
      {"implied_port 1 first", "12:implied_porti1e" + hash + "4:porti6881e", 6881, 1},
      {"implied_port 0 first", "12:implied_porti0e" + hash + "4:porti6881e", 6881, 0},
      {"implied_port 1 after", hash + "4:porti6881e12:implied_porti1e", 6881, 1},
      {"implied_port 0 after", hash + "4:porti6881e12:implied_porti0e", 6881, 0},
      {"implied_port alone", "12:implied_porti1e" + hash, 0, 1},
      {"implied_port out of range", "12:implied_porti7e" + hash + "4:porti6881e", 6881, 0},
      {"longer key beginning with port", "14:portixxxxxxxxxi5e" + hash + "4:porti6881e", 6881, 0},
      {"this system's own form", hash + "4:porti9527e9:hostaddrs0:", 9527, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(head + c.args + tail);
    ASSERT_EQ(p.kind, DHT_MSG_ANNOUNCE_PEER);
    EXPECT_EQ(p.msg->port, c.port);
    EXPECT_EQ(p.msg->implied_port, c.implied_port);
    // Confirms that the hash is found whether it stands before or after the port keys.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.msg->info_hash), 20), kHash);
  }
}

// Account hashes are binary: whatever their bytes (a zero, the top bit set, a last byte that reads
// as a digit right before "4:porti"), every message that carries one reads back whole. The node
// id stands before "implied_port" in BitTorrent's sorted order, so it gets the same bytes.
TEST(DhtMessageReaderTest, ReadsEveryFieldWhateverTheBytesOfTheHash) {
  char buf[kDhtLargeMsgSize];
  const std::string token = "TTTTTTTT";
  for (const test::AccountName& account : test::AwkwardAccountNames()) {
    SCOPED_TRACE(account.name + ": " + account.why);
    // Fails early on a blank table entry instead of testing the hash of nothing.
    ASSERT_FALSE(account.name.empty());
    std::string hash;
    Sha1Bin(account.name, &hash);
    // The same hash serves as node id and as info hash, so the awkward bytes stand before both
    // "9:info_hash" and "4:porti".
    DhtMessageWriter w(U(hash), U("QUV\0"s));
    // The 20-byte fields carry no length of their own, so the size is fixed here.
    auto hash_of = [](const unsigned char* bytes) {
      return std::string(reinterpret_cast<const char*>(bytes), 20);
    };

    // A hash ending in the character '1' puts "14:porti14117e" on the wire, which looks like the
    // longer key of the previous test. Here the 1 belongs to the hash and the port must still be
    // read.
    int n = w.Broadcast(buf, sizeof(buf), U(hash), 9527);
    Parsed p = Parse(std::string(buf, n));
    ASSERT_EQ(p.kind, DHT_MSG_BROADCAST);
    EXPECT_EQ(hash_of(p.msg->id), hash);
    EXPECT_EQ(hash_of(p.msg->info_hash), hash);
    // Broadcasts carry the swapped port and the reader does not swap it back: 9527 arrives as
    // 14117. The announcement further down carries 9527 unchanged.
    EXPECT_EQ(p.msg->port, DhtSwapPortBytes(9527));

    n = w.BroadcastReply(buf, sizeof(buf), U(hash), 9527);
    p = Parse(std::string(buf, n));
    ASSERT_EQ(p.kind, DHT_MSG_BROADCAST_REPLY);
    EXPECT_EQ(hash_of(p.msg->info_hash), hash);
    EXPECT_EQ(p.msg->port, DhtSwapPortBytes(9527));

    n = w.AnnouncePeer(buf, sizeof(buf), U("ap\x34\x12"s), 4, U(hash), 9527, U("\xc0\xa8\x01\x02"s),
                       4, U(token), 8);
    p = Parse(std::string(buf, n));
    ASSERT_EQ(p.kind, DHT_MSG_ANNOUNCE_PEER);
    EXPECT_EQ(hash_of(p.msg->info_hash), hash);
    EXPECT_EQ(p.msg->port, 9527);
    EXPECT_EQ(p.msg->hostaddrs_len, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.msg->token), p.msg->token_len), token);

    // Composed by hand because the writer has no way to emit implied_port. The id ends right
    // before "12:implied_port", so a last byte that is a digit runs into that key's length.
    p = Parse("d1:ad2:id20:" + hash + "12:implied_porti1e9:info_hash20:" + hash +
              "4:porti6881e5:token8:" + token + "e1:q13:announce_peer1:t2:aa1:y1:qe");
    ASSERT_EQ(p.kind, DHT_MSG_ANNOUNCE_PEER);
    EXPECT_EQ(p.msg->implied_port, 1);
    EXPECT_EQ(p.msg->port, 6881);
  }
}

// Too many peers is not an error: the surplus is dropped and the reply keeps its kind.
TEST(DhtMessageReaderTest, KeepsAtMost2048BytesOfPeersPerFamily) {
  std::string data = "6:valuesl";
  // 400 peers are 2400 bytes, more than the 2048 of `values`. Each is filled with the low byte of
  // its index, so its place in the result can be checked.
  for (int i = 0; i < 400; ++i) data += "6:" + std::string(6, static_cast<char>(i));
  data += "e1:y1:re";
  Parsed p = Parse(data);
  ASSERT_EQ(p.kind, DHT_MSG_REPLY);
  EXPECT_EQ(p.msg->values_len, 2046);  // 341 whole peers
  // Offset 2040 is 340 * 6, the start of the last peer kept. Its fill byte is 340 - 256 = 84,
  // which shows that the peers were stored in order from the first.
  EXPECT_EQ(p.msg->values[2040], static_cast<unsigned char>(340));
}

// Ties the reader to the writer: a change to the layout on one side alone fails here. `buf` is
// reused, so each result is copied out and parsed before the next message is composed.
TEST(DhtMessageReaderTest, ReadsBackEveryWrittenMessage) {
  DhtMessageWriter w(U(kId), U("QUV\0"s));
  char buf[kDhtLargeMsgSize];
  const std::string token = "TTTTTTTT";
  const std::vector<std::string> peers = {"\x0a\x00\x00\x01\x25\x37"s};

  int n = w.AnnouncePeer(buf, sizeof(buf), U("ap\x34\x12"s), 4, U(kHash), 9527,
                         U("\xc0\xa8\x01\x02"s), 4, U(token), 8);
  Parsed p = Parse(std::string(buf, n));
  ASSERT_EQ(p.kind, DHT_MSG_ANNOUNCE_PEER);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.msg->id), 20), kId);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.msg->info_hash), 20), kHash);
  EXPECT_EQ(p.msg->port, 9527);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.msg->hostaddrs), 4), "\xc0\xa8\x01\x02"s);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.msg->token), p.msg->token_len), token);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.msg->tid), p.msg->tid_len), "ap\x34\x12"s);

  // The null nodes6 leaves that key out, so the reader has to find the token and values right
  // after the 26 bytes of nodes.
  n = w.NodesPeers(buf, sizeof(buf), U("gp\0\0"s), 4, U(std::string(26, 'n')), 26, nullptr, 0,
                   U(token), 8, &peers);
  p = Parse(std::string(buf, n));
  ASSERT_EQ(p.kind, DHT_MSG_REPLY);
  EXPECT_EQ(p.msg->nodes_len, 26);
  EXPECT_EQ(p.msg->values_len, 6);

  // Want 3 is written as "4:wantl2:n42:n6e" and must come back as both bits.
  n = w.FindNode(buf, sizeof(buf), U("fn\0\0"s), 4, U(kHash), 3);
  p = Parse(std::string(buf, n));
  ASSERT_EQ(p.kind, DHT_MSG_FIND_NODE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.msg->target), 20), kHash);
  EXPECT_EQ(p.msg->want, 3);

  n = w.Broadcast(buf, sizeof(buf), U(kHash), 9527);
  p = Parse(std::string(buf, n));
  ASSERT_EQ(p.kind, DHT_MSG_BROADCAST);
  EXPECT_EQ(p.msg->port, 14117);
  // A broadcast has no transaction id piece, hence length 0.
  EXPECT_EQ(p.msg->tid_len, 0);

  n = w.BroadcastReply(buf, sizeof(buf), U(kHash), 9527);
  EXPECT_EQ(Parse(std::string(buf, n)).kind, DHT_MSG_BROADCAST_REPLY);
}

// A datagram whose type pieces come first, so that its kind is known before any field is cut:
// every cut inside the bytes of a field must make the whole datagram unreadable, every other cut
// keeps the kind.
TEST(DhtMessageReaderTest, DropsDatagramsCutInsideAnyField) {
  struct Piece {
    std::string bytes;
    bool payload;  // the bytes after a complete field head
  };
  // The pieces split exactly behind the colon of each field head, which makes the payload ranges
  // below precise. The port is not a payload: cut within its digits it has no closing "e" and
  // reads as absent, leaving the kind alone.
  const std::vector<Piece> pieces = {
      {"d1:y1:q1:q13:announce_peer1:ad", false},
      {"2:id20:", false},
      {kId, true},
      {"9:info_hash20:", false},
      {kHash, true},
      {"4:porti9527e9:hostaddrs8:", false},
      {"\xc0\xa8\x01\x02\x0a\x00\x00\x07"s, true},
      {"5:token8:", false},
      {"TTTTTTTT", true},
      {"6:target20:", false},
      {std::string(20, 'G'), true},
      {"5:nodes26:", false},
      {std::string(26, 'N'), true},
      {"6:valuesl6:", false},
      {std::string(6, 'P'), true},
      {"18:", false},
      {std::string(18, 'Q'), true},
      {"ee1:t4:", false},
      {"ap\x34\x12"s, true},
      {"e", false},
  };
  std::string full;
  std::vector<std::pair<size_t, size_t>> payloads;
  for (const Piece& piece : pieces) {
    // Half-open range of cut positions. The id occupies 37 to 57: keeping 37 bytes leaves a full
    // head with nothing behind it and must fail, keeping 57 leaves the id whole and must pass.
    if (piece.payload) payloads.emplace_back(full.size(), full.size() + piece.bytes.size());
    full += piece.bytes;
  }
  // The uncut datagram has to be readable, otherwise the loop below would prove nothing.
  ASSERT_EQ(Parse(full).kind, DHT_MSG_ANNOUNCE_PEER);

  // The name starts at offset 13 and is 13 bytes long, so the kind is known from 26 bytes on,
  // before the first payload begins.
  const size_t kind_end = full.find("announce_peer") + strlen("announce_peer");
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    bool inside = false;
    for (auto [begin, end] : payloads) inside = inside || (cut >= begin && cut < end);
    Parsed p = Parse(full.substr(0, cut));
    // Binds as (cut < kind_end || inside) ? none : announce_peer.
    DhtMsgKind expected = cut < kind_end || inside ? DHT_MSG_NONE : DHT_MSG_ANNOUNCE_PEER;
    EXPECT_EQ(p.kind, expected);
    // Too short a start also yields no kind, but for want of a type or name, so the reason is
    // checked only for cuts inside a payload.
    if (inside) {
      EXPECT_EQ(p.why, "Truncated message.");
    }
  }
}

// A written message cut anywhere keeps its kind only when nothing but the final "e" is gone.
TEST(DhtMessageReaderTest, TruncatedRealMessagesYieldNoKind) {
  DhtMessageWriter w(U(kId), U("QUV\0"s));
  char buf[kDhtLargeMsgSize];
  const std::vector<std::string> peers = {"\x0a\x00\x00\x01\x25\x37"s};
  // Fills each optional part, so the cuts pass through both node lists, the token and the values.
  int n = w.NodesPeers(buf, sizeof(buf), U("gp\0\0"s), 4, U(std::string(26, 'n')), 26,
                       U(std::string(38, 'm')), 38, U("TTTTTTTT"), 8, &peers);
  const std::string full(buf, n);
  for (size_t cut = 0; cut < full.size(); ++cut) {
    // The last cut drops just the closing "e" and leaves "1:y1:r", which is enough to tell a
    // reply.
    SCOPED_TRACE("cut at " + std::to_string(cut));
    EXPECT_EQ(Parse(full.substr(0, cut)).kind,
              cut == full.size() - 1 ? DHT_MSG_REPLY : DHT_MSG_NONE);
  }
}

}  // namespace
}  // namespace qv
