// Arithmetic on 160-bit node ids and the 4-byte transaction ids the node writes.
#ifndef QV_CORE_DISCOVER_DHT_DHT_IDS_H_
#define QV_CORE_DISCOVER_DHT_DHT_IDS_H_

#include <stdint.h>
#include <string.h>

namespace qv::dht_ids {

inline int id_cmp(const unsigned char* a, const unsigned char* b) { return memcmp(a, b, 20); }

inline bool is_zero(const unsigned char* id) {
  for (int i = 0; i < 20; ++i) {
    if (id[i] != 0) return false;
  }
  return true;
}

// Position of the lowest-order 1 bit (0 is the top bit of byte 0, 159 the low bit of byte 19);
// -1 when every bit is 0.
inline int lowbit(const unsigned char* id) {
  int i;
  for (i = 19; i >= 0; --i) {
    if (id[i] != 0) break;
  }
  if (i < 0) return -1;
  int j;
  for (j = 7; j >= 0; --j) {
    if ((id[i] & (0x80 >> j)) != 0) break;
  }
  return 8 * i + j;
}

// Which of id1 and id2 is closer to ref by XOR distance: -1, 0 or 1.
inline int xorcmp(const unsigned char* id1, const unsigned char* id2, const unsigned char* ref) {
  for (int i = 0; i < 20; ++i) {
    if (id1[i] == id2[i]) continue;
    unsigned char xor1 = id1[i] ^ ref[i];
    unsigned char xor2 = id2[i] ^ ref[i];
    return xor1 < xor2 ? -1 : 1;
  }
  return 0;
}

// Transaction id: two letters naming the query, then a 16-bit number in native byte order.
inline void make_tid(unsigned char* tid_return, const char* prefix, uint16_t seqno) {
  tid_return[0] = prefix[0] & 0xff;
  tid_return[1] = prefix[1] & 0xff;
  memcpy(tid_return + 2, &seqno, 2);
}

inline bool tid_match(const unsigned char* tid, int tid_len, const char* prefix,
                      uint16_t* seqno_return) {
  if (tid_len != 4 || tid[0] != (prefix[0] & 0xff) || tid[1] != (prefix[1] & 0xff)) return false;
  if (seqno_return) memcpy(seqno_return, tid + 2, 2);
  return true;
}

}  // namespace qv::dht_ids

#endif  // QV_CORE_DISCOVER_DHT_DHT_IDS_H_
