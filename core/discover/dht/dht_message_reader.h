// Reading of received discovery datagrams: fields are found by byte pattern, not by decoding the
// bencoding, and the kind is decided by a fixed order of pattern tests.
#ifndef QV_CORE_DISCOVER_DHT_DHT_MESSAGE_READER_H_
#define QV_CORE_DISCOVER_DHT_DHT_MESSAGE_READER_H_

#include <stddef.h>

namespace qv {

enum DhtMsgKind {
  DHT_MSG_NONE = -1,  // unreadable
  DHT_MSG_ERROR = 0,
  DHT_MSG_REPLY = 1,
  DHT_MSG_PING = 2,
  DHT_MSG_FIND_NODE = 3,
  DHT_MSG_GET_PEERS = 4,
  DHT_MSG_ANNOUNCE_PEER = 5,
  DHT_MSG_BROADCAST = 6,
  DHT_MSG_BROADCAST_REPLY = 7,
};

// Bits of DhtMessage::want.
inline constexpr int kDhtWant4 = 1;
inline constexpr int kDhtWant6 = 2;

// Largest accepted lengths of the counted fields.
inline constexpr int kDhtMaxTidLen = 15;
inline constexpr int kDhtMaxHostaddrsLen = 511;
inline constexpr int kDhtMaxTokenLen = 127;
inline constexpr int kDhtMaxNodesLen = 255;
inline constexpr int kDhtMaxNodes6Len = 1023;
inline constexpr int kDhtMaxValuesLen = 2048;

// The fields of one datagram. An absent or refused field reads as zero bytes, length 0, port 0 or
// want -1.
struct DhtMessage {
  unsigned char tid[kDhtMaxTidLen];
  int tid_len;
  unsigned char id[20];
  unsigned char info_hash[20];
  unsigned char target[20];
  int port;          // the value of the key "port"
  int implied_port;  // 0 or 1; read, but the stored port is always the key "port"
  unsigned char hostaddrs[kDhtMaxHostaddrsLen];
  int hostaddrs_len;
  unsigned char token[kDhtMaxTokenLen];
  int token_len;
  unsigned char nodes[kDhtMaxNodesLen];
  int nodes_len;
  unsigned char nodes6[kDhtMaxNodes6Len];
  int nodes6_len;
  unsigned char values[kDhtMaxValuesLen];  // compact IPv4 peers, 6 bytes each
  int values_len;
  unsigned char values6[kDhtMaxValuesLen];  // compact IPv6 peers, 18 bytes each
  int values6_len;
  int want;
};

// Reads the `len` bytes at `buf` and nothing outside them (no terminating zero is needed). Returns
// the kind, or DHT_MSG_NONE for a datagram with no kind or with a field whose length runs past its
// end; then `why`, when given, receives a short reason for diagnostics.
DhtMsgKind ParseDhtMessage(const unsigned char* buf, size_t len, DhtMessage* msg,
                           const char** why = nullptr);

}  // namespace qv

#endif  // QV_CORE_DISCOVER_DHT_DHT_MESSAGE_READER_H_
