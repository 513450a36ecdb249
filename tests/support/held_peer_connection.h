// A TCP connection to a device's route port that greets as a ZeroMQ REQ socket does (ZMTP 3.0,
// NULL security, READY) and then holds the connection without a request, as a host that wants
// to run the device out of descriptors would. Made on the calling thread, so inside the network
// namespace the thread is in.
#ifndef QV_TESTS_SUPPORT_HELD_PEER_CONNECTION_H_
#define QV_TESTS_SUPPORT_HELD_PEER_CONNECTION_H_

#include <memory>
#include <string>
#include <vector>

namespace qv::test {

class HeldPeerConnection {
 public:
  // From source (an IPv4 address of this namespace) to host:port; the connection is given up
  // when it is not made within connect_ms.
  HeldPeerConnection(const std::string& source, const std::string& host, int port,
                     int connect_ms = 3000);
  ~HeldPeerConnection();
  HeldPeerConnection(const HeldPeerConnection&) = delete;
  HeldPeerConnection& operator=(const HeldPeerConnection&) = delete;

  // False when the connection could not be made.
  bool made() const { return made_; }
  // True once the device's side has closed the connection (what it sent is read and dropped).
  bool ClosedByDevice();

 private:
  int fd_ = -1;
  bool made_ = false;
  bool closed_ = false;
};

// How many of connections are still open.
int OpenOf(const std::vector<std::unique_ptr<HeldPeerConnection>>& connections);

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_HELD_PEER_CONNECTION_H_
