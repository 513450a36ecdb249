/*
 * Runs request batches against real ZeroMQ sockets on loopback and checks the order of answers,
 * deadlines, aborts, encryption and what UpdateDeviceInDatabase writes. Each FakePeer serves a
 * ROUTER socket on its own thread and replies as its Script says. A test issues requests, calls
 * RecvNextResponsedRequest until it returns null or the expected answers are in, and then, where
 * the tables matter, calls UpdateDeviceInDatabase and reads the rows back. EraseAnswerer stands in
 * for the discovery worker, which demoting a device sends a command to.
 */
#include "core/foundation/messaging/issue_requests.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/messaging/error_response.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/messaging/message.h"
#include "core/foundation/os/os_time.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_poll.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"
#include "tests/support/broker_double.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using MetaRequestMsg = TypedRequest<MC_DEVICE_META_REQUEST>;
using MetaResponseMsg = TypedResponse<MC_DEVICE_META_RESPONSE, MsgDeviceMetaResponse>;

// Pairs a request with the typed response that the batch fills in through mutable_response. Read
// answer() only after the request came back with ERR_OK.
class MetaRequest : public IssueRequest {
 public:
  Message* mutable_request() override { return &request_; }
  Message* mutable_response() override { return &response_; }
  const MsgDeviceMetaResponse& answer() const { return response_.msg(); }

 private:
  MetaRequestMsg request_;
  MetaResponseMsg response_;
};

// How a fake peer answers each request.
enum Reply {
  kAnswer,       // the response, at the level the request came
  kErrorReply,   // MC_ERROR carrying the given error
  kPlainAnswer,  // the response at EL_NONE whatever the request's level
  kSilent,       // nothing
};

// Members left out keep their defaults, so {kAnswer, 900} means a normal answer after 900 ms. The
// error is used only with kErrorReply.
struct Script {
  Reply reply = kAnswer;
  int delay_ms = 0;
  err_t error = ERR_OK;
};

// A peer's route socket: a ROUTER on a loopback address, served by a thread of its own that
// answers every request as scripted, after the scripted delay.
class FakePeer {
 public:
  FakePeer(const std::string& tag, Script script, const std::string& host = "127.0.0.1")
      : tag_(tag), script_(script) {
    std::promise<int> bound;
    std::future<int> port = bound.get_future();
    // The host is captured by copy because the server thread outlives the constructor's argument.
    thread_ = std::thread([this, host, &bound] { Serve(host, &bound); });
    // Waits until the socket is bound, so a test can use port() at once. The value is -1 when
    // binding failed.
    port_ = port.get();
  }
  ~FakePeer() {
    // The thread sees the flag after at most one 50 ms poll or one 5 ms sleep step. It must be
    // joined, since destroying a joinable thread ends the process.
    stop_ = true;
    thread_.join();
  }

  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void Serve(const std::string& host, std::promise<int>* bound) {
    // Created, used and closed on this thread, because ZeroMQ sockets must not be shared between
    // threads.
    ZmqSocket router(GetGlobalContext(), ZMQ_ROUTER, 0);
    int ipv6 = 1;
    // Has to be set before Bind, as the option applies only to later binds.
    zmq_setsockopt(router.handle(), ZMQ_IPV6, &ipv6, sizeof(ipv6));
    std::string endpoint;
    bool ok = host.find(':') != std::string::npos ? router.Bind("tcp://[" + host + "]:*") == ERR_OK
                                                  : router.Bind("tcp://" + host + ":*") == ERR_OK;
    if (ok) ok = router.LastEndpoint(&endpoint) == ERR_OK;
    bound->set_value(ok ? std::stoi(endpoint.substr(endpoint.rfind(':') + 1)) : -1);
    if (!ok) return;
    while (!stop_) {
      zmq_pollitem_t item = {router.handle(), 0, ZMQ_POLLIN, 0};
      if (PollItems(&item, 1, 50, false) != POLL_READY) continue;
      std::vector<std::string> frames;
      bool more = true;
      while (more) {
        ZmqMsg frame;
        if (frame.RecvFrom(router) != ERR_OK) return;
        frames.emplace_back(static_cast<const char*>(frame.data()), frame.size());
        // A message must be read to its last frame, or the rest would be taken for the start of
        // the next one.
        more = frame.more();
      }
      // Counted before parsing, so malformed and unanswered requests are included.
      ++requests_;
      MsgHead head;
      // The ROUTER puts the sender's identity in frame 0, and the head is read from frame 2.
      // Anything shorter or unreadable gets no reply.
      if (frames.size() < 3 || !head.ParseFromString(frames[2])) continue;
      // A slow peer, as scripted: the delay is what is tested, not a wait.
      for (auto until = Clock::now() + std::chrono::milliseconds(script_.delay_ms);
           Clock::now() < until && !stop_;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (script_.reply == kSilent) continue;
      // The identity goes back as the first frame, since a ROUTER uses it to choose the
      // connection. ZMQ_SNDMORE ties the reply that follows to it.
      ZmqIdentify envelope = ZmqIdentify::FromBytes(frames[0].data(), frames[0].size());
      if (envelope.SendTo(router, ZMQ_SNDMORE) != ERR_OK) continue;
      if (script_.reply == kErrorReply) {
        (void)ErrorResponse(script_.error).SendTo(router);
        continue;
      }
      MetaResponseMsg response;
      MsgDevice* device = response.mutable_msg()->mutable_device();
      // The tag comes back as the uuid, which is how tests tell which peer answered.
      device->set_uuid(tag_);
      device->set_name(tag_);
      device->set_data_port(9525);
      device->set_route_port(9527);
      device->set_type(DT_LINUX);
      response.mutable_msg()->set_token(std::string(40, '0'));
      // Encrypts only when the script is kAnswer and the request came encrypted with the account.
      // With kPlainAnswer an encrypted request gets a plain response, which the requester refuses.
      bool encrypt = script_.reply == kAnswer && head.level() == EL_ENCRYPT_WITH_ACCOUNT;
      (void)(encrypt ? response.SendToWithAccountEncrypt(router) : response.SendTo(router));
    }
  }

  std::string tag_;
  Script script_;
  // Started in the constructor's body, after all members exist, so the thread may use those
  // declared below it.
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  int port_ = -1;
};

// Answers discovery's erase command, as the discover worker would, and counts them.
class EraseAnswerer {
 public:
  EraseAnswerer() {
    std::promise<bool> ready;
    std::future<bool> started = ready.get_future();
    // The broker double belongs to this thread. The constructor returns only after it is up, so no
    // command can be sent too early.
    thread_ = std::thread([this, &ready] {
      test::BrokerDouble broker;
      ready.set_value(broker.ok());
      while (!stop_) {
        test::ReceivedMessage request;
        // The 50 ms limit lets the loop look at the stop flag when no command arrives.
        if (!broker.Receive(discover_cmd_uri, 50, &request)) continue;
        // Raised before the reply goes out, so a caller that has waited for its reply already sees
        // the new count.
        ++erased_;
        DiscoverPeerEraseResponse response;
        (void)broker.Reply(discover_cmd_uri, request, &response);
      }
    });
    EXPECT_TRUE(started.get());
  }
  ~EraseAnswerer() {
    stop_ = true;
    thread_.join();
  }
  int erased() const { return erased_; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> erased_{0};
};

class IssueRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalContextInit();
    Config::ResetToDefaults();
    // Must come before database_dir() is read below, so that the database is created in this
    // test's temporary directory.
    Config::SetHomeDir(dir_.path().c_str());
    Config::set_account_name("account-a");
    ASSERT_EQ(ERR_OK, StartupContentFramework(Config::database_dir()));
  }
  void TearDown() override {
    ShutdownContentFramework();
    Config::ResetToDefaults();
    // The abort flag is shared by the whole process; left raised, it would end the waits of later
    // tests.
    ResetAbortFlag();
  }

  // The batch takes ownership of the returned object. A device_id of -1 means that no device is
  // known, and RecordAnswer then leaves the Device table alone.
  static MetaRequest* NewRequest(const std::string& host, int port, int device_id = -1,
                                 bool encrypt = false) {
    auto* request = new MetaRequest;
    request->host = host;
    request->port = port;
    request->device_id = device_id;
    request->is_encrypt = encrypt;
    return request;
  }

  static void InsertDevice(int id, bool is_mine) {
    ContentValues v;
    v.Put(TableDevice::COLUMN_ID, static_cast<int32_t>(id));
    v.Put(TableDevice::COLUMN_UUID, "00000000-0000-4000-8000-00000000000" + std::to_string(id));
    v.Put(TableDevice::COLUMN_NAME, "peer");
    v.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(9527));
    v.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(9525));
    v.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_ONLINE);
    v.Put(TableDevice::COLUMN_TYPE, static_cast<int32_t>(2));
    v.Put(TableDevice::COLUMN_IS_MINE, is_mine);
    ASSERT_TRUE(GetContentResolver()->InsertEx(TableDevice::URI, v, OP_ON_CONFLICT_NONE).ok);
  }

  // A no_resp of -1 means the address carries no mark; a larger value is the time in seconds when
  // it first failed to answer.
  static void InsertAddress(int device_id, const std::string& ip, int64_t no_resp) {
    ContentValues v;
    v.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    v.Put(TableDeviceIP::COLUMN_IP, ip);
    v.Put(TableDeviceIP::COLUMN_IS_IPV6, false);
    v.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, no_resp);
    ASSERT_TRUE(GetContentResolver()->InsertEx(TableDeviceIP::URI, v, OP_ON_CONFLICT_NONE).ok);
  }

  static int64_t NoRespTime(const std::string& ip) {
    Selection selection("%s = ?", TableDeviceIP::COLUMN_IP);
    selection.Put(ip);
    // The default -99 keeps a missing row apart from an unmarked one, which reads as -1.
    return GetContentResolver()->sQueryInt64(
        TableDeviceIP::URI, TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, -99, selection);
  }

  static bool IsMine(int device_id) {
    // A missing row reads as -1 and so counts as not mine.
    return GetContentResolver()->QueryInt32(TableDevice::URI, TableDevice::COLUMN_IS_MINE, -1,
                                            "%s = %d", TableDevice::COLUMN_ID, device_id) == 1;
  }

  test::TempDir dir_;
};

TEST_F(IssueRequestsTest, AnswersComeInTheOrderTheyArriveThenNull) {
  // The delays differ by 450 ms, which leaves room for scheduling noise: answers arrive after 0,
  // 450 and 900 ms, hence b, c, a.
  FakePeer a("a", {kAnswer, 900});
  FakePeer b("b", {kAnswer, 0});
  FakePeer c("c", {kAnswer, 450});
  IssueRequests<MetaRequest> batch(GetDefaultAbort());
  batch.set_timeout(10000);
  batch.IssueOneRequest(NewRequest("127.0.0.1", a.port()));
  batch.IssueOneRequest(NewRequest("127.0.0.1", b.port()));
  batch.IssueOneRequest(NewRequest("127.0.0.1", c.port()));

  std::vector<std::string> order;
  while (MetaRequest* answered = batch.RecvNextResponsedRequest()) {
    EXPECT_EQ(ERR_OK, answered->error);
    order.push_back(answered->answer().device().uuid());
  }
  EXPECT_EQ((std::vector<std::string>{"b", "c", "a"}), order);
  // Asking again after the batch has run dry still gives null.
  EXPECT_EQ(nullptr, batch.RecvNextResponsedRequest());

  std::string ips;
  // The addresses are listed in the order of issue, unlike the answers.
  EXPECT_EQ("[127.0.0.1:" + std::to_string(a.port()) + ", 127.0.0.1:" + std::to_string(b.port()) +
                ", 127.0.0.1:" + std::to_string(c.port()) + "]",
            std::string(batch.GetRemoteIpString(&ips)));
}

// Silent addresses are stamped once the deadline passes; an address already stamped keeps its
// first time, and an address that answers (even with an error) is cleared.
TEST_F(IssueRequestsTest, DeadlineStampsSilentAddressesAndAnAnswerClearsItsMark) {
  // Each peer has an address of its own because the no-response mark is kept by host without the
  // port; on a shared address the three would overwrite each other's result.
  FakePeer silent("s", {kSilent, 0}, "127.0.0.2");
  FakePeer stamped("t", {kSilent, 0}, "127.0.0.3");
  FakePeer erring("e", {kErrorReply, 0, ERR_TREE_NOENT}, "127.0.0.4");
  InsertAddress(7, "127.0.0.2", -1);
  InsertAddress(7, "127.0.0.3", 1234);
  InsertAddress(7, "127.0.0.4", 1234);

  IssueRequests<MetaRequest> batch(GetDefaultAbort());
  batch.set_timeout(1500);
  batch.IssueOneRequest(NewRequest("127.0.0.2", silent.port(), 7));
  batch.IssueOneRequest(NewRequest("127.0.0.3", stamped.port(), 7));
  batch.IssueOneRequest(NewRequest("127.0.0.4", erring.port(), 7));

  // Taken before the wait, so a stamp written afterwards cannot be smaller.
  const int64_t before = OsTimeInS();
  auto start = Clock::now();
  // The erring peer replies at once, so this returns long before the deadline.
  MetaRequest* answered = batch.RecvNextResponsedRequest();
  ASSERT_NE(nullptr, answered);
  EXPECT_EQ(ERR_TREE_NOENT, answered->error);
  EXPECT_TRUE(answered->error_reply());
  // Two requests are still open and their peers never reply, so this call lasts until the 1500 ms
  // deadline.
  EXPECT_EQ(nullptr, batch.RecvNextResponsedRequest());
  auto waited = Clock::now() - start;
  // Allows 100 ms less than the deadline for timer rounding. The upper bound only turns a hang
  // into a failure.
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::seconds(15));

  batch.UpdateDeviceInDatabase();
  EXPECT_GE(NoRespTime("127.0.0.2"), before);
  // The mark says since when the address has been silent, so a repeated failure must not move it.
  EXPECT_EQ(1234, NoRespTime("127.0.0.3"));
  EXPECT_EQ(-1, NoRespTime("127.0.0.4"));
}

TEST_F(IssueRequestsTest, NeverPolledBatchCountsEveryRequestAsSilent) {
  FakePeer peer("p", {kAnswer, 0}, "127.0.0.5");
  InsertAddress(3, "127.0.0.5", -1);
  IssueRequests<MetaRequest> batch(GetDefaultAbort());
  batch.IssueOneRequest(NewRequest("127.0.0.5", peer.port(), 3));
  // The peer would answer, but nothing has been received, so UpdateDeviceInDatabase takes the
  // silent branch for every request and stamps the address.
  batch.UpdateDeviceInDatabase();
  EXPECT_GT(NoRespTime("127.0.0.5"), 0);
}

// Only the peer's own refusal of an account-encrypted request says that the device left the
// account; a plain answer refused here, a plain request, or an address not recorded for the
// device changes nothing.
TEST_F(IssueRequestsTest, OnlyAPeersRefusalOfAnEncryptedRequestDemotesItsDevice) {
  struct Case {
    const char* name;
    Reply reply;
    bool encrypt;
    // Whether the DeviceIP table lists the peer's address for the device, which RecordAnswer
    // checks before it demotes.
    bool recorded;
    bool demoted;
  };
  const Case cases[] = {
      {"refusal of encrypted", kErrorReply, true, true, true},
      {"refusal of plain", kErrorReply, false, true, false},
      {"plain answer to encrypted", kPlainAnswer, true, true, false},
      {"refusal from unrecorded address", kErrorReply, true, false, false},
  };
  // Has to run for the whole loop, because a demotion sends its erase command to discovery while
  // the database is being updated.
  EraseAnswerer discover;
  int device_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++device_id;
    const std::string host = "127.0.1." + std::to_string(device_id);
    InsertDevice(device_id, true);
    if (c.recorded) InsertAddress(device_id, host, -1);
    // The error in the script matters only for kErrorReply. In the plain answer case the same code
    // is produced on the requesting side.
    FakePeer peer("p", {c.reply, 0, ERR_PERMISSION_DENY}, host);
    const int erased_before = discover.erased();

    IssueRequests<MetaRequest> batch(GetDefaultAbort());
    batch.set_timeout(5000);
    batch.IssueOneRequest(NewRequest(host, peer.port(), device_id, c.encrypt));
    MetaRequest* answered = batch.RecvNextResponsedRequest();
    ASSERT_NE(nullptr, answered);
    // The error is the same in all four cases, so the outcome below depends only on the other
    // checks in RecordAnswer.
    EXPECT_EQ(ERR_PERMISSION_DENY, answered->error);
    batch.UpdateDeviceInDatabase();

    EXPECT_EQ(!c.demoted, IsMine(device_id));
    // A demotion must send exactly one erase command and the other cases none.
    EXPECT_EQ(c.demoted ? 1 : 0, discover.erased() - erased_before);
  }
}

TEST_F(IssueRequestsTest, EncryptedRoundTrip) {
  FakePeer peer("enc", {kAnswer, 0});
  IssueRequests<MetaRequest> batch(GetDefaultAbort());
  batch.set_timeout(5000);
  // The encrypt flag makes FakePeer answer with account encryption too. Both ends share this
  // process's Config and so the same account.
  batch.IssueOneRequest(NewRequest("127.0.0.1", peer.port(), -1, true));
  MetaRequest* answered = batch.RecvNextResponsedRequest();
  ASSERT_NE(nullptr, answered);
  EXPECT_EQ(ERR_OK, answered->error);
  EXPECT_EQ("enc", answered->answer().device().uuid());
}

// An abort check independent of the process-wide flag. The member is atomic because another thread
// raises it during the wait.
class FlagAbort : public IssueRequestsAbort {
 public:
  bool IsAborted() override { return raised; }
  std::atomic<bool> raised{false};
};

// Raising the abort ends a wait within one poll slice, with a deadline or without one.
TEST_F(IssueRequestsTest, AbortEndsTheWaitWithinOneSlice) {
  struct Case {
    const char* name;
    // Here -1 means no deadline, so only the abort can end that wait.
    int timeout_ms;
    bool kernel_flag;
  };
  const Case cases[] = {
      {"no deadline, kernel flag", -1, true},
      {"deadline, kernel flag", 60000, true},
      {"no deadline, own check", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer("s", {kSilent, 0});
    // Declared before the batch, which keeps a pointer to it, so it is destroyed after the batch.
    FlagAbort own;
    IssueRequests<MetaRequest> batch(c.kernel_flag ? GetDefaultAbort() : &own);
    batch.set_timeout(c.timeout_ms);
    batch.IssueOneRequest(NewRequest("127.0.0.1", peer.port()));
    std::thread raiser([&] {
      // Raised while the wait is most likely under way; raised before it, the outcome is the same,
      // so the pause races with nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (c.kernel_flag) {
        Abort();
      } else {
        own.raised = true;
      }
    });
    auto start = Clock::now();
    EXPECT_EQ(nullptr, batch.RecvNextResponsedRequest());
    // Far below the 60 s deadline of the second case, so passing shows that the abort ended the
    // wait and not the timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    raiser.join();
    // Only after the join: reset earlier, the flag could be raised again by the thread and spoil
    // the next case.
    ResetAbortFlag();
  }
}

// The sockets face peers: they reach IPv6 addresses, cap message sizes, and never resolve names.
TEST_F(IssueRequestsTest, PeerSocketsReachIpv6AndRefuseNames) {
  FakePeer peer("v6", {kAnswer, 0}, "::1");
  // The port is -1 when ::1 cannot be bound, so a host without IPv6 loopback fails here and not
  // through an unexplained timeout below.
  ASSERT_GT(peer.port(), 0);
  IssueRequests<MetaRequest> batch(GetDefaultAbort());
  batch.set_timeout(5000);
  batch.IssueOneRequest(NewRequest("::1", peer.port()));
  MetaRequest* answered = batch.RecvNextResponsedRequest();
  ASSERT_NE(nullptr, answered);
  EXPECT_EQ("v6", answered->answer().device().uuid());

  // ZMQ_MAXMSGSIZE is a 64-bit option, so both the variable and the size passed must match that
  // width.
  int64_t max_size = 0;
  size_t size = sizeof(max_size);
  ASSERT_EQ(0, zmq_getsockopt(answered->socket()->handle(), ZMQ_MAXMSGSIZE, &max_size, &size));
  EXPECT_EQ(kPeerMaxMsgSize, max_size);

  IssueRequests<MetaRequest> named(GetDefaultAbort());
  named.set_timeout(5000);
  // Uses the port of the running peer, so the name itself is the only thing that can stop this
  // request.
  named.IssueOneRequest(NewRequest("localhost", peer.port()));
  // A resolved name would reach the peer and be answered: no answer and no socket show that it was
  // never looked up. The bound only turns a hang into a failure.
  auto start = Clock::now();
  EXPECT_EQ(nullptr, named.RecvNextResponsedRequest());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(50));
  // The request stays in the batch though unanswered, so at(0) can show that no socket was opened
  // for it.
  EXPECT_EQ(nullptr, named.at(0)->socket());
}

TEST_F(IssueRequestsTest, EmptyBatchReturnsNull) {
  IssueRequests<MetaRequest> batch(GetDefaultAbort());
  // No deadline is set, so this must return at once because nothing is pending, not because time
  // ran out.
  EXPECT_EQ(nullptr, batch.RecvNextResponsedRequest());
  std::string ips;
  EXPECT_STREQ("[]", batch.GetRemoteIpString(&ips));
}

}  // namespace
}  // namespace qv
