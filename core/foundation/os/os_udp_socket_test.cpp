/*
 * Drives real sockets: loopback traffic on ports the system picks, and multicast inside a private
 * network namespace. SendDatagram plays the peer and returns its port for comparison with the
 * address RecvFrom reports, while Readable bounds the wait before a receive. The multicast test
 * prepares the interface, binds, joins, sends and receives in that order, because a group datagram
 * sent before the join would not reach the socket.
 */
#include "core/foundation/os/os_udp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/local_port.h"

namespace qv {
namespace {

using test::LocalPort;

// Sends one datagram from a new socket; returns that socket's port, or -1.
int SendDatagram(const char* host, int port, const std::string& payload) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &to.sin_addr);
  int from_port = -1;
  if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<struct sockaddr*>(&to),
             sizeof(to)) == static_cast<ssize_t>(payload.size())) {
    // The first send gives the unbound socket its port, so it can be read only now, and only
    // before the close.
    from_port = LocalPort(fd);
  }
  close(fd);
  return from_port;
}

// Waits up to ten seconds, so a lost datagram fails the test instead of blocking it in RecvFrom. A
// timeout gives 0 and an error -1; both count as not readable.
bool Readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 10000) == 1;
}

TEST(OsUdpSocketTest, RoundTripOnLoopbackNamesTheSender) {
  OsUdpSocket socket("udp://*:0");
  ASSERT_EQ(socket.Bind(), 0);
  // The explicit length 6 keeps the zero byte inside the payload; without it the string would end
  // at "ping".
  int sender_port = SendDatagram("127.0.0.1", LocalPort(socket.fd()), std::string("ping\0!", 6));
  ASSERT_GT(sender_port, 0);
  ASSERT_TRUE(Readable(socket.fd()));

  std::string data;
  std::string from;
  ASSERT_EQ(socket.RecvFrom(&data, 0, &from), 6);
  EXPECT_EQ(data, std::string("ping\0!", 6));
  ASSERT_EQ(from.size(), sizeof(struct sockaddr_in));
  struct sockaddr_in sender;
  // Copied out because the string's bytes need not be aligned for a sockaddr_in.
  memcpy(&sender, from.data(), sizeof(sender));
  EXPECT_EQ(sender.sin_family, AF_INET);
  EXPECT_EQ(ntohl(sender.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(sender.sin_port), sender_port);
}

TEST(OsUdpSocketTest, BindAndArgumentFailures) {
  OsUdpSocket first("udp://*:0");
  ASSERT_EQ(first.Bind(), 0);
  OsUdpSocket second("udp://*:" + std::to_string(LocalPort(first.fd())));
  EXPECT_EQ(second.Bind(), EADDRINUSE);

  // In turn: no port, a port that is not a number, one above 65535, and an address with a single
  // colon where the port is looked for after the second.
  for (const char* address : {"udp://*", "udp://*:port", "udp://*:70000", "*:0"}) {
    SCOPED_TRACE(address);
    OsUdpSocket socket(address);
    EXPECT_EQ(socket.Bind(), -1);
  }
  EXPECT_EQ(first.EnableMulticast("not a group"), -1);
  EXPECT_EQ(first.Shutdown("x"), -1);
}

// Brings up loopback with multicast and a route for 224.0.0.0/4 in the calling thread's network
// namespace. Empty on success, else what failed.
std::string PrepareLoopbackMulticast() {
  // The socket carries no traffic; it only serves as the handle for the ioctl calls.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "socket";
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST;
  std::string failed;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) failed = "SIOCSIFFLAGS";
  struct rtentry route;
  memset(&route, 0, sizeof(route));
  auto* dst = reinterpret_cast<struct sockaddr_in*>(&route.rt_dst);
  dst->sin_family = AF_INET;
  inet_pton(AF_INET, "224.0.0.0", &dst->sin_addr);
  auto* mask = reinterpret_cast<struct sockaddr_in*>(&route.rt_genmask);
  mask->sin_family = AF_INET;
  inet_pton(AF_INET, "240.0.0.0", &mask->sin_addr);
  // rt_dev is a plain char pointer, so the name needs a writable array rather than a literal.
  char dev[] = "lo";
  route.rt_dev = dev;
  route.rt_flags = RTF_UP;
  // The route needs the interface up, so it is tried only after the first step worked, and failed
  // keeps the first error.
  if (failed.empty() && ioctl(fd, SIOCADDRT, &route) != 0) failed = "SIOCADDRT";
  close(fd);
  return failed;
}

TEST(OsUdpSocketTest, MulticastGroupReachesTheSocketInAPrivateNamespace) {
  // Everything happens on a thread of its own in a new network namespace, so nothing is sent on
  // the machine's real interfaces; the namespace goes away with the thread.
  std::string skipped;
  // The worker writes these strings and the test reads them only after join, so they need no lock.
  std::string failed;
  std::string received;
  std::thread worker([&] {
    // Affects the calling thread only, and must come before the sockets are made: a socket stays
    // in the namespace it was created in.
    if (unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("no network namespace: ") + strerror(errno);
      return;
    }
    if (std::string what = PrepareLoopbackMulticast(); !what.empty()) {
      failed = what;
      return;
    }
    OsUdpSocket socket("udp://*:8848");
    if (socket.Bind() != 0) {
      failed = "bind";
      return;
    }
    if (socket.EnableMulticast("224.0.0.88") != 0) {
      failed = "join";
      return;
    }
    if (SendDatagram("224.0.0.88", 8848, "broadcast") < 0) {
      failed = "send";
      return;
    }
    if (!Readable(socket.fd()) || socket.RecvFrom(&received, 0, nullptr) < 0) failed = "receive";
  });
  worker.join();
  // Skipping is done here because GTEST_SKIP returns from the function it stands in, which inside
  // the worker would be just the lambda.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_EQ(failed, "");
  EXPECT_EQ(received, "broadcast");
}

}  // namespace
}  // namespace qv
