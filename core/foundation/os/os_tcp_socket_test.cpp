#include "core/foundation/os/os_tcp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/foundation/os/os_socket_address.h"
#include "tests/support/local_port.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

using test::LocalPort;

std::string Address(const char* host, int port) {
  return "tcp://" + std::string(host) + ":" + std::to_string(port);
}

// A listener on 127.0.0.1 with one connected client and the server's end of that connection.
class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_unique<OsTcpSocket>("tcp://127.0.0.1:0");
    ASSERT_EQ(listener_->Bind(), 0);
    ASSERT_EQ(listener_->Listen(8), 0);
    port_ = LocalPort(listener_->fd());
    client_ = std::make_unique<OsTcpSocket>(Address("127.0.0.1", port_));
    ASSERT_EQ(client_->Connect(), 0);
    OsTcpSocket* accepted = nullptr;
    ASSERT_EQ(listener_->Accept(&accepted), 0);
    ASSERT_NE(accepted, nullptr);
    server_.reset(accepted);
  }

  std::unique_ptr<OsTcpSocket> listener_;
  std::unique_ptr<OsTcpSocket> client_;
  std::unique_ptr<OsTcpSocket> server_;
  int port_ = 0;
};

TEST_F(Connection, AcceptedSocketNamesThePeer) {
  EXPECT_EQ(server_->address(), Address("127.0.0.1", LocalPort(client_->fd())));
}

TEST_F(Connection, StringReceiveTakesAtMost512BytesAndStopsAtZero) {
  struct Case {
    const char* name;
    std::string sent;
    // Two receives (the first waits for a full 512 bytes): what each returns and what the
    // string then holds.
    ssize_t first_count;
    std::string first_text;
    ssize_t second_count;
    std::string second_text;
  };
  const Case cases[] = {
      {"600 bytes", std::string(600, 'a'), 512, std::string(512, 'a'), 88, std::string(88, 'a')},
      {"zero byte inside", std::string("abc\0def", 7) + std::string(510, 'z'), 512, "abc", 5,
       "zzzzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(client_->Send(c.sent, 0), static_cast<ssize_t>(c.sent.size()));
    std::string text;
    EXPECT_EQ(server_->Recv(&text, MSG_WAITALL), c.first_count);
    EXPECT_EQ(text, c.first_text);
    EXPECT_EQ(server_->Recv(&text, 0), c.second_count);
    EXPECT_EQ(text, c.second_text);
  }
}

TEST_F(Connection, ShutdownDirections) {
  EXPECT_EQ(client_->Shutdown("x"), -1);
  EXPECT_EQ(client_->Shutdown(""), -1);
  EXPECT_EQ(client_->Shutdown("rw "), -1);
  EXPECT_EQ(client_->Shutdown("r"), 0);
  EXPECT_EQ(client_->Shutdown("w"), 0);
  char byte;
  EXPECT_EQ(server_->Recv(&byte, 1, 0), 0);  // the peer sees the end of the stream
  EXPECT_EQ(server_->Shutdown("rw"), 0);
}

TEST_F(Connection, SendToAResetPeerFailsWithoutKillingTheProcess) {
  struct linger reset = {1, 0};
  ASSERT_EQ(server_->SetSockOpt(SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
  server_.reset();
  ssize_t rc = 0;
  // The reset may need a moment to arrive; the first failing send reports it.
  ASSERT_TRUE(test::WaitUntil([&] { return (rc = client_->Send("data", 0)) < 0; }));
  ASSERT_EQ(rc, -1);
  // Every later send hits a broken pipe, which would raise SIGPIPE and end the test binary.
  EXPECT_EQ(client_->Send("more", 0), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(client_->Send(std::string(100, 'x').data(), 100, 0), -1);
}

TEST(OsTcpSocketTest, BindAddressForms) {
  struct Case {
    std::string address;
    int result;
  };
  const Case cases[] = {
      {"tcp://*:0", 0},
      {"tcp://127.0.0.1:0", 0},
      {"tcp://localhost:0", -1},  // only dotted IPv4 hosts
      {"tcp://127.1:0", -1},
      {"tcp://::1:0", -1},
      {"tcp://127.0.0.1", -1},
      {"tcp://127.0.0.1:", -1},
      {"tcp://127.0.0.1:65536", -1},
      {"tcp://127.0.0.1:80x", -1},
      {"127.0.0.1:0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    OsTcpSocket socket(c.address);
    EXPECT_EQ(socket.Bind(), c.result);
  }
}

TEST(OsTcpSocketTest, PortOfAListeningSocketIsInUse) {
  OsTcpSocket first("tcp://*:0");
  ASSERT_EQ(first.Bind(), 0);
  int port = LocalPort(first.fd());
  // Address reuse lets a second socket bind while the first is only bound ...
  OsTcpSocket bound_only(Address("*", port));
  EXPECT_EQ(bound_only.Bind(), 0);
  // ... but never the port of a listening socket.
  OsTcpSocket listening("tcp://*:0");
  ASSERT_EQ(listening.Bind(), 0);
  ASSERT_EQ(listening.Listen(4), 0);
  OsTcpSocket second(Address("*", LocalPort(listening.fd())));
  EXPECT_EQ(second.Bind(), EADDRINUSE);
}

TEST(OsTcpSocketTest, RestartBindsAPortHeldByTimeWaitConnections) {
  auto listener = std::make_unique<OsTcpSocket>("tcp://127.0.0.1:0");
  ASSERT_EQ(listener->Bind(), 0);
  ASSERT_EQ(listener->Listen(4), 0);
  int port = LocalPort(listener->fd());
  OsTcpSocket client(Address("127.0.0.1", port));
  ASSERT_EQ(client.Connect(), 0);
  OsTcpSocket* accepted = nullptr;
  ASSERT_EQ(listener->Accept(&accepted), 0);
  // The server closes first, so its end of the connection stays in TIME_WAIT on the port.
  delete accepted;
  char byte;
  ASSERT_EQ(client.Recv(&byte, 1, 0), 0);
  listener.reset();

  OsTcpSocket restarted(Address("127.0.0.1", port));
  EXPECT_EQ(restarted.Bind(), 0);
  EXPECT_EQ(restarted.Listen(4), 0);
}

TEST(OsTcpSocketTest, ConnectResolvesNumericHostsOnly) {
  OsTcpSocket listener("tcp://127.0.0.1:0");
  ASSERT_EQ(listener.Bind(), 0);
  ASSERT_EQ(listener.Listen(4), 0);
  int port = LocalPort(listener.fd());
  OsTcpSocket closed("tcp://127.0.0.1:0");
  ASSERT_EQ(closed.Bind(), 0);  // bound, never listening: connections are refused
  int closed_port = LocalPort(closed.fd());

  struct Case {
    std::string address;
    int result;
  };
  const Case cases[] = {
      {Address("127.0.0.1", port), 0},  {Address("127.0.0.1", closed_port), -1},
      {Address("localhost", port), -1}, {"tcp://peer.invalid:" + std::to_string(port), -1},
      {"tcp://127.0.0.1:http", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    OsTcpSocket socket(c.address);
    EXPECT_EQ(socket.Connect(), c.result);
  }
}

TEST(OsTcpSocketTest, AddressTextSplitsAtSchemeAndLastColon) {
  struct Case {
    std::string address;
    std::string host;
    std::string port;
    int family;  // of the first resolved address; 0 when nothing resolves
  };
  const Case cases[] = {
      {"tcp://192.168.1.20:9525", "192.168.1.20", "9525", AF_INET},
      {"tcp://::1:9525", "::1", "9525", AF_INET6},
      {"tcp://localhost:9525", "localhost", "9525", 0},
      {"tcp://example.com:80", "example.com", "80", 0},
      {"tcp://10.0.0.1:http", "10.0.0.1", "http", 0},
      {"nothing", "", "", 0},
      {"tcp:/", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    OsSocketAddress address(c.address);
    EXPECT_EQ(address.host(), c.host);
    EXPECT_EQ(address.port(), c.port);
    EXPECT_EQ(address.list() ? address.list()->ai_family : 0, c.family);
  }
}

// Peers' recorded addresses are of either family: a listener on every address takes IPv6 and IPv4
// peers alike, a client socket reaches an IPv6 peer in both endpoint forms, and each accepted
// socket names its peer in the form the peer's address is recorded in.
TEST(OsTcpSocketTest, ListenerOnEveryAddressTakesBothFamilies) {
  if (!test::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  OsTcpSocket listener("tcp://*:0");
  ASSERT_EQ(listener.Bind(), 0);
  ASSERT_EQ(listener.Listen(8), 0);
  const int port = LocalPort(listener.fd());
  struct Case {
    std::string address;
    std::string peer_host;  // as the accepted socket's address names it
  };
  const Case cases[] = {
      {TcpEndpoint("::1", port), "[::1]"},
      {"tcp://::1:" + std::to_string(port), "[::1]"},
      {Address("127.0.0.1", port), "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    OsTcpSocket client(c.address);
    ASSERT_EQ(client.Connect(), 0);
    OsTcpSocket* accepted = nullptr;
    ASSERT_EQ(listener.Accept(&accepted), 0);
    std::unique_ptr<OsTcpSocket> server(accepted);
    EXPECT_EQ(server->address(),
              "tcp://" + c.peer_host + ":" + std::to_string(LocalPort(client.fd())));
    ASSERT_EQ(client.Send("x", 0), 1);
    char byte = 0;
    EXPECT_EQ(server->Recv(&byte, 1, 0), 1);
  }
}

TEST(OsTcpSocketTest, PeerHostForms) {
  struct Case {
    std::string host;
    int family;
    std::string endpoint;    // of port 9525
    std::string recordable;  // empty: not recordable
  };
  const Case cases[] = {
      {"10.78.0.2", AF_INET, "tcp://10.78.0.2:9525", "10.78.0.2"},
      {"fd79::2", AF_INET6, "tcp://[fd79::2]:9525", "fd79::2"},
      {"FD79:0:0:0::2", AF_INET6, "tcp://[FD79:0:0:0::2]:9525", "fd79::2"},
      {"[fd79::2]", AF_INET6, "tcp://[fd79::2]:9525", ""},
      {"::ffff:10.78.0.2", AF_INET6, "tcp://[::ffff:10.78.0.2]:9525", "10.78.0.2"},
      // A link-local address reaches nothing without the interface it was heard on.
      {"fe80::1", AF_INET6, "tcp://[fe80::1]:9525", ""},
      {"fe80::1%eth0", AF_INET6, "tcp://[fe80::1%eth0]:9525", ""},
      {"febf::1", AF_INET6, "tcp://[febf::1]:9525", ""},
      {"fec0::1", AF_INET6, "tcp://[fec0::1]:9525", "fec0::1"},
      {"peer.invalid", AF_INET, "tcp://peer.invalid:9525", ""},
      {"", AF_INET, "tcp://:9525", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostFamily(c.host), c.family);
    EXPECT_EQ(TcpEndpoint(c.host, 9525), c.endpoint);
    std::string recorded = "unchanged";
    EXPECT_EQ(RecordableHostAddress(c.host, &recorded), !c.recordable.empty());
    EXPECT_EQ(recorded, c.recordable.empty() ? "unchanged" : c.recordable);
    if (c.family == AF_INET6 && c.host.front() != '[') {
      EXPECT_EQ(OsSocketAddress(TcpEndpoint(c.host, 9525)).host(), c.host);
    }
  }
}

TEST(OsTcpSocketTest, RandomPortIsFreeToBind) {
  int port = OsGetRandomTcpPort();
  ASSERT_GT(port, 0);
  ASSERT_LE(port, 65535);
  OsTcpSocket socket(Address("*", port));
  EXPECT_EQ(socket.Bind(), 0);
}

}  // namespace
}  // namespace qv
