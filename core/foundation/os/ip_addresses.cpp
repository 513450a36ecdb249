/*
 * Walks the system's interface list and copies out the addresses that pass a filter, split by
 * family. ListIpAddresses obtains and frees the list, while AppendIpAddresses does the filtering
 * and can run on a list built by hand.
 */
#include "core/foundation/os/ip_addresses.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

namespace qv {

int SockAddrToString(const struct sockaddr_in* addr, std::string* out) {
  // Starts empty, so a failed inet_ntop yields an empty string.
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text));
  out->assign(text);
  return 0;
}

void AppendIpAddresses(const struct ifaddrs* list, std::vector<struct in_addr>* ipv4,
                       std::vector<struct in6_addr>* ipv6) {
  for (const struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_name != nullptr && strcmp(ifa->ifa_name, "lo") == 0) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      struct in_addr addr = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr)->sin_addr;
      // s_addr is in network order, so b[0] is the first dotted number on any host.
      const auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
      if (b[0] == 169 && b[1] == 254) continue;
      if (ipv4 != nullptr) ipv4->push_back(addr);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      struct in6_addr addr = reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      const unsigned char* b = addr.s6_addr;
      // The mask keeps the top two bits: 0xbf gives 0x80 and is skipped, 0xc0 stays 0xc0 and
      // passes.
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) continue;
      if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) continue;
      if (ipv6 != nullptr) ipv6->push_back(addr);
    }
  }
}

int ListIpAddresses(std::vector<struct in_addr>* ipv4, std::vector<struct in6_addr>* ipv6) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  AppendIpAddresses(list, ipv4, ipv6);
  // The vectors hold copies of the addresses, so they outlive the list.
  freeifaddrs(list);
  return 0;
}

}  // namespace qv
