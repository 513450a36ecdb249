/*
 * Runs the hand-offs against a broker double that plays the receiving threads, and checks what
 * reaches each endpoint and what comes back. The pushes are issued and then drained on the test's
 * own thread. Calls that block for an answer run on a second thread while the test plays the
 * router. The last test binds and closes its own receiver to see that a sender left alone gives
 * up.
 */
#include "core/foundation/messaging/inner_request.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "tests/support/broker_double.h"
#include "tests/support/broker_fixture.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

using test::BrokerDouble;
using test::ReceivedMessage;

class InnerRequestTest : public test::BrokerFixture {};

TEST_F(InnerRequestTest, PushesCarryTheirCodeAndBody) {
  // Each row names a call, the endpoint it must reach, the expected code and a check of the body.
  // The device functions appear with -1 and with a real id, because an absent field and a value of
  // -1 are different messages.
  struct Case {
    const char* name;
    std::function<void()> issue;
    const char* endpoint;
    MsgCode code;
    std::function<void(const ReceivedMessage&)> check;
  } cases[] = {
      {"IssuePushDeviceMeta(-1)", [] { IssuePushDeviceMeta(-1); }, inner_pull_fronter_uri,
       MC_ISSUE_PUSH_DEVICE_META_REQUEST,
       [](const ReceivedMessage& m) {
         MsgIssuePushDeviceMetaRequest body;
         // A fatal assertion inside a lambda leaves just the lambda: the row fails, and the loop
         // still goes on to the next one.
         ASSERT_TRUE(m.ParseBody(&body));
         EXPECT_FALSE(body.has_device_id());
       }},
      {"IssuePushDeviceMeta(3)", [] { IssuePushDeviceMeta(3); }, inner_pull_fronter_uri,
       MC_ISSUE_PUSH_DEVICE_META_REQUEST,
       [](const ReceivedMessage& m) {
         MsgIssuePushDeviceMetaRequest body;
         ASSERT_TRUE(m.ParseBody(&body));
         EXPECT_EQ(body.device_id(), 3);
       }},
      {"IssuePushSyncInfo(5, -1)", [] { IssuePushSyncInfo(5, -1); }, inner_pull_fronter_uri,
       MC_ISSUE_PUSH_SYNC_INFO_REQUEST,
       [](const ReceivedMessage& m) {
         MsgIssuePushSyncInfoRequest body;
         ASSERT_TRUE(m.ParseBody(&body));
         EXPECT_EQ(body.sync_id(), 5);
         EXPECT_FALSE(body.has_device_id());
       }},
      {"IssuePushSyncInfo(5, 7)", [] { IssuePushSyncInfo(5, 7); }, inner_pull_fronter_uri,
       MC_ISSUE_PUSH_SYNC_INFO_REQUEST,
       [](const ReceivedMessage& m) {
         MsgIssuePushSyncInfoRequest body;
         ASSERT_TRUE(m.ParseBody(&body));
         EXPECT_EQ(body.device_id(), 7);
       }},
      {"IssuePushDeviceInfo", [] { IssuePushDeviceInfo(-1); }, inner_pull_fronter_uri,
       MC_ISSUE_PUSH_DEVICE_INFO_REQUEST,
       [](const ReceivedMessage& m) {
         MsgIssuePushDeviceInfoRequest body;
         ASSERT_TRUE(m.ParseBody(&body));
         // The counterpart of the first row: in this request -1 is sent as a value, not left out.
         EXPECT_EQ(body.device_id(), -1);
       }},
      {"IssueTokenChanged", [] { IssueTokenChanged("old"); }, inner_pull_fronter_uri,
       MC_ISSUE_TOKEN_CHANGED_REQUEST,
       [](const ReceivedMessage& m) {
         MsgIssueTokenChangedRequest body;
         ASSERT_TRUE(m.ParseBody(&body));
         EXPECT_EQ(body.origin_token(), "old");
       }},
      {"IssuePushTreeInfo", [] { IssuePushTreeInfo(9); }, inner_pull_fronter_uri,
       MC_ISSUE_PUSH_TREE_INFO_REQUEST,
       [](const ReceivedMessage& m) {
         MsgIssuePushTreeInfoRequest body;
         ASSERT_TRUE(m.ParseBody(&body));
         EXPECT_EQ(body.tree_id(), 9);
       }},
      {"IssueSync", [] { IssueSync(2, 3); }, sync_fronter_uri, MC_SYNC_REQUEST,
       [](const ReceivedMessage& m) {
         MsgSyncRequest body;
         ASSERT_TRUE(m.ParseBody(&body));
         EXPECT_EQ(body.local_tree_id(), 2);
         EXPECT_EQ(body.remote_tree_id(), 3);
         EXPECT_FALSE(body.is_manual());
       }},
      {"IssueRefresh", [] { IssueRefresh(4); }, refresh_fronter_uri, MC_REFRESH_REQUEST,
       [](const ReceivedMessage& m) {
         MsgRefreshRequest body;
         ASSERT_TRUE(m.ParseBody(&body));
         EXPECT_EQ(body.tree_id(), 4);
       }},
      {"IssueDiscoverBroadcast", IssueDiscoverBroadcast, discover_pull_uri, MC_BROADCAST_REQUEST,
       [](const ReceivedMessage& m) { EXPECT_FALSE(m.has_body); }},
      {"IssueDiscoverSetBackground", IssueDiscoverSetBackground, discover_pull_uri,
       MC_DISCOVER_SET_BACKGROUND_REQUEST,
       [](const ReceivedMessage& m) { EXPECT_FALSE(m.has_body); }},
      {"IssueDiscoverSetForeground", IssueDiscoverSetForeground, discover_pull_uri,
       MC_DISCOVER_SET_FOREGROUND_REQUEST,
       [](const ReceivedMessage& m) { EXPECT_FALSE(m.has_body); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.issue();
    std::vector<ReceivedMessage> got = Drain(c.endpoint);
    // Checked fatally because got[0] is read next. Exactly one message also shows that the call
    // sent no extra request to this endpoint.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].head.code(), c.code);
    EXPECT_EQ(got[0].head.level(), EL_NONE);
    EXPECT_EQ(got[0].head.version(), 1);
    c.check(got[0]);
  }

  IssueDiscover();
  std::vector<ReceivedMessage> got = Drain(discover_pull_uri);
  // IssueDiscover is kept out of the table because it yields two messages, the announce first and
  // then the broadcast.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].head.code(), MC_DHT_ANNOUNCE_REQUEST);
  EXPECT_EQ(got[1].head.code(), MC_BROADCAST_REQUEST);
}

TEST_F(InnerRequestTest, EraseAllPeerSendsTheAccountHashWithoutWaiting) {
  // The call runs on the same thread that later reads the request, so waiting for an answer would
  // hold up the test right here. The request must also outlive its socket, which is closed by the
  // time Receive runs.
  IssueEraseAllPeer("alice");
  ReceivedMessage got;
  ASSERT_TRUE(broker_->Receive(discover_cmd_uri, kWaitMs, &got));
  EXPECT_EQ(got.head.code(), MC_DISCOVER_PEER_ERASE_REQUEST);
  MsgDiscoverPeerEraseRequest body;
  ASSERT_TRUE(got.ParseBody(&body));
  std::string hash;
  (void)Sha1Hex("alice", &hash);
  EXPECT_EQ(body.info_hash_hex(), hash);
  EXPECT_TRUE(body.erase_all());
  EXPECT_EQ(body.peers_size(), 0);
}

// The router commands: the answer's status comes back; a silent router ends the wait when the
// abort flag is raised.
TEST_F(InnerRequestTest, RouteCommandsReturnTheAnswer) {
  // ERR_ADDRINUSE has a wire code in both tables and comes back unchanged. ERR_SQLITE has none:
  // ErrToMsgErrorCode makes it QE_GENERAL, and MsgErrorCodeToErr turns that into ERR_GENERAL.
  struct Case {
    const char* name;
    err_t (*issue)();
    MsgCode request_code;
    err_t answer;  // ERR_OK: the proper response
  } cases[] = {
      {"startup ok", IssueRouteStartup, MC_ROUTE_STARTUP_REQUEST, ERR_OK},
      {"startup in use", IssueRouteStartup, MC_ROUTE_STARTUP_REQUEST, ERR_ADDRINUSE},
      {"shutdown ok", IssueRouteShutdown, MC_ROUTE_SHUTDOWN_REQUEST, ERR_OK},
      {"shutdown failed", IssueRouteShutdown, MC_ROUTE_SHUTDOWN_REQUEST, ERR_SQLITE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    err_t result = ERR_OK;
    // The command blocks until it is answered, so it needs a thread of its own while this one
    // plays the router. result is read after join, which makes the plain variable enough.
    std::thread caller([&] { result = c.issue(); });
    ReceivedMessage request;
    ASSERT_TRUE(broker_->Receive(router_cmd_uri, kWaitMs, &request));
    EXPECT_EQ(request.head.code(), c.request_code);
    if (c.answer == ERR_OK) {
      RouteStartupResponse startup;
      RouteShutdownResponse shutdown;
      // The reply has to match the request's code. The casts give both branches the common type
      // Message*, which the conditional operator would not find by itself.
      Message* reply = c.request_code == MC_ROUTE_STARTUP_REQUEST
                           ? static_cast<Message*>(&startup)
                           : static_cast<Message*>(&shutdown);
      ASSERT_EQ(broker_->Reply(router_cmd_uri, request, reply), ERR_OK);
    } else {
      ASSERT_EQ(broker_->ReplyError(router_cmd_uri, request, c.answer), ERR_OK);
    }
    caller.join();
    // Statuses without a wire code arrive as the general error.
    EXPECT_EQ(result, c.answer == ERR_SQLITE ? ERR_GENERAL : c.answer);
  }

  err_t result = ERR_OK;
  auto start = std::chrono::steady_clock::now();
  std::thread caller([&] { result = IssueRouteStartup(); });
  ReceivedMessage request;
  // Taking the request first makes sure the abort falls into the wait for the answer and not into
  // the sending.
  ASSERT_TRUE(broker_->Receive(router_cmd_uri, kWaitMs, &request));
  Abort();
  caller.join();
  EXPECT_EQ(result, ERR_TIMEOUT);
  // ERR_TIMEOUT alone proves little, since an expired wait gives it too. Ending before the full 10
  // s shows that the flag cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kIssueReplyTimeoutMs));
}

// The core's threads stop one after another at shutdown: a receiver that closes after a hand-off
// connected to it leaves the hand-off nobody to send to. The hand-off gives up (at once when the
// abort flag is raised, else after its bound) instead of holding its thread for good.
TEST_F(InnerRequestTest, HandOffWhoseReceiverClosedGivesUp) {
  // receiver_type is the zmq partner of type: PULL takes from PUSH, ROUTER from REQ. The rows with
  // shutting_down test the early exit by the flag; the last row has to sit out the whole
  // kHandOffWaitMs, so it takes about 10 s.
  struct Case {
    const char* name;
    int type;
    int receiver_type;
    bool shutting_down;
  } cases[] = {
      {"push while shutting down", ZMQ_PUSH, ZMQ_PULL, true},
      {"request while shutting down", ZMQ_REQ, ZMQ_ROUTER, true},
      {"push while running", ZMQ_PUSH, ZMQ_PULL, false},
  };
  constexpr char kEndpoint[] = "inproc://hand_off_test";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag stays up once raised, so without this the row that runs without a shutdown would
    // inherit it from the row before.
    ResetAbortFlag();
    auto receiver = std::make_unique<ZmqSocket>(GetGlobalContext(), c.receiver_type, 0);
    ASSERT_EQ(receiver->Bind(kEndpoint), ERR_OK);
    // Connected while the receiver still exists, so that Send gets past its connected_ check and
    // really meets the missing peer.
    HandOffSocket hand_off(c.type, kEndpoint);
    receiver.reset();
    // The close reaches the hand-off's socket a moment later; until then a send still goes out.
    ASSERT_TRUE(test::WaitUntil([&] {
      zmq_pollitem_t item = {hand_off.socket().handle(), 0, ZMQ_POLLOUT, 0};
      // With a timeout of 0, zmq_poll returns the number of ready items at once; 0 means the
      // socket has nobody left to send to.
      return zmq_poll(&item, 1, 0) == 0;
    }));
    if (c.shutting_down) Abort();
    BroadcastRequest request;
    // Sending on another thread lets this one put a limit on the wait. A zmq socket must not be
    // used by two threads at once, so hand_off is left alone here until get() has returned.
    auto sent = std::async(std::launch::async, [&] { return hand_off.Send(&request); });
    // Six times the bound, 60 s, leaves a slow machine plenty of room while still telling a
    // bounded wait from an endless one.
    ASSERT_EQ(sent.wait_for(std::chrono::milliseconds(6 * kHandOffWaitMs)),
              std::future_status::ready);
    EXPECT_EQ(sent.get(), ERR_TIMEOUT);
  }
  // A receiver that is there takes the hand-off even while shutting down.
  Abort();
  BroadcastRequest request;
  HandOffSocket hand_off(ZMQ_PUSH, discover_pull_uri);
  // Succeeds although the flag is up, because Send's first poll ignores the flag and finds room
  // straight away.
  EXPECT_EQ(hand_off.Send(&request), ERR_OK);
  std::vector<ReceivedMessage> got = Drain(discover_pull_uri);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.code(), MC_BROADCAST_REQUEST);
}

}  // namespace
}  // namespace qv
