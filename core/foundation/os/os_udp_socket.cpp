/*
 * Wraps one IPv4 datagram descriptor, opened at construction; the address text is only parsed when
 * Bind runs. Receiving goes through a stack buffer into the caller's strings. After ENOTCONN the
 * descriptor is replaced and bound again from the stored address, so a value taken from fd()
 * earlier may no longer be current.
 */
#include "core/foundation/os/os_udp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/foundation/os/os_socket_address.h"

namespace qv {

namespace {

constexpr size_t kMaxDatagram = 2048;

int NewDatagramSocket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

}  // namespace

OsUdpSocket::OsUdpSocket(const std::string& address)
    : fd_(NewDatagramSocket()), address_(address) {}

OsUdpSocket::~OsUdpSocket() {
  if (fd_ >= 0) close(fd_);
}

int OsUdpSocket::Bind() {
  struct sockaddr_in addr;
  if (fd_ < 0 || !ResolveBindAddress(address_, /*use_host=*/false, &addr)) return -1;
  return BindIpv4(fd_, addr);
}

ssize_t OsUdpSocket::RecvFrom(std::string* data, int flags, std::string* from) {
  char buf[kMaxDatagram];
  struct sockaddr_storage sender;
  socklen_t sender_len = sizeof(sender);
  ssize_t n = recvfrom(fd_, buf, sizeof(buf), flags, reinterpret_cast<struct sockaddr*>(&sender),
                       &sender_len);
  if (n < 0) {
    // Saved first, since fprintf may change errno before the ENOTCONN test.
    int err = errno;
    fprintf(stderr, "%s(%d): recvfrom failed(%d): %s\n", __FILE__, __LINE__, err, strerror(err));
    if (err == ENOTCONN) {
      // The system took the socket away (it does so to suspended apps on some platforms).
      if (fd_ >= 0) close(fd_);
      fd_ = NewDatagramSocket();
      (void)Bind();
    }
    // Returned even when the new socket was bound: nothing was received, data and from are
    // unchanged, and the caller has to call again.
    return -1;
  }
  data->assign(buf, static_cast<size_t>(n));
  if (from != nullptr) {
    // recvfrom may report an address length larger than the buffer it was given; the minimum keeps
    // the copy inside sender.
    from->assign(reinterpret_cast<const char*>(&sender),
                 std::min<size_t>(sender_len, sizeof(sender)));
  }
  return n;
}

int OsUdpSocket::Shutdown(std::string_view how) { return ShutdownSocket(fd_, how); }

int OsUdpSocket::EnableMulticast(const std::string& group) {
  struct ip_mreq request;
  memset(&request, 0, sizeof(request));
  // inet_pton gives 1 only for valid text; malformed text gives 0, not a negative value.
  if (inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr) != 1) return -1;
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0 ? 0 : -1;
}

}  // namespace qv
