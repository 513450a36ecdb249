// delay_relay IF_A IF_B DELAY_MS: joins two network interfaces of one namespace at the link layer
// and holds every frame DELAY_MS before passing it on, in each direction. This kernel has no
// netem; two namespaces cabled to a third that runs this relay make a link with a round trip of
// twice the delay, for TCP as it is (each frame is delayed, the acknowledgements too).
//
// Frames are read and written with their offload header (PACKET_VNET_HDR), so that the large
// frames the veth links hand over whole (segmentation and checksums left to the receiver) pass
// through unchanged. Runs until killed. One thread: it polls both interfaces and sends each
// frame when its time has come, in order.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace {

int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int Open(const char* name) {
  const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  int one = 1;
  int big = 64 << 20;
  if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) != 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one)) != 0) {
    return -1;
  }
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(if_nametoindex(name));
  if (addr.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return -1;
  }
  return fd;
}

struct Frame {
  int64_t due_us;
  std::vector<char> bytes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: delay_relay IF_A IF_B DELAY_MS\n");
    return 2;
  }
  const int64_t delay_us = static_cast<int64_t>(atof(argv[3]) * 1000);
  const int fds[2] = {Open(argv[1]), Open(argv[2])};
  if (fds[0] < 0 || fds[1] < 0) {
    perror("delay_relay: open");
    return 1;
  }
  // queues[i]: frames read from fds[i], to be sent on the other.
  std::deque<Frame> queues[2];
  std::vector<char> buf(1 << 17);
  for (;;) {
    const int64_t now = NowUs();
    for (int i = 0; i < 2; ++i) {
      while (!queues[i].empty() && queues[i].front().due_us <= now) {
        const std::vector<char>& b = queues[i].front().bytes;
        (void)send(fds[1 - i], b.data(), b.size(), 0);
        queues[i].pop_front();
      }
    }
    int64_t next = -1;
    for (const auto& q : queues) {
      if (!q.empty() && (next < 0 || q.front().due_us < next)) next = q.front().due_us;
    }
    int timeout_ms = -1;
    if (next >= 0) timeout_ms = static_cast<int>((next - NowUs() + 999) / 1000);
    if (timeout_ms < 0 && next >= 0) timeout_ms = 0;
    pollfd pfds[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (poll(pfds, 2, timeout_ms) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((pfds[i].revents & POLLIN) == 0) continue;
      for (int k = 0; k < 256; ++k) {
        const ssize_t n = recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        queues[i].push_back({NowUs() + delay_us, std::vector<char>(buf.begin(), buf.begin() + n)});
      }
    }
  }
}
