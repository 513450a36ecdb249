/*
 * Connects the DHT engine to the operating system, mostly through thin wrappers that hand back a
 * system call's result. The constructor seeds the process-wide random(3) generator from
 * dht_random_bytes, and Random then draws from it. The own-address test is the one part that keeps
 * state between calls: it matches family and port first, then looks the address up in a cached
 * list of interface addresses whose age is measured with Now. The digest helper is a free function
 * that uses no host object.
 */
#include "core/discover/dht/dht_host.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace qv {

SystemDhtHost::SystemDhtHost() {
  unsigned seed = 0;
  // A short read counts as failure too, since the seed would be only partly filled; time and
  // process id then replace it.
  if (dht_random_bytes(&seed, sizeof(seed)) != static_cast<int>(sizeof(seed))) {
    seed = static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid());
  }
  srandom(seed);
}

int64_t SystemDhtHost::Now() { return static_cast<int64_t>(time(nullptr)); }

uint32_t SystemDhtHost::Random() { return static_cast<uint32_t>(random()); }

int SystemDhtHost::dht_random_bytes(void* buf, size_t size) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // One read with no retry, so the result can be less than size and the caller has to compare the
  // two.
  ssize_t rc = read(fd, buf, size);
  int saved = errno;
  close(fd);
  errno = saved;  // the read's error, not the close's
  return static_cast<int>(rc);
}

bool SystemDhtHost::dht_blacklisted(const sockaddr*, int) { return false; }

int SystemDhtHost::SetNonBlocking(int s) {
  // F_SETFL replaces the whole flag set, so the current flags are fetched first and kept.
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

ssize_t SystemDhtHost::SendTo(int s, const void* buf, size_t len, int flags, const sockaddr* to,
                              int tolen) {
  return sendto(s, buf, len, flags, to, static_cast<socklen_t>(tolen));
}

bool SystemDhtHost::IsOwnAddress(int s, const sockaddr* sa, int salen) {
  if (s < 0) return false;
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return false;
  std::string address;
  if (sa->sa_family == AF_INET && salen >= static_cast<int>(sizeof(sockaddr_in)) &&
      bound.ss_family == AF_INET) {
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(sa);
    // Both ports are in network order and compare directly; a mismatch returns before any
    // interface listing.
    if (sin->sin_port != reinterpret_cast<const sockaddr_in*>(&bound)->sin_port) return false;
    address.assign(reinterpret_cast<const char*>(&sin->sin_addr), 4);
  } else if (sa->sa_family == AF_INET6 && salen >= static_cast<int>(sizeof(sockaddr_in6)) &&
             bound.ss_family == AF_INET6) {
    const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (sin6->sin6_port != reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port) return false;
    address.assign(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
  } else {
    return false;
  }

  int64_t now = Now();
  // Zero means never read. A list read at 1000 serves through 1059 and is renewed at 1060, or at
  // 990 if the wall clock was set back.
  if (own_addresses_time_ == 0 || now - own_addresses_time_ >= 60 || now < own_addresses_time_) {
    own_addresses_.clear();
    // Stamped before getifaddrs, so after a failure the list stays empty and no address matches
    // until the next renewal.
    own_addresses_time_ = now;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may report an interface without an address.
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
          own_addresses_.emplace_back(
              reinterpret_cast<const char*>(
                  &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr),
              4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
          own_addresses_.emplace_back(
              reinterpret_cast<const char*>(
                  &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr),
              16);
        }
      }
      freeifaddrs(list);
    }
  }
  for (const std::string& own : own_addresses_) {
    if (own == address) return true;
  }
  return false;
}

void dht_hash(void* hash_return, int hash_size, const void* v1, int len1, const void* v2, int len2,
              const void* v3, int len3) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, v1, len1) == 1 && EVP_DigestUpdate(ctx, v2, len2) == 1 &&
            EVP_DigestUpdate(ctx, v3, len3) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) digest_len = 0;
  unsigned char* out = static_cast<unsigned char*>(hash_return);
  // With a 16-byte digest, hash_size 8 copies 8 bytes, while 20 copies 16 and leaves 4 to zero.
  int n = hash_size < static_cast<int>(digest_len) ? hash_size : static_cast<int>(digest_len);
  if (n > 0) memcpy(out, digest, n);
  if (hash_size > n) memset(out + n, 0, hash_size - n);
}

}  // namespace qv
