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

// Many such connections, opened as fast as this host can: every connect is started before any is
// waited for, each greets once it is made, and all are held until destruction.
class HeldPeerBurst {
 public:
  // count connections to host:port, from sources (addresses of this namespace, of host's family)
  // in turn; waits up to wait_ms for them to be made.
  HeldPeerBurst(const std::vector<std::string>& sources, const std::string& host, int port,
                int count, int wait_ms);
  ~HeldPeerBurst();
  HeldPeerBurst(const HeldPeerBurst&) = delete;
  HeldPeerBurst& operator=(const HeldPeerBurst&) = delete;

  // How many connections were made and greeted.
  int made() const { return made_; }
  // How many of them the device has not closed.
  int Open();

 private:
  std::vector<int> fds_;  // -1 for a connection that failed or was closed by the device
  int made_ = 0;
};

// How many of connections are still open.
int OpenOf(const std::vector<std::unique_ptr<HeldPeerConnection>>& connections);

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_HELD_PEER_CONNECTION_H_
