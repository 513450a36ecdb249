// What the DHT engine takes from its surroundings: the clock, randomness, the datagram socket and
// the token digest. Tests give the engine their own host to run it deterministically.
#ifndef QV_CORE_DISCOVER_DHT_DHT_HOST_H_
#define QV_CORE_DISCOVER_DHT_DHT_HOST_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qv {

// Called only from the thread that drives the engine.
class IDhtHost {
 public:
  virtual ~IDhtHost() = default;
  // Seconds; only differences matter, but 0 must lie far in the past.
  virtual int64_t Now() = 0;
  // Pseudo-random value for delays, choices and the first search number; needs no strength.
  virtual uint32_t Random() = 0;
  // Fills `size` bytes for the token secrets; the count read, or -1 with errno set.
  virtual int dht_random_bytes(void* buf, size_t size) = 0;
  // The host's own blacklist, consulted besides the engine's.
  virtual bool dht_blacklisted(const sockaddr* sa, int salen) = 0;
  // Makes a datagram socket non-blocking; -1 with errno set on failure.
  virtual int SetNonBlocking(int s) = 0;
  // sendto(2) on socket `s`.
  virtual ssize_t SendTo(int s, const void* buf, size_t len, int flags, const sockaddr* to,
                         int tolen) = 0;
  // True when `sa` is this node itself: an address of this host with the port that socket `s` is
  // bound to. Other nodes may list it back to us; it is never a node to ask.
  virtual bool IsOwnAddress(int s, const sockaddr* sa, int salen) = 0;
};

// The real surroundings: wall-clock seconds, random(3), "/dev/urandom", real sockets, and a
// blacklist that holds nothing.
class SystemDhtHost : public IDhtHost {
 public:
  SystemDhtHost();
  int64_t Now() override;
  uint32_t Random() override;
  int dht_random_bytes(void* buf, size_t size) override;
  bool dht_blacklisted(const sockaddr* sa, int salen) override;
  int SetNonBlocking(int s) override;
  ssize_t SendTo(int s, const void* buf, size_t len, int flags, const sockaddr* to,
                 int tolen) override;
  bool IsOwnAddress(int s, const sockaddr* sa, int salen) override;

 private:
  // This host's interface addresses (4 or 16 bytes each), read again when older than a minute.
  std::vector<std::string> own_addresses_;
  int64_t own_addresses_time_ = 0;
};

// MD5 of the three buffers in order; the first `hash_size` bytes of the digest go to
// `hash_return`, zero-filled past 16.
void dht_hash(void* hash_return, int hash_size, const void* v1, int len1, const void* v2, int len2,
              const void* v3, int len3);

}  // namespace qv

#endif  // QV_CORE_DISCOVER_DHT_DHT_HOST_H_
