/*
 * Packs a peer's routing identity and address text into one frame and unpacks it again, and
 * reduces host texts to one numeric form so that plain string comparison can match them. Host
 * equality and the search through this machine's interfaces both rest on that form. The functions
 * share no state, and the digest takes its host text exactly as given, without canonicalizing it.
 */
#include "core/service/peer_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "core/foundation/os/sha1.h"

namespace qv {

std::string EncodePeerEnvelope(const std::string& identity, const std::string& address) {
  const size_t length = identity.size() > 255 ? 255 : identity.size();
  std::string frame;
  frame.reserve(1 + length + address.size());
  frame.push_back(static_cast<char>(static_cast<unsigned char>(length)));
  frame.append(identity, 0, length);
  frame.append(address);
  return frame;
}

bool DecodePeerEnvelope(const std::string& frame, std::string* identity, std::string* address) {
  if (frame.empty()) return false;
  // Read as unsigned, since a length above 127 would turn negative where char is signed and then
  // become a huge size_t.
  size_t length = static_cast<unsigned char>(frame[0]);
  // A frame of exactly 1 + length bytes passes and yields an empty address; a rejected frame
  // leaves both outs untouched.
  if (length == 0 || 1 + length > frame.size()) return false;
  if (identity != nullptr) identity->assign(frame, 1, length);
  if (address != nullptr) address->assign(frame, 1 + length, std::string::npos);
  return true;
}

std::string CanonicalHostAddress(const std::string& host) {
  char text[INET6_ADDRSTRLEN];
  struct in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, text, sizeof(text)) ? std::string(text) : host;
  }
  struct in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return host;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // The IPv4 part is the last 4 of the 16 bytes, already in network order.
    memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
    return inet_ntop(AF_INET, &v4, text, sizeof(text)) ? std::string(text) : host;
  }
  return inet_ntop(AF_INET6, &v6, text, sizeof(text)) ? std::string(text) : host;
}

bool SameHostAddress(const std::string& a, const std::string& b) {
  return CanonicalHostAddress(a) == CanonicalHostAddress(b);
}

bool IsOwnHostAddress(const std::string& host) {
  const std::string wanted = CanonicalHostAddress(host);
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const struct ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
    // An interface may be listed without an address, so this check must precede the family read.
    if (ifa->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = "";
    if (ifa->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr)->sin_addr,
                text, sizeof(text));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr)->sin6_addr,
                text, sizeof(text));
    } else {
      continue;
    }
    // The empty check keeps a failed conversion from matching an empty host.
    found = text[0] != '\0' && CanonicalHostAddress(text) == wanted;
  }
  freeifaddrs(list);
  return found;
}

std::string DeviceInfoBinding(const std::string& nonce, const std::string& host,
                              const std::string& uuid) {
  std::string hex;
  (void)Sha1Hex(nonce + "\n" + host + "\n" + uuid, &hex);
  return hex;
}

}  // namespace qv
