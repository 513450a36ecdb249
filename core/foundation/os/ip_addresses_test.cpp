/*
 * Tests the address filter on a hand-built interface list, then the real list of the machine and
 * the IPv4 text conversion. The filter test turns a table into linked ifaddrs entries, runs
 * AppendIpAddresses on them and compares the results as text.
 */
#include "core/foundation/os/ip_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Gives an empty string when inet_ntop fails, which then shows up as a mismatch in the
// comparisons.
std::string Text(int family, const void* addr) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, addr, text, sizeof(text));
  return text;
}

TEST(IpAddressesTest, FilterKeepsOnlyAnnouncableAddresses) {
  struct Entry {
    const char* name;
    int family;           // AF_UNSPEC: an entry without an address
    const char* address;  // dotted or colon text
    bool listed;
  };
  // Kept neighbours mark the edges of each skipped range: 169.253 beside 169.254, fec0 just past
  // febf, and 2001:db8 beside 2001:0. "lo0" shows that the name must equal "lo", not merely begin
  // with it.
  const Entry entries[] = {
      {"lo", AF_INET, "127.0.0.1", false},
      {"lo", AF_INET6, "::1", false},
      {"eth0", AF_INET, "192.168.1.5", true},
      {"eth0", AF_INET, "169.254.1.1", false},
      {"eth0", AF_INET, "169.253.1.1", true},
      {"eth0", AF_INET6, "fe80::1", false},
      {"eth0", AF_INET6, "febf::1", false},
      {"eth0", AF_INET6, "fec0::1", true},
      {"eth0", AF_INET6, "2001:0:4136:e378::1", false},
      {"eth0", AF_INET6, "2001:db8::1", true},
      {"wlan0", AF_UNSPEC, nullptr, false},
      {"lo0", AF_INET, "10.1.2.3", true},
  };
  // Both vectors get their full size up front, because the entries point at each other and into
  // addrs; growing either later would leave those pointers dangling.
  std::vector<struct ifaddrs> list(std::size(entries));
  std::vector<struct sockaddr_storage> addrs(std::size(entries));
  std::vector<std::string> want4, want6;
  for (size_t i = 0; i < std::size(entries); ++i) {
    const Entry& e = entries[i];
    memset(&list[i], 0, sizeof(list[i]));
    memset(&addrs[i], 0, sizeof(addrs[i]));
    list[i].ifa_name = const_cast<char*>(e.name);
    list[i].ifa_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    if (e.family == AF_INET) {
      auto* in = reinterpret_cast<struct sockaddr_in*>(&addrs[i]);
      in->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, e.address, &in->sin_addr), 1) << e.address;
    } else if (e.family == AF_INET6) {
      auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&addrs[i]);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, e.address, &in6->sin6_addr), 1) << e.address;
    }
    // An AF_UNSPEC row keeps the null ifa_addr left by memset, which the filter has to skip.
    if (e.family != AF_UNSPEC) list[i].ifa_addr = reinterpret_cast<struct sockaddr*>(&addrs[i]);
    // Expected texts are gathered in table order, the order in which the filter appends, so whole
    // vectors can be compared.
    if (e.listed) (e.family == AF_INET ? want4 : want6).push_back(e.address);
  }

  std::vector<struct in_addr> ipv4;
  std::vector<struct in6_addr> ipv6;
  AppendIpAddresses(list.data(), &ipv4, &ipv6);
  std::vector<std::string> got4, got6;
  for (const auto& a : ipv4) got4.push_back(Text(AF_INET, &a));
  for (const auto& a : ipv6) got6.push_back(Text(AF_INET6, &a));
  EXPECT_EQ(got4, want4);
  EXPECT_EQ(got6, want6);
}

TEST(IpAddressesTest, ListsThisMachineWithoutLoopback) {
  std::vector<struct in_addr> ipv4;
  std::vector<struct in6_addr> ipv6;
  ASSERT_EQ(ListIpAddresses(&ipv4, &ipv6), 0);
  // The machine's real addresses are not known here, so only the absence of loopback is checked;
  // empty lists pass too.
  for (const auto& a : ipv4) EXPECT_NE(Text(AF_INET, &a), "127.0.0.1");
  for (const auto& a : ipv6) EXPECT_NE(Text(AF_INET6, &a), "::1");
}

TEST(IpAddressesTest, SockAddrToStringGivesDottedText) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "10.20.30.40", &addr.sin_addr);
  std::string text;
  EXPECT_EQ(SockAddrToString(&addr, &text), 0);
  EXPECT_EQ(text, "10.20.30.40");
}

}  // namespace
}  // namespace qv
