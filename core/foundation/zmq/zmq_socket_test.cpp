/*
 * Exercises ZmqSocket together with the message and envelope types over real in-process and
 * loopback TCP sockets. The tests share the global context, so each in-process name they bind is
 * distinct or released when its socket is destroyed. TCP tests bind a wildcard port and read the
 * chosen one back through LastEndpoint, which avoids clashes with ports in use. Receives that
 * could block are preceded by a poll with a time limit where delivery is in doubt.
 */
#include "core/foundation/zmq/zmq_socket.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <string>

#include "core/foundation/os/os_socket_address.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "tests/support/local_port.h"

namespace qv {
namespace {

class ZmqSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { GlobalContextInit(); }
};

// A repeated init must keep the same context, since SetUp runs it again before every test and
// sockets hold on to what they were given.
TEST_F(ZmqSocketTest, GlobalContextIsMadeOnce) {
  ZmqContext* first = GetGlobalContext();
  ASSERT_NE(first, nullptr);
  GlobalContextInit();
  EXPECT_EQ(GetGlobalContext(), first);
}

TEST_F(ZmqSocketTest, SecondBindOfAnAddressIsAddrInUse) {
  ZmqSocket a(GetGlobalContext(), ZMQ_PULL, 0);
  ZmqSocket b(GetGlobalContext(), ZMQ_PULL, 0);
  ASSERT_EQ(a.Bind("inproc://bind_twice"), ERR_OK);
  EXPECT_EQ(b.Bind("inproc://bind_twice"), ERR_ADDRINUSE);

  // The wildcard lets the system pick a free port; b must then be given the actual number, because
  // another wildcard would simply pick another port.
  ASSERT_EQ(a.Bind("tcp://127.0.0.1:*"), ERR_OK);
  std::string endpoint;
  ASSERT_EQ(a.LastEndpoint(&endpoint), ERR_OK);
  EXPECT_EQ(b.Bind(endpoint), ERR_ADDRINUSE);
  // An unknown transport fails with an error other than EADDRINUSE and so maps to the general
  // code.
  EXPECT_EQ(b.Bind("nonsense://x"), ERR_ZMQ);
}

// zmq_socket fails on a null context and the handle stays null; the library then reports an error
// for each call on it, which must come back as ERR_ZMQ.
TEST_F(ZmqSocketTest, SocketWithoutContextFailsEveryCall) {
  ZmqSocket socket(nullptr, ZMQ_REQ, 0);
  EXPECT_FALSE(socket.valid());
  EXPECT_EQ(socket.Connect("inproc://anything"), ERR_ZMQ);
  EXPECT_EQ(socket.Bind("inproc://anything"), ERR_ZMQ);
  ZmqMsg frame("x");
  EXPECT_EQ(frame.SendTo(socket, 0), ERR_ZMQ);
}

TEST_F(ZmqSocketTest, ReadyMessageIsTenBytesWithItsZero) {
  ZmqMsg frame(std::string("READY_MSG"));
  // Nine letters and the terminating zero make ten bytes. The nine raw bytes below lack the zero,
  // and "READY_MS" with its zero is nine bytes too, so neither is the ready message.
  EXPECT_EQ(frame.size(), 10u);
  EXPECT_TRUE(ZmqIdentify(std::string("READY_MSG")).IsReadyMsg());
  EXPECT_FALSE(ZmqIdentify::FromBytes("READY_MSG", 9).IsReadyMsg());
  EXPECT_FALSE(ZmqIdentify(std::string("READY_MS")).IsReadyMsg());
}

// The exit broadcast: a subscriber sees an empty published message.
TEST_F(ZmqSocketTest, ExitSubscriberWakesOnEmptyMessage) {
  ZmqSocket pub(GetGlobalContext(), ZMQ_PUB, 0);
  ASSERT_EQ(pub.Bind(exit_uri), ERR_OK);
  ZmqSocket sub(GetGlobalContext(), ZMQ_SUB, 0);
  ASSERT_EQ(sub.Connect(exit_uri), ERR_OK);
  zmq_pollitem_t item = {sub.handle(), 0, ZMQ_POLLIN, 0};
  // The subscription travels to the publisher asynchronously; publish until it is seen.
  for (int i = 0; i < 100 && zmq_poll(&item, 1, 100) == 0; ++i) {
    // A PUB socket drops what it sends before a subscription has arrived, so one message might be
    // lost. A hundred rounds of 100 ms bound the wait to about ten seconds.
    ZmqMsg empty;
    ASSERT_EQ(empty.SendTo(pub, 0), ERR_OK);
  }
  // The loop may also end by running out of rounds; this check keeps the receive below from
  // blocking then.
  ASSERT_EQ(zmq_poll(&item, 1, 0), 1);
  ZmqMsg got;
  ASSERT_EQ(got.RecvFrom(sub), ERR_OK);
  EXPECT_EQ(got.size(), 0u);
}

// The envelope a ROUTER puts in front of a request, and what a server sends back.
TEST_F(ZmqSocketTest, IdentityEnvelopeRoundTrip) {
  ZmqSocket router(GetGlobalContext(), ZMQ_ROUTER, 0);
  ASSERT_EQ(router.Bind("inproc://envelope"), ERR_OK);
  ZmqSocket req(GetGlobalContext(), ZMQ_REQ, 0);
  ASSERT_EQ(req.Connect("inproc://envelope"), ERR_OK);
  ZmqMsg hello(std::string("hi"));
  ASSERT_EQ(hello.SendTo(req, 0), ERR_OK);

  ZmqIdentify envelope;
  // A REQ socket puts an empty delimiter frame before its body and the ROUTER adds the identity in
  // front. The next receive must give "hi", so the envelope has to take in both frames.
  ASSERT_EQ(envelope.RecvFrom(router), ERR_OK);
  EXPECT_TRUE(envelope.more());
  ZmqMsg body;
  ASSERT_EQ(body.RecvFrom(router), ERR_OK);
  EXPECT_STREQ(static_cast<const char*>(body.data()), "hi");

  // ZMQ_SNDMORE joins the envelope and the answer into one message; the ROUTER picks the peer by
  // the identity at its head.
  ASSERT_EQ(envelope.SendTo(router, ZMQ_SNDMORE), ERR_OK);
  ZmqMsg answer(std::string("back"));
  ASSERT_EQ(answer.SendTo(router, 0), ERR_OK);
  ZmqMsg got;
  ASSERT_EQ(got.RecvFrom(req), ERR_OK);
  EXPECT_STREQ(static_cast<const char*>(got.data()), "back");
  EXPECT_FALSE(got.more());
}

// A peer that sends more than the cap is cut off without the message arriving; other peers of
// the same socket are still served.
TEST_F(ZmqSocketTest, MaxMsgSizeDropsOversizedMessages) {
  ZmqSocket pull(GetGlobalContext(), ZMQ_PULL, 0);
  // The cap goes in before Bind, as the option applies to connections of later binds.
  ASSERT_EQ(pull.SetMaxMsgSize(256), ERR_OK);
  ASSERT_EQ(pull.Bind("tcp://127.0.0.1:*"), ERR_OK);
  std::string endpoint;
  ASSERT_EQ(pull.LastEndpoint(&endpoint), ERR_OK);
  zmq_pollitem_t item = {pull.handle(), 0, ZMQ_POLLIN, 0};
  {
    ZmqSocket push(GetGlobalContext(), ZMQ_PUSH, 0);
    ASSERT_EQ(push.Connect(endpoint), ERR_OK);
    // 1000 characters exceed the cap of 256 bytes, with or without a terminating zero.
    ZmqMsg big(std::string(1000, 'x'));
    ASSERT_EQ(big.SendTo(push, 0), ERR_OK);
    EXPECT_EQ(zmq_poll(&item, 1, 500), 0);
  }
  // The block above has closed the first peer with linger 0, so it cannot reconnect and send again
  // while this one is served.
  ZmqSocket push(GetGlobalContext(), ZMQ_PUSH, 0);
  ASSERT_EQ(push.Connect(endpoint), ERR_OK);
  ZmqMsg small(std::string("ok"));
  ASSERT_EQ(small.SendTo(push, 0), ERR_OK);
  ASSERT_EQ(zmq_poll(&item, 1, 10000), 1);
  ZmqMsg got;
  ASSERT_EQ(got.RecvFrom(pull), ERR_OK);
  EXPECT_STREQ(static_cast<const char*>(got.data()), "ok");
}

// A peer's recorded address may be IPv6: a connect to it, in the endpoint form every peer address
// takes or in ZeroMQ's unbracketed one, reaches a peer listening on IPv6 with no option set by the
// caller.
TEST_F(ZmqSocketTest, ConnectReachesAnIpv6Peer) {
  if (!test::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  ZmqSocket pull(GetGlobalContext(), ZMQ_PULL, 0);
  int ipv6 = 1;
  ASSERT_EQ(zmq_setsockopt(pull.handle(), ZMQ_IPV6, &ipv6, sizeof(ipv6)), 0);
  ASSERT_EQ(pull.Bind("tcp://[::1]:*"), ERR_OK);
  std::string bound;
  ASSERT_EQ(pull.LastEndpoint(&bound), ERR_OK);
  const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
  zmq_pollitem_t item = {pull.handle(), 0, ZMQ_POLLIN, 0};
  for (const std::string& endpoint :
       {TcpEndpoint("::1", port), "tcp://::1:" + std::to_string(port)}) {
    SCOPED_TRACE(endpoint);
    // A new socket for each form, so that IPv6 switched on in the first pass cannot help the
    // second.
    ZmqSocket push(GetGlobalContext(), ZMQ_PUSH, 0);
    ASSERT_EQ(push.Connect(endpoint), ERR_OK);
    ZmqMsg hello(std::string("over IPv6"));
    ASSERT_EQ(hello.SendTo(push, 0), ERR_OK);
    ASSERT_EQ(zmq_poll(&item, 1, 10000), 1);
    ZmqMsg got;
    ASSERT_EQ(got.RecvFrom(pull), ERR_OK);
    EXPECT_STREQ(static_cast<const char*>(got.data()), "over IPv6");
  }
}

TEST_F(ZmqSocketTest, SetDataResizesTheFrame) {
  ZmqMsg frame(std::string("abc"));
  // SetData takes an exact length and adds no zero, so the frame shrinks to 2 bytes and later
  // grows to 8; the comparisons therefore go by size().
  frame.SetData("xy", 2);
  EXPECT_EQ(std::string(static_cast<const char*>(frame.data()), frame.size()), "xy");
  frame.SetData("12345678", 8);
  EXPECT_EQ(std::string(static_cast<const char*>(frame.data()), frame.size()), "12345678");
}

}  // namespace
}  // namespace qv
