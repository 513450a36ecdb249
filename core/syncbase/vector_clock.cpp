/*
 * Converts version vectors between their stored, message and in-memory forms, and compares and
 * merges them. For a peer's row, BuildIndexMap first turns the peer's uuid list into an index map,
 * then FromPeer checks the row against that map and places its counters in local slots. Stored
 * rows go through ReadBlob, which RemoteBlob mirrors. Slots a vector lacks read as 0 through at(),
 * which lets vectors of different lengths be compared and merged.
 */
#include "core/syncbase/vector_clock.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/foundation/base/log.h"
#include "core/foundation/base/uuid.h"
#include "kernel.pb.h"

namespace qv {
namespace {

// Builds the value byte by byte, so neither the alignment of p nor the host's byte order matters:
// 00 00 01 00 gives 65536. The bytes are widened to unsigned first, since shifting a high byte
// into the sign bit of an int is not portable.
int32_t ReadLe32(const unsigned char* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(v);
}

bool InRange(int32_t slot, int n) { return slot >= 0 && slot < n; }

}  // namespace

VectorClock::VectorClock(const void* blob, int length) { ReadBlob(blob, length, nullptr); }

VectorClock::VectorClock(int32_t local_vclock, const void* blob, int length) {
  slots_.push_back(local_vclock);
  ReadBlob(blob, length, nullptr);
}

// The slots must exist before ReadBlob runs, because with a map it checks targets against size()
// and does not grow the vector. A negative n gives no slots.
VectorClock::VectorClock(int32_t local_vclock, const void* blob, int length,
                         const std::vector<int32_t>& index_map, int n)
    : slots_(n > 0 ? n : 0, 0) {
  if (!index_map.empty() && InRange(index_map[0], n)) slots_[index_map[0]] = local_vclock;
  ReadBlob(blob, length, &index_map);
}

VectorClock::VectorClock(const MsgStat& stat, const std::vector<int32_t>& index_map, int n)
    : slots_(n > 0 ? n : 0, 0) {
  int count = stat.vclock_size();
  for (int i = 0; i < count && i < static_cast<int>(index_map.size()); ++i) {
    if (InRange(index_map[i], n)) slots_[index_map[i]] = stat.vclock(i);
  }
}

// Both checks come before the assignment, so a refused row leaves *out as it was. The map may have
// more entries than the row has counters; the slots without a counter stay 0.
err_t VectorClock::FromPeer(const MsgStat& stat, const std::vector<int32_t>& index_map, int n,
                            VectorClock* out) {
  if (stat.vclock_size() > static_cast<int>(index_map.size())) {
    QV_LOG_E("Vclock of (%s) has %d counters for %d trees", stat.path().c_str(), stat.vclock_size(),
             static_cast<int>(index_map.size()));
    return ERR_INVALID_MSG;
  }
  if (!IsValidIndexMap(index_map, n)) {
    QV_LOG_E("Vclock index map points outside %d slots", n);
    return ERR_INVALID_MSG;
  }
  *out = VectorClock(stat, index_map, n);
  return ERR_OK;
}

bool VectorClock::IsValidIndexMap(const std::vector<int32_t>& index_map, int n) {
  for (int32_t slot : index_map) {
    if (!InRange(slot, n)) return false;
  }
  return true;
}

// Without a map the values are appended after what slots_ already holds; with one they overwrite
// existing slots. For the blob {1, 7} and the map {2, 0, 1}, 1 goes to slot 0 and 7 to slot 1,
// while the constructor has put local_vclock in slot 2.
void VectorClock::ReadBlob(const void* blob, int length, const std::vector<int32_t>* index_map) {
  if (blob == nullptr || length < 4) return;
  const auto* bytes = static_cast<const unsigned char*>(blob);
  int count = length / 4;
  for (int i = 0; i < count; ++i) {
    int32_t value = ReadLe32(bytes + 4 * i);
    if (index_map == nullptr) {
      slots_.push_back(value);
      continue;
    }
    // Blob slot i is source slot i + 1 (slot 0 is the column local_vclock).
    size_t source = static_cast<size_t>(i) + 1;
    if (source < index_map->size() && InRange((*index_map)[source], size())) {
      slots_[(*index_map)[source]] = value;
    }
  }
}

// The first differing slot sets the result, and a later slot that differs the other way makes it
// CONCURRENT. {1, 0, 5} against {2, 0, 1} goes LESS, still LESS, then CONCURRENT.
int VectorClock::Compare(const VectorClock& other) const {
  int m = std::max(size(), other.size());
  int result = EQUAL;
  for (int i = 0; i < m; ++i) {
    int32_t a = at(i);
    int32_t b = other.at(i);
    int d = a < b ? LESS : (a > b ? GREATER : EQUAL);
    if (result == EQUAL) {
      result = d;
    } else if (d != EQUAL && d != result) {
      return CONCURRENT;
    }
  }
  return result;
}

void VectorClock::Merge(const VectorClock& other) {
  // Grown first so that the loop reaches the slots only other has; their new zeros take part in
  // the maximum.
  if (other.size() > size()) slots_.resize(other.slots_.size(), 0);
  for (int i = 0; i < size(); ++i) slots_[i] = std::max(slots_[i], other.at(i));
}

// A negative slot is ignored. Slot 3 of a two-slot vector adds slot 2 as 0 and slot 3 as 1.
void VectorClock::Increment(int slot) {
  if (slot < 0) return;
  if (slot >= size()) slots_.resize(static_cast<size_t>(slot) + 1, 0);
  slots_[slot] = SaturatingInc(slots_[slot]);
}

int32_t VectorClock::at(int slot) const { return slot >= 0 && slot < size() ? slots_[slot] : 0; }

std::string VectorClock::RemoteBlob() const {
  std::string blob;
  // Also keeps size() - 1 below from wrapping on an empty vector.
  if (slots_.size() < 2) return blob;
  blob.reserve((slots_.size() - 1) * 4);
  for (size_t i = 1; i < slots_.size(); ++i) {
    uint32_t v = static_cast<uint32_t>(slots_[i]);
    for (int shift = 0; shift < 32; shift += 8)
      blob.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  return blob;
}

int32_t SaturatingInc(int32_t counter) {
  return counter == std::numeric_limits<int32_t>::max() ? counter : counter + 1;
}

err_t BuildIndexMap(const std::vector<std::string>& peer_uuids,
                    const std::vector<std::string>& known, std::vector<int32_t>* map,
                    std::vector<std::string>* added) {
  // Cleared up front, while the results are built in locals and moved out at the end, so an error
  // at any uuid leaves both outputs empty.
  map->clear();
  added->clear();
  if (peer_uuids.size() > static_cast<size_t>(kMaxVclockSlots)) {
    QV_LOG_E("Vclock layout of %zu trees refused", peer_uuids.size());
    return ERR_INVALID_MSG;
  }
  std::unordered_map<std::string, int32_t> position;
  for (size_t i = 0; i < known.size(); ++i) position.emplace(known[i], static_cast<int32_t>(i));

  std::unordered_set<std::string> seen;
  std::vector<int32_t> result;
  std::vector<std::string> fresh;
  result.reserve(peer_uuids.size());
  for (const std::string& uuid : peer_uuids) {
    if (!IsValidUuid(uuid)) {
      QV_LOG_E("Invalid tree uuid in vclock layout");
      return ERR_INVALID_UUID;
    }
    if (!seen.insert(uuid).second) {
      QV_LOG_E("Repeated tree uuid(%s) in vclock layout", uuid.c_str());
      return ERR_INVALID_MSG;
    }
    auto it = position.find(uuid);
    if (it != position.end()) {
      result.push_back(it->second);
    } else {
      // fresh.size() is read before the push, so new trees get consecutive slots: with two known
      // trees the first new one gets 2, the next 3.
      result.push_back(static_cast<int32_t>(known.size() + fresh.size()));
      fresh.push_back(uuid);
    }
  }
  *map = std::move(result);
  *added = std::move(fresh);
  return ERR_OK;
}

}  // namespace qv
