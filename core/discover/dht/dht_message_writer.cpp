/*
 * Composes discovery messages as bencoded text with raw binary fields, straight into the caller's
 * buffer. Each method lays a Composer over that buffer and appends the pieces in wire order: the
 * body, the query name if there is one, the transaction id except in broadcasts, the optional
 * version tag and the type. The Composer remembers a failed piece, so the methods chain calls
 * without checking and Result alone turns the outcome into a length or an error.
 */
#include "core/discover/dht/dht_message_writer.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace qv {
namespace {

// Appends pieces to a fixed buffer and remembers the first piece that did not fit.
class Composer {
 public:
  // Borrows the buffer, which must outlive the composer. No terminating zero is added, so the
  // returned length is the only mark of the end.
  Composer(char* buf, size_t size) : buf_(buf), size_(size) {}

  // Appends the whole piece or nothing. After one refusal later pieces are dropped too, even if
  // they would fit, so a message cannot be reported as complete with a gap in it.
  Composer& Bytes(const void* p, size_t n) {
    // Compares with the room left instead of adding to len_, which could overflow; len_ <= size_
    // keeps the subtraction from wrapping. With 500 of 512 bytes used, 12 more fit and 13 do not.
    // A negative int length turns into a huge size_t and is refused.
    if (!ok_ || n > size_ - len_) {
      ok_ = false;
      return *this;
    }
    // Lets a null pointer come with length 0, as for an announcement without addresses; memcpy
    // must not be given null even for no bytes.
    if (n > 0) memcpy(buf_ + len_, p, n);
    len_ += n;
    return *this;
  }
  Composer& Text(const char* s) { return Bytes(s, strlen(s)); }

  // For length heads and numbers only. Binary data goes through Bytes, since "%s" would stop at a
  // zero byte. The attribute counts `this` as argument 1, hence 2 and 3.
  __attribute__((format(printf, 2, 3))) Composer& Format(const char* fmt, ...) {
    if (!ok_) return *this;
    char piece[64];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(piece, sizeof(piece), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it needed, so 64 or more means the text was cut. 63 characters
    // still fit beside the terminating zero.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(piece)) {
      ok_ = false;
      return *this;
    }
    return Bytes(piece, n);
  }

  // The one place that sets errno; a successful message leaves it as it was.
  int Result() const {
    if (!ok_) {
      errno = ENOSPC;
      return -1;
    }
    return static_cast<int>(len_);
  }

 private:
  char* buf_;
  size_t size_;
  // Bytes accepted so far, at most size_.
  size_t len_ = 0;
  // Once false it stays false.
  bool ok_ = true;
};

// The version tag goes just before the closing type piece of every message.
void VersionTag(Composer& c, const unsigned char* version) {
  if (version) c.Text("1:v4:").Bytes(version, 4);
}

// A broadcast and its reply differ only in the query name and the type piece.
int ComposeBroadcast(char* buf, size_t size, const unsigned char* id,
                     const unsigned char info_hash[20], uint16_t route_port, const char* query,
                     const unsigned char* version, const char* type) {
  Composer c(buf, size);
  // The opening "d1:a" starts a query's argument dictionary, and the reply keeps it as well
  // instead of the "d1:r" of other replies.
  c.Text("d1:ad2:id20:").Bytes(id, 20).Text("9:info_hash20:").Bytes(info_hash, 20);
  // Route port 9527 goes out as "4:porti14117e".
  c.Format("4:porti%ue", static_cast<unsigned>(DhtSwapPortBytes(route_port)));
  // `query` begins with the "e" that closes the arguments.
  c.Text(query);
  VersionTag(c, version);
  c.Text(type);
  return c.Result();
}

}  // namespace

// Swapping twice gives the port back: 9527 is 0x2537, which becomes 0x3725 or 14117, and the
// reverse.
uint16_t DhtSwapPortBytes(uint16_t port) {
  return static_cast<uint16_t>(((port & 0xff) << 8) | (port >> 8));
}

// Copies the id and version, so the caller's arrays may go away afterwards.
DhtMessageWriter::DhtMessageWriter(const unsigned char id[20], const unsigned char* version)
    : have_version_(version != nullptr) {
  memcpy(id_, id, 20);
  memset(version_, 0, sizeof(version_));
  if (version) memcpy(version_, version, 4);
}

int DhtMessageWriter::Ping(char* buf, size_t size, const unsigned char* tid, int tid_len) const {
  Composer c(buf, size);
  // The "e" before "1:q" closes the arguments. The transaction id is copied raw behind its length
  // and may hold zeros.
  c.Text("d1:ad2:id20:").Bytes(id_, 20).Format("e1:q4:ping1:t%d:", tid_len).Bytes(tid, tid_len);
  VersionTag(c, have_version_ ? version_ : nullptr);
  c.Text("1:y1:qe");
  return c.Result();
}

int DhtMessageWriter::FindNode(char* buf, size_t size, const unsigned char* tid, int tid_len,
                               const unsigned char target[20], int want) const {
  Composer c(buf, size);
  c.Text("d1:ad2:id20:").Bytes(id_, 20).Text("6:target20:").Bytes(target, 20);
  // Zero or less writes no list. 3 gives "4:wantl2:n42:n6e"; a positive value with neither bit
  // set, such as 4, gives the empty list "4:wantle".
  if (want > 0) {
    c.Format("4:wantl%s%se", (want & 1) ? "2:n4" : "", (want & 2) ? "2:n6" : "");
  }
  c.Format("e1:q9:find_node1:t%d:", tid_len).Bytes(tid, tid_len);
  VersionTag(c, have_version_ ? version_ : nullptr);
  c.Text("1:y1:qe");
  return c.Result();
}

int DhtMessageWriter::GetPeers(char* buf, size_t size, const unsigned char* tid, int tid_len,
                               const unsigned char info_hash[20]) const {
  Composer c(buf, size);
  c.Text("d1:ad2:id20:").Bytes(id_, 20).Text("9:info_hash20:").Bytes(info_hash, 20);
  c.Format("e1:q9:get_peers1:t%d:", tid_len).Bytes(tid, tid_len);
  VersionTag(c, have_version_ ? version_ : nullptr);
  c.Text("1:y1:qe");
  return c.Result();
}

int DhtMessageWriter::AnnouncePeer(char* buf, size_t size, const unsigned char* tid, int tid_len,
                                   const unsigned char info_hash[20], unsigned port,
                                   const unsigned char* hostaddrs, int hostaddrs_len,
                                   const unsigned char* token, int token_len) const {
  Composer c(buf, size);
  c.Text("d1:ad2:id20:").Bytes(id_, 20).Text("9:info_hash20:").Bytes(info_hash, 20);
  // Written as given, unlike the swapped port of a broadcast.
  c.Format("4:porti%ue", port);
  // The key stays even without addresses, as "9:hostaddrs0:".
  c.Format("9:hostaddrs%d:", hostaddrs_len).Bytes(hostaddrs, hostaddrs_len);
  c.Format("5:token%d:", token_len).Bytes(token, token_len);
  c.Format("e1:q13:announce_peer1:t%d:", tid_len).Bytes(tid, tid_len);
  VersionTag(c, have_version_ ? version_ : nullptr);
  c.Text("1:y1:qe");
  return c.Result();
}

int DhtMessageWriter::Pong(char* buf, size_t size, const unsigned char* tid, int tid_len) const {
  Composer c(buf, size);
  // Replies open with the "r" dictionary. `tid` should be the one from the query, by which the
  // asker matches the answer.
  c.Text("d1:rd2:id20:").Bytes(id_, 20).Format("e1:t%d:", tid_len).Bytes(tid, tid_len);
  VersionTag(c, have_version_ ? version_ : nullptr);
  c.Text("1:y1:re");
  return c.Result();
}

int DhtMessageWriter::NodesPeers(char* buf, size_t size, const unsigned char* tid, int tid_len,
                                 const unsigned char* nodes, int nodes_len,
                                 const unsigned char* nodes6, int nodes6_len,
                                 const unsigned char* token, int token_len,
                                 const std::vector<std::string>* values) const {
  Composer c(buf, size);
  c.Text("d1:rd2:id20:").Bytes(id_, 20);
  if (nodes_len > 0) c.Format("5:nodes%d:", nodes_len).Bytes(nodes, nodes_len);
  // For 38 bytes this gives "6:nodes638:", the key's 6 followed by the length 38.
  if (nodes6_len > 0) c.Format("6:nodes6%d:", nodes6_len).Bytes(nodes6, nodes6_len);
  if (token) c.Format("5:token%d:", token_len).Bytes(token, token_len);
  // Null leaves the key out, whereas an empty vector still writes the empty list "6:valuesle".
  if (values) {
    c.Text("6:valuesl");
    for (const std::string& peer : *values) {
      // Each peer carries its own length, so 6-byte and 18-byte peers can share the list.
      c.Format("%d:", static_cast<int>(peer.size())).Bytes(peer.data(), peer.size());
    }
    c.Text("e");
  }
  c.Format("e1:t%d:", tid_len).Bytes(tid, tid_len);
  VersionTag(c, have_version_ ? version_ : nullptr);
  c.Text("1:y1:re");
  return c.Result();
}

int DhtMessageWriter::Error(char* buf, size_t size, const unsigned char* tid, int tid_len, int code,
                            const char* text) const {
  Composer c(buf, size);
  // The list holds the code and then the text, for example "li203e3:bade". The text is appended
  // outside Format, whose piece buffer would limit its length.
  c.Format("d1:eli%de%d:", code, static_cast<int>(strlen(text))).Text(text);
  c.Format("e1:t%d:", tid_len).Bytes(tid, tid_len);
  VersionTag(c, have_version_ ? version_ : nullptr);
  c.Text("1:y1:ee");
  return c.Result();
}

int DhtMessageWriter::Broadcast(char* buf, size_t size, const unsigned char info_hash[20],
                                uint16_t route_port) const {
  return ComposeBroadcast(buf, size, id_, info_hash, route_port, "e1:q9:broadcast",
                          have_version_ ? version_ : nullptr, "1:y1:qe");
}

int DhtMessageWriter::BroadcastReply(char* buf, size_t size, const unsigned char info_hash[20],
                                     uint16_t route_port) const {
  // The misspelt name is 16 characters, matching the "16:" before it, and is part of the wire
  // form; with type "r" it is the name that tells this from a plain reply.
  return ComposeBroadcast(buf, size, id_, info_hash, route_port, "e1:q16:broadcast_repley",
                          have_version_ ? version_ : nullptr, "1:y1:re");
}

}  // namespace qv
