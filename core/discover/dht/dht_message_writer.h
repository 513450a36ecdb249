// Composition of every discovery message this node sends, byte for byte.
#ifndef QV_CORE_DISCOVER_DHT_DHT_MESSAGE_WRITER_H_
#define QV_CORE_DISCOVER_DHT_DHT_MESSAGE_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace qv {

// Buffer sizes the node composes in: every message but the nodes/values reply, and that reply.
inline constexpr size_t kDhtSmallMsgSize = 512;
inline constexpr size_t kDhtLargeMsgSize = 2048;

// The value carried in the port of `broadcast` and `broadcast_repley`: the route port with its two
// bytes swapped.
uint16_t DhtSwapPortBytes(uint16_t port);

// Writes messages signed with one node id and optional 4-byte version. Each method composes into
// `buf` of `size` bytes and returns the length written, or -1 with errno ENOSPC as soon as a piece
// does not fit (the buffer content is then unspecified). Stateless after construction; safe to
// use from the one thread that owns it.
class DhtMessageWriter {
 public:
  // `version` is 4 bytes or null for none.
  DhtMessageWriter(const unsigned char id[20], const unsigned char* version);

  int Ping(char* buf, size_t size, const unsigned char* tid, int tid_len) const;
  // `want` > 0 adds the want list (bit 1 "n4", bit 2 "n6").
  int FindNode(char* buf, size_t size, const unsigned char* tid, int tid_len,
               const unsigned char target[20], int want) const;
  int GetPeers(char* buf, size_t size, const unsigned char* tid, int tid_len,
               const unsigned char info_hash[20]) const;
  int AnnouncePeer(char* buf, size_t size, const unsigned char* tid, int tid_len,
                   const unsigned char info_hash[20], unsigned port, const unsigned char* hostaddrs,
                   int hostaddrs_len, const unsigned char* token, int token_len) const;
  // The pong, also sent as the "peer announced" reply.
  int Pong(char* buf, size_t size, const unsigned char* tid, int tid_len) const;
  // The nodes/values reply. Empty node lists and a null token are left out; `values` (compact
  // peers of 6 or 18 bytes) is written as a list when not null.
  int NodesPeers(char* buf, size_t size, const unsigned char* tid, int tid_len,
                 const unsigned char* nodes, int nodes_len, const unsigned char* nodes6,
                 int nodes6_len, const unsigned char* token, int token_len,
                 const std::vector<std::string>* values) const;
  int Error(char* buf, size_t size, const unsigned char* tid, int tid_len, int code,
            const char* text) const;
  // `route_port` is written byte-swapped.
  int Broadcast(char* buf, size_t size, const unsigned char info_hash[20],
                uint16_t route_port) const;
  int BroadcastReply(char* buf, size_t size, const unsigned char info_hash[20],
                     uint16_t route_port) const;

 private:
  unsigned char id_[20];
  unsigned char version_[4];
  bool have_version_;
};

}  // namespace qv

#endif  // QV_CORE_DISCOVER_DHT_DHT_MESSAGE_WRITER_H_
