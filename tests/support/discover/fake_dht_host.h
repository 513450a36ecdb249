// A DHT host for tests: a clock set by hand, a fixed pseudo-random sequence, and sends that are
// recorded (and optionally handed to an in-memory network) instead of reaching a socket.
#ifndef QV_TESTS_SUPPORT_DISCOVER_FAKE_DHT_HOST_H_
#define QV_TESTS_SUPPORT_DISCOVER_FAKE_DHT_HOST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "core/discover/dht/dht_host.h"

namespace qv::test {

inline sockaddr_in Ipv4(const char* dotted, uint16_t port) {
  sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &sin.sin_addr);
  sin.sin_port = htons(port);
  return sin;
}

inline std::string AddressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family != AF_INET) return "?";
  const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(sin->sin_port));
}

class FakeDhtHost : public IDhtHost {
 public:
  struct Sent {
    int socket;
    std::string data;
    sockaddr_in to;
  };

  int64_t now = 1700000000;
  uint32_t seed = 1;
  int secrets_drawn = 0;
  bool fail_random_bytes = false;
  std::vector<Sent> sent;
  // Addresses (with their ports) that IsOwnAddress reports as this node.
  std::vector<sockaddr_in> own;
  // Called for every send after it is recorded.
  std::function<void(const Sent&)> on_send;

  int64_t Now() override { return now; }
  uint32_t Random() override {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  }
  int dht_random_bytes(void* buf, size_t size) override {
    if (fail_random_bytes) {
      errno = EIO;
      return -1;
    }
    ++secrets_drawn;
    unsigned char* out = static_cast<unsigned char*>(buf);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(secrets_drawn * 31 + i);
    return static_cast<int>(size);
  }
  bool dht_blacklisted(const sockaddr*, int) override { return false; }
  int SetNonBlocking(int) override { return 0; }
  ssize_t SendTo(int s, const void* buf, size_t len, int, const sockaddr* to, int) override {
    Sent item{s, std::string(static_cast<const char*>(buf), len), {}};
    if (to->sa_family == AF_INET) memcpy(&item.to, to, sizeof(item.to));
    sent.push_back(item);
    if (on_send) on_send(sent.back());
    return static_cast<ssize_t>(len);
  }
  bool IsOwnAddress(int, const sockaddr* sa, int) override {
    if (sa->sa_family != AF_INET) return false;
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(sa);
    for (const sockaddr_in& o : own) {
      if (o.sin_port == sin->sin_port && o.sin_addr.s_addr == sin->sin_addr.s_addr) return true;
    }
    return false;
  }
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_DISCOVER_FAKE_DHT_HOST_H_
