#include "core/discover/dht/dht_message_reader.h"

#include <string.h>

#include <iterator>
#include <string_view>

namespace qv {
namespace {

// How the bytes after a pattern are read.
enum class Form {
  kFixed20,  // exactly 20 bytes; fewer left in the datagram is a truncation
  kCounted,  // "<decimal>:" and that many bytes; a length past the end is a truncation
  kInteger,  // "<decimal>e", accepted inside [min_len, max_len]
  kValues,   // a run of counted items sorted into the IPv4 and IPv6 peer lists
  kWant,     // a run of one-digit counted items naming the wanted families
};

struct FieldSpec {
  std::string_view pattern;
  // The pattern begins with the key's length prefix, which tells the key "port" from
  // "implied_port", and it must stand where a key can begin: not directly after a digit of a
  // length ("14:porti..." is some other key). Right after a binary value the reader located, a
  // key begins whatever that value's last byte is: an info hash may well end in "7".
  bool at_key;
  Form form;
  int min_len;  // accepted range of a counted length
  int max_len;
  unsigned char* (*bytes)(DhtMessage*);
  int* (*length)(DhtMessage*);
};

// Every field the node reads, each searched independently at its first occurrence. The keys read
// at a key position come last, once the ends of the binary values are known.
const FieldSpec kFields[] = {
    {"1:t", false, Form::kCounted, 1, kDhtMaxTidLen, [](DhtMessage* m) { return m->tid; },
     [](DhtMessage* m) { return &m->tid_len; }},
    {"2:id20:", false, Form::kFixed20, 20, 20, [](DhtMessage* m) { return m->id; }, nullptr},
    {"9:info_hash20:", false, Form::kFixed20, 20, 20, [](DhtMessage* m) { return m->info_hash; },
     nullptr},
    {"9:hostaddrs", false, Form::kCounted, 1, kDhtMaxHostaddrsLen,
     [](DhtMessage* m) { return m->hostaddrs; }, [](DhtMessage* m) { return &m->hostaddrs_len; }},
    {"6:target20:", false, Form::kFixed20, 20, 20, [](DhtMessage* m) { return m->target; },
     nullptr},
    {"5:token", false, Form::kCounted, 1, kDhtMaxTokenLen, [](DhtMessage* m) { return m->token; },
     [](DhtMessage* m) { return &m->token_len; }},
    {"5:nodes", false, Form::kCounted, 1, kDhtMaxNodesLen, [](DhtMessage* m) { return m->nodes; },
     [](DhtMessage* m) { return &m->nodes_len; }},
    {"6:nodes6", false, Form::kCounted, 1, kDhtMaxNodes6Len,
     [](DhtMessage* m) { return m->nodes6; }, [](DhtMessage* m) { return &m->nodes6_len; }},
    {"6:valuesl", false, Form::kValues, 1, kDhtMaxValuesLen, nullptr, nullptr},
    {"4:wantl", false, Form::kWant, 1, 9, nullptr, [](DhtMessage* m) { return &m->want; }},
    {"4:porti", true, Form::kInteger, 1, 65535, nullptr, [](DhtMessage* m) { return &m->port; }},
    {"12:implied_porti", true, Form::kInteger, 0, 1, nullptr,
     [](DhtMessage* m) { return &m->implied_port; }},
};

// The kind tests in the order that decides. A test with `present` false matches when its pattern
// is missing; a null pattern always matches.
struct KindTest {
  std::string_view pattern;
  bool present;
  DhtMsgKind kind;
};

const KindTest kKindTests[] = {
    {"e1:q16:broadcast_repley", true, DHT_MSG_BROADCAST_REPLY},
    {"1:y1:r", true, DHT_MSG_REPLY},
    {"1:y1:e", true, DHT_MSG_ERROR},
    {"1:y1:q", false, DHT_MSG_NONE},
    {"1:q4:ping", true, DHT_MSG_PING},
    {"1:q9:find_node", true, DHT_MSG_FIND_NODE},
    {"1:q9:get_peers", true, DHT_MSG_GET_PEERS},
    {"1:q13:announce_peer", true, DHT_MSG_ANNOUNCE_PEER},
    {"1:q9:broadcast", true, DHT_MSG_BROADCAST},
};

// Large enough to hold any length this reader accepts, small enough that adding a position to it
// never overflows.
constexpr long kDecimalCap = 1L << 30;

// Reads a run of decimal digits starting at `pos`, inside [0, end). Values past kDecimalCap
// saturate there. False when no digit stands at `pos`.
bool ReadDecimal(std::string_view data, size_t pos, long* value, size_t* next) {
  if (pos >= data.size() || data[pos] < '0' || data[pos] > '9') return false;
  long v = 0;
  while (pos < data.size() && data[pos] >= '0' && data[pos] <= '9') {
    v = v * 10 + (data[pos] - '0');
    if (v > kDecimalCap) v = kDecimalCap;
    ++pos;
  }
  *value = v;
  *next = pos;
  return true;
}

enum class Read { kOk, kTruncated };

// "<decimal>:" at `pos` followed by that many bytes inside the datagram. Sets *item to the offset
// of the bytes and *n to their count; false when the head does not parse. A well-formed head whose
// bytes run past the end sets *truncated.
bool ReadCountedItem(std::string_view data, size_t pos, size_t* item, long* n, bool* truncated) {
  size_t colon;
  if (!ReadDecimal(data, pos, n, &colon)) return false;
  if (colon >= data.size() || data[colon] != ':') return false;
  if (static_cast<size_t>(*n) > data.size() - colon - 1) {
    *truncated = true;
    return false;
  }
  *item = colon + 1;
  return true;
}

Read ReadValues(std::string_view data, size_t pos, DhtMessage* msg) {
  while (true) {
    size_t item;
    long n;
    bool truncated = false;
    if (!ReadCountedItem(data, pos, &item, &n, &truncated) || n <= 0) {
      return truncated ? Read::kTruncated : Read::kOk;
    }
    if (n == 6 && msg->values_len + 6 <= kDhtMaxValuesLen) {
      memcpy(msg->values + msg->values_len, data.data() + item, 6);
      msg->values_len += 6;
    } else if (n == 18 && msg->values6_len + 18 <= kDhtMaxValuesLen) {
      memcpy(msg->values6 + msg->values6_len, data.data() + item, 18);
      msg->values6_len += 18;
    }
    pos = item + n;
  }
}

void ReadWant(std::string_view data, size_t pos, int* want) {
  *want = 0;
  while (pos + 1 < data.size() && data[pos] >= '1' && data[pos] <= '9' && data[pos + 1] == ':') {
    size_t n = data[pos] - '0';
    size_t item = pos + 2;
    if (n > data.size() - item) break;
    std::string_view name = data.substr(item, n);
    if (name == "n4") *want |= kDhtWant4;
    if (name == "n6") *want |= kDhtWant6;
    pos = item + n;
  }
}

// Offsets just past the binary values (ids, hashes, counted strings) read so far. At most one
// per field.
struct ValueEnds {
  size_t at[std::size(kFields)];
  size_t count = 0;

  void Add(size_t end) {
    if (count < std::size(at)) at[count++] = end;
  }
  bool Has(size_t pos) const {
    for (size_t i = 0; i < count; ++i) {
      if (at[i] == pos) return true;
    }
    return false;
  }
};

bool StandsAtKey(std::string_view data, size_t at, const ValueEnds& ends) {
  return at == 0 || data[at - 1] < '0' || data[at - 1] > '9' || ends.Has(at);
}

// The first occurrence of the field's pattern, or npos.
size_t FindField(std::string_view data, const FieldSpec& f, const ValueEnds& ends) {
  size_t at = data.find(f.pattern);
  if (!f.at_key) return at;
  while (at != std::string_view::npos && !StandsAtKey(data, at, ends)) {
    at = data.find(f.pattern, at + 1);
  }
  return at;
}

Read ReadField(std::string_view data, const FieldSpec& f, DhtMessage* msg, ValueEnds* ends) {
  size_t at = FindField(data, f, *ends);
  if (at == std::string_view::npos) return Read::kOk;
  size_t pos = at + f.pattern.size();
  switch (f.form) {
    case Form::kFixed20:
      if (data.size() - pos < 20) return Read::kTruncated;
      memcpy(f.bytes(msg), data.data() + pos, 20);
      ends->Add(pos + 20);
      return Read::kOk;
    case Form::kCounted: {
      long n;
      size_t colon;
      if (!ReadDecimal(data, pos, &n, &colon)) return Read::kOk;
      if (colon >= data.size() || data[colon] != ':' || n < f.min_len || n > f.max_len) {
        return Read::kOk;
      }
      if (static_cast<size_t>(n) > data.size() - colon - 1) return Read::kTruncated;
      memcpy(f.bytes(msg), data.data() + colon + 1, n);
      *f.length(msg) = static_cast<int>(n);
      ends->Add(colon + 1 + n);
      return Read::kOk;
    }
    case Form::kInteger: {
      long v;
      size_t e;
      if (ReadDecimal(data, pos, &v, &e) && e < data.size() && data[e] == 'e' && v >= f.min_len &&
          v <= f.max_len) {
        *f.length(msg) = static_cast<int>(v);
      }
      return Read::kOk;
    }
    case Form::kValues:
      return ReadValues(data, pos, msg);
    case Form::kWant:
      ReadWant(data, pos, f.length(msg));
      return Read::kOk;
  }
  return Read::kOk;
}

}  // namespace

DhtMsgKind ParseDhtMessage(const unsigned char* buf, size_t len, DhtMessage* msg,
                           const char** why) {
  memset(msg, 0, sizeof(*msg));
  msg->want = -1;
  std::string_view data(reinterpret_cast<const char*>(buf), len);

  ValueEnds ends;
  for (const FieldSpec& f : kFields) {
    if (ReadField(data, f, msg, &ends) == Read::kTruncated) {
      if (why) *why = "Truncated message.";
      return DHT_MSG_NONE;
    }
  }

  for (const KindTest& t : kKindTests) {
    bool found = data.find(t.pattern) != std::string_view::npos;
    if (found == t.present) {
      if (t.kind == DHT_MSG_NONE && why) *why = "No message type.";
      return t.kind;
    }
  }
  if (why) *why = "Unknown query.";
  return DHT_MSG_NONE;
}

}  // namespace qv
