// This device's own addresses, as discovery announces them, and IPv4 address text.
#ifndef QV_CORE_FOUNDATION_OS_IP_ADDRESSES_H_
#define QV_CORE_FOUNDATION_OS_IP_ADDRESSES_H_

#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace qv {

// The dotted text of an IPv4 socket address. Returns 0.
int SockAddrToString(const struct sockaddr_in* addr, std::string* out);

// Appends the addresses of every interface except "lo", leaving out entries without an address,
// IPv4 link-local 169.254.0.0/16, IPv6 link-local fe80::/10 and IPv6 2001:0::/32; other families
// are ignored. Either list may be null. -1 when the interface list cannot be read, else 0.
int ListIpAddresses(std::vector<struct in_addr>* ipv4, std::vector<struct in6_addr>* ipv6);

// The filter of ListIpAddresses over a given interface list.
void AppendIpAddresses(const struct ifaddrs* list, std::vector<struct in_addr>* ipv4,
                       std::vector<struct in6_addr>* ipv6);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_IP_ADDRESSES_H_
