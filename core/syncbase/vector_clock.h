// Per-file version vectors: one 32-bit counter per tree of a sync, in the slot layout of one tree.
#ifndef QV_CORE_SYNCBASE_VECTOR_CLOCK_H_
#define QV_CORE_SYNCBASE_VECTOR_CLOCK_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "core/foundation/base/errors.h"

namespace qv {

class MsgStat;

// A value type; not shared between threads.
//
// Slot 0 belongs to the tree whose row carries the vector, slots 1.. to the other trees of the
// sync in the holding device's Tree row order. Rows store slot 0 in the column local_vclock and
// slots 1..n-1 in the blob remote_vclock (little-endian int32 each, no header).
//
// The remapping constructors take an index map: entry i is the target slot of source slot i.
// They never write outside the n target slots: a source slot without a valid map entry is
// dropped. Data from peers goes through FromPeer, which refuses such rows instead.
class VectorClock {
 public:
  enum { EQUAL = 0, LESS = 1, GREATER = 2, CONCURRENT = 3 };

  VectorClock() = default;
  explicit VectorClock(std::vector<int32_t> slots) : slots_(std::move(slots)) {}
  // length / 4 slots read from the blob; trailing bytes short of a whole slot are ignored.
  VectorClock(const void* blob, int length);
  // Slot 0 = local_vclock, then the blob's slots.
  VectorClock(int32_t local_vclock, const void* blob, int length);
  // n slots, all 0; slot map[0] = local_vclock and slot map[i] = blob slot i.
  VectorClock(int32_t local_vclock, const void* blob, int length,
              const std::vector<int32_t>& index_map, int n);
  // n slots, all 0; slot map[i] = entry i of the message's vclock.
  VectorClock(const MsgStat& stat, const std::vector<int32_t>& index_map, int n);

  // Checked form of the MsgStat constructor for rows that come from a peer: ERR_INVALID_MSG when
  // the row has more counters than the map has entries (the message's uuids) or the map points
  // outside the n slots.
  [[nodiscard]] static err_t FromPeer(const MsgStat& stat, const std::vector<int32_t>& index_map,
                                      int n, VectorClock* out);
  // True when every entry lies in 0 .. n-1.
  static bool IsValidIndexMap(const std::vector<int32_t>& index_map, int n);

  // EQUAL, LESS (this is older), GREATER (this is newer) or CONCURRENT. A slot missing on one
  // side counts as 0.
  int Compare(const VectorClock& other) const;
  // Slot-wise maximum; grows to the other's slot count.
  void Merge(const VectorClock& other);
  // Adds one to a slot (growing the vector when needed) without overflowing.
  void Increment(int slot);

  int size() const { return static_cast<int>(slots_.size()); }
  bool empty() const { return slots_.empty(); }
  // The slot's value, 0 for a slot the vector does not have.
  int32_t at(int slot) const;
  const std::vector<int32_t>& slots() const { return slots_; }
  // The remote_vclock blob: slots 1 .. n-1, little-endian; empty for fewer than two slots.
  std::string RemoteBlob() const;

  bool operator==(const VectorClock& other) const { return slots_ == other.slots_; }

 private:
  void ReadBlob(const void* blob, int length, const std::vector<int32_t>* index_map);

  std::vector<int32_t> slots_;
};

// counter + 1, or counter itself at the largest value: counters never wrap to negative.
int32_t SaturatingInc(int32_t counter);

// Largest slot layout accepted from a peer: a sync never holds more trees than a device report
// may carry.
inline constexpr int kMaxVclockSlots = 4096;

// Maps a peer's slot layout onto a local one. known is the local layout (slot i is known[i]); a
// peer uuid found there maps to its position, an unknown one to the next slot after the known
// ones (in the peer's order) and is appended to *added. Refuses a layout that repeats a uuid or is
// longer than kMaxVclockSlots (ERR_INVALID_MSG) and a malformed uuid (ERR_INVALID_UUID); *map and
// *added are then left empty.
[[nodiscard]] err_t BuildIndexMap(const std::vector<std::string>& peer_uuids,
                                  const std::vector<std::string>& known, std::vector<int32_t>* map,
                                  std::vector<std::string>* added);

}  // namespace qv

#endif  // QV_CORE_SYNCBASE_VECTOR_CLOCK_H_
