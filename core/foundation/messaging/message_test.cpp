#include "core/foundation/messaging/message.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/account/aes_cipher.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/messaging/error_response.h"
#include "core/foundation/messaging/message_container.h"
#include "core/foundation/messaging/message_handler.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/foundation/zmq/zmq_socket.h"

namespace qv {
namespace {

using SyncRequest = TypedRequest<MC_SYNC_REQUEST, MsgSyncRequest>;
using SyncResponse = TypedResponse<MC_SYNC_RESPONSE, MsgSyncResponse>;
using PushSyncResponse = TypedResponse<MC_PUSH_SYNC_RESPONSE>;
using Frames = std::vector<std::string>;

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string Head(int version, MsgCode code, MsgEncryptLevel level) {
  MsgHead head;
  head.set_version(version);
  head.set_code(code);
  head.set_level(level);
  head.set_uuid("");
  return head.SerializeAsString();
}

std::string SyncResponseBody(int local, int remote) {
  MsgSyncResponse body;
  body.set_local_tree_id(local);
  body.set_remote_tree_id(remote);
  return body.SerializeAsString();
}

std::string ErrorBody(int errcode) {
  // Written by hand so that values outside the enumeration can be sent too.
  return Bytes({0x08, static_cast<unsigned char>(errcode)});
}

std::string Encrypt(const std::string& key, const std::string& plain) {
  AesCipher cipher(key);
  ZmqMsg in;
  in.SetData(plain.data(), plain.size());
  ZmqMsg out;
  EXPECT_EQ(cipher.Encrypt(in, &out), ERR_OK);
  return std::string(static_cast<const char*>(out.data()), out.size());
}

void SendFrames(const ZmqSocket& socket, const Frames& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    int flags = i + 1 < frames.size() ? ZMQ_SNDMORE : 0;
    ASSERT_GE(zmq_send(socket.handle(), frames[i].data(), frames[i].size(), flags), 0);
  }
}

// Reads one whole message; fails the test rather than hang when none comes within 10 s.
Frames RecvFrames(const ZmqSocket& socket) {
  Frames frames;
  zmq_pollitem_t item = {socket.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq_poll(&item, 1, 10000) != 1) {
    ADD_FAILURE() << "no message within 10 s";
    return frames;
  }
  bool more = true;
  while (more) {
    ZmqMsg frame;
    EXPECT_EQ(frame.RecvFrom(socket), ERR_OK);
    frames.emplace_back(static_cast<const char*>(frame.data()), frame.size());
    more = frame.more();
  }
  return frames;
}

// Answers sync requests at the level they came at, or fails with a preset status.
class SyncHandler : public TypedMessageHandler<MsgSyncRequest> {
 public:
  err_t fail_with = ERR_OK;
  int calls = 0;

  err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head, void*) override {
    ++calls;
    if (fail_with != ERR_OK) return fail_with;
    SyncResponse reply;
    reply.mutable_msg()->set_local_tree_id(msg().local_tree_id());
    reply.mutable_msg()->set_remote_tree_id(msg().remote_tree_id() + 1);
    return head.level() == EL_ENCRYPT_WITH_ACCOUNT ? reply.SendToWithAccountEncrypt(socket)
                                                   : reply.SendTo(socket);
  }
};

enum class Transport { kInproc, kTcp };

// A ROUTER server and REQ clients over one transport. Everything runs on the test thread: sends
// are queued, so client and server can take turns.
class FramingTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    GlobalContextInit();
    Config::ResetToDefaults();
    Config::set_account_name("alice");
    server_ = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_ROUTER, 0);
    ASSERT_EQ(server_->Bind(GetParam() == Transport::kInproc ? "inproc://framing_test"
                                                             : "tcp://127.0.0.1:*"),
              ERR_OK);
    ASSERT_EQ(server_->LastEndpoint(&endpoint_), ERR_OK);
    handlers_[MC_SYNC_REQUEST] = &handler_;
  }
  void TearDown() override {
    server_.reset();
    Config::ResetToDefaults();
    ResetAbortFlag();
  }

  std::unique_ptr<ZmqSocket> NewClient() {
    auto client = std::make_unique<ZmqSocket>(GetGlobalContext(), ZMQ_REQ, 0);
    EXPECT_EQ(client->Connect(endpoint_), ERR_OK);
    return client;
  }

  err_t Serve() {
    MessageContainer container(&handlers_, /*has_identity=*/true);
    return container.RecvAndHandleSingleMessage(*server_, nullptr);
  }

  static SyncRequest MakeSyncRequest(int local, int remote) {
    SyncRequest request;
    request.mutable_msg()->set_local_tree_id(local);
    request.mutable_msg()->set_remote_tree_id(remote);
    request.mutable_msg()->set_is_manual(true);
    return request;
  }

  // One full exchange through the container; returns the client's receive result.
  err_t RoundTrip(bool encrypt, SyncResponse* reply) {
    auto client = NewClient();
    SyncRequest request = MakeSyncRequest(7, 41);
    EXPECT_EQ(encrypt ? request.SendToWithAccountEncrypt(*client) : request.SendTo(*client),
              ERR_OK);
    (void)Serve();
    return reply->RecvFrom(*client, encrypt ? EL_ENCRYPT_WITH_ACCOUNT : EL_NONE, 10000, nullptr);
  }

  // The raw ROUTER side: takes one request and answers it with the given frames.
  void AnswerRaw(const Frames& reply) {
    Frames request = RecvFrames(*server_);
    ASSERT_GE(request.size(), 2u);
    Frames out = {request[0], ""};
    out.insert(out.end(), reply.begin(), reply.end());
    SendFrames(*server_, out);
  }

  std::unique_ptr<ZmqSocket> server_;
  std::string endpoint_;
  SyncHandler handler_;
  MessageHandlerMap handlers_;
};

TEST_P(FramingTest, PlainAndEncryptedRoundTrips) {
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain");
    SyncResponse reply;
    ASSERT_EQ(RoundTrip(encrypt, &reply), ERR_OK);
    EXPECT_EQ(reply.msg().local_tree_id(), 7);
    EXPECT_EQ(reply.msg().remote_tree_id(), 42);
  }
  EXPECT_EQ(handler_.calls, 2);
}

// What goes on the wire: fixed head images, an encrypted body that is not the plain one, and the
// error reply's exact frames.
TEST_P(FramingTest, WireImages) {
  auto client = NewClient();
  SyncRequest request = MakeSyncRequest(1, 2);
  ASSERT_EQ(request.SendToWithAccountEncrypt(*client), ERR_OK);
  Frames got = RecvFrames(*server_);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], Bytes({0x08, 0x01, 0x10, 0xAE, 0x02, 0x18, 0x02, 0x22, 0x00}));
  std::string plain = request.msg().SerializeAsString();
  EXPECT_NE(got[3], plain);
  EXPECT_EQ(got[3], Encrypt(GenAesKey("alice"), plain));
  SendFrames(*server_, {got[0], "", Head(1, MC_SYNC_RESPONSE, EL_NONE), SyncResponseBody(1, 2)});
  SyncResponse ignored;
  EXPECT_EQ(ignored.RecvFrom(*client, EL_ENCRYPT_WITH_ACCOUNT, 10000, nullptr),
            ERR_PERMISSION_DENY);

  client = NewClient();
  TypedRequest<MC_FIND_REQUEST> find;  // no body: the head alone
  ASSERT_EQ(find.SendTo(*client), ERR_OK);
  got = RecvFrames(*server_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], Bytes({0x08, 0x01, 0x10, 0x64, 0x18, 0x00, 0x22, 0x00}));
  // An error reply goes out at EL_NONE even to an encrypted request.
  ASSERT_EQ(ZmqIdentify::FromBytes(got[0].data(), got[0].size()).SendTo(*server_, ZMQ_SNDMORE),
            ERR_OK);
  ASSERT_EQ(ErrorResponse(ERR_INVALID_MSG).SendTo(*server_), ERR_OK);
  got = RecvFrames(*client);
  EXPECT_EQ(got,
            (Frames{Bytes({0x08, 0x01, 0x10, 0x00, 0x18, 0x00, 0x22, 0x00}), Bytes({0x08, 0x07})}));
}

// Every requester check, each with its own status; after each the client is dropped and a new
// socket to the same server still gets a proper answer.
TEST_P(FramingTest, RequesterChecks) {
  const std::string ok_head = Head(1, MC_SYNC_RESPONSE, EL_NONE);
  const std::string ok_body = SyncResponseBody(1, 2);
  struct Case {
    const char* name;
    Frames reply;
    MsgEncryptLevel expected_level;
    bool bodiless_response;
    err_t want;
  } cases[] = {
      {"bad version",
       {Head(2, MC_SYNC_RESPONSE, EL_NONE), ok_body},
       EL_NONE,
       false,
       ERR_VERSION_INCOMPATIBLE},
      {"wrong code",
       {Head(1, MC_FIND_RESPONSE, EL_NONE), ok_body},
       EL_NONE,
       false,
       ERR_INVALID_MSG},
      {"unparsable head",
       {Bytes({0x08, 0x01, 0x10, 0xE7, 0x07, 0x18, 0x00, 0x22, 0x00}), ok_body},
       EL_NONE,
       false,
       ERR_INVALID_MSG},
      {"plain answer to an encrypted request",
       {ok_head, ok_body},
       EL_ENCRYPT_WITH_ACCOUNT,
       false,
       ERR_PERMISSION_DENY},
      {"EL_ENCRYPT answer when EL_NONE is expected",
       {Head(1, MC_SYNC_RESPONSE, EL_ENCRYPT), ok_body},
       EL_NONE,
       false,
       ERR_PERMISSION_DENY},
      {"unexpected body",
       {Head(1, MC_PUSH_SYNC_RESPONSE, EL_NONE), ok_body},
       EL_NONE,
       true,
       ERR_INVALID_MSG},
      {"missing body", {ok_head}, EL_NONE, false, ERR_INVALID_MSG},
      {"frame after the body", {ok_head, ok_body, "x"}, EL_NONE, false, ERR_INVALID_MSG},
      {"body that does not parse", {ok_head, "\xff\xff"}, EL_NONE, false, ERR_INVALID_MSG},
      {"error reply at another level",
       {Head(1, MC_ERROR, EL_NONE), ErrorBody(QE_TREE_NOENT)},
       EL_ENCRYPT_WITH_ACCOUNT,
       false,
       ERR_TREE_NOENT},
      {"error reply with an unknown errcode",
       {Head(1, MC_ERROR, EL_NONE), ErrorBody(13)},
       EL_NONE,
       false,
       ERR_INVALID_MSG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto client = NewClient();
      ASSERT_EQ(MakeSyncRequest(1, 2).SendTo(*client), ERR_OK);
      AnswerRaw(c.reply);
      SyncResponse with_body;
      PushSyncResponse without_body;
      Response& reply = c.bodiless_response ? static_cast<Response&>(without_body) : with_body;
      EXPECT_EQ(reply.RecvFrom(*client, c.expected_level, 10000, nullptr), c.want);
    }
    auto client = NewClient();
    ASSERT_EQ(MakeSyncRequest(1, 2).SendTo(*client), ERR_OK);
    AnswerRaw({ok_head, ok_body});
    SyncResponse reply;
    EXPECT_EQ(reply.RecvFrom(*client, EL_NONE, 10000, nullptr), ERR_OK);
  }
}

// Server-side checks: each bad request gets its error reply and the same server socket then
// serves a good request.
TEST_P(FramingTest, ServerChecksAnswerAndKeepServing) {
  MsgSyncRequest body;
  body.set_local_tree_id(3);
  body.set_remote_tree_id(4);
  body.set_is_manual(false);
  const std::string ok_body = body.SerializeAsString();
  struct Case {
    const char* name;
    Frames request;
    err_t want;  // as the client receives it
  } cases[] = {
      {"unknown code",
       {Bytes({0x08, 0x01, 0x10, 0xE7, 0x07, 0x18, 0x00, 0x22, 0x00}), ok_body},
       ERR_INVALID_MSG},
      {"code without a handler",
       {Head(1, MC_FIND_FILE_REQUEST, EL_NONE), ok_body},
       ERR_INVALID_MSG},
      {"bad version", {Head(2, MC_SYNC_REQUEST, EL_NONE), ok_body}, ERR_VERSION_INCOMPATIBLE},
      {"missing body", {Head(1, MC_SYNC_REQUEST, EL_NONE)}, ERR_INVALID_MSG},
      {"frame after the body", {Head(1, MC_SYNC_REQUEST, EL_NONE), ok_body, "x"}, ERR_INVALID_MSG},
      {"body that does not parse",
       {Head(1, MC_SYNC_REQUEST, EL_NONE), "\xff\xff"},
       ERR_INVALID_MSG},
      {"EL_ENCRYPT body taken as plain", {Head(1, MC_SYNC_REQUEST, EL_ENCRYPT), ok_body}, ERR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient();
    SendFrames(*client, c.request);
    EXPECT_EQ(Serve(), c.want);
    SyncResponse reply;
    EXPECT_EQ(reply.RecvFrom(*client, EL_NONE, 10000, nullptr), c.want);

    SyncResponse next;
    EXPECT_EQ(RoundTrip(false, &next), ERR_OK);
  }
}

// A body encrypted under another account's key is refused on both sides. Key and body are fixed
// so the outcome does not depend on a random key happening to pass the padding check.
TEST_P(FramingTest, WrongAccountKeyIsPermissionDenied) {
  // Request encrypted as "bob", received as "alice".
  auto client = NewClient();
  Config::set_account_name("bob");
  ASSERT_EQ(MakeSyncRequest(5, 6).SendToWithAccountEncrypt(*client), ERR_OK);
  Config::set_account_name("alice");
  EXPECT_EQ(Serve(), ERR_PERMISSION_DENY);
  SyncResponse reply;
  EXPECT_EQ(reply.RecvFrom(*client, EL_ENCRYPT_WITH_ACCOUNT, 10000, nullptr), ERR_PERMISSION_DENY);

  // Reply encrypted as "bob", received as "alice".
  client = NewClient();
  ASSERT_EQ(MakeSyncRequest(5, 6).SendToWithAccountEncrypt(*client), ERR_OK);
  AnswerRaw({Head(1, MC_SYNC_RESPONSE, EL_ENCRYPT_WITH_ACCOUNT),
             Encrypt(GenAesKey("bob"), SyncResponseBody(5, 6))});
  EXPECT_EQ(reply.RecvFrom(*client, EL_ENCRYPT_WITH_ACCOUNT, 10000, nullptr), ERR_PERMISSION_DENY);
  EXPECT_EQ(handler_.calls, 0);
}

// A body that decrypts under the right key but does not parse gets the same answer as one that
// does not decrypt, so a sender cannot probe the padding.
TEST_P(FramingTest, EncryptedBodyThatDoesNotParseIsPermissionDenied) {
  const std::string garbage = "\xff\xff\xff";
  struct Case {
    MsgEncryptLevel level;
    std::string body;
    err_t want;
  } cases[] = {
      {EL_ENCRYPT_WITH_ACCOUNT, Encrypt(GenAesKey("alice"), garbage), ERR_PERMISSION_DENY},
      {EL_NONE, garbage, ERR_INVALID_MSG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto client = NewClient();
    SendFrames(*client, {Head(1, MC_SYNC_REQUEST, c.level), c.body});
    EXPECT_EQ(Serve(), c.want);
    Frames reply = RecvFrames(*client);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[1], ErrorBody(ErrToMsgErrorCode(c.want)));
  }
}

// Every status a handler can fail with crosses the wire and arrives as the tables say; every wire
// code arrives as its status.
TEST_P(FramingTest, ErrorTablesEndToEnd) {
  const err_t kMapped[] = {ERR_TREE_EXIST, ERR_TREE_NOENT,  ERR_SYNCDIR_MISMATCH,
                           ERR_OS_IO,      ERR_INVALID_MSG, ERR_PERMISSION_DENY,
                           ERR_ADDRINUSE,  ERR_FILE_NOENT,  ERR_VERSION_INCOMPATIBLE,
                           ERR_NOT_DIR};
  for (int code = 1; code < kErrCount; ++code) {
    err_t err = static_cast<err_t>(code);
    SCOPED_TRACE(quorvel_strerror(err));
    bool mapped = std::find(std::begin(kMapped), std::end(kMapped), err) != std::end(kMapped);
    handler_.fail_with = err;
    SyncResponse reply;
    EXPECT_EQ(RoundTrip(false, &reply), mapped ? err : ERR_GENERAL);
  }

  const struct {
    int wire;
    err_t want;
  } wire_cases[] = {
      {QE_GENERAL, ERR_GENERAL},       {QE_ADDRINUSE, ERR_ADDRINUSE},
      {QE_TREE_NOENT, ERR_TREE_NOENT}, {QE_SYNCDIR_MISMATCH, ERR_SYNCDIR_MISMATCH},
      {QE_FILE_NOENT, ERR_FILE_NOENT}, {QE_NESTED_TREE, ERR_GENERAL},
      {QE_BAD_MSG, ERR_INVALID_MSG},   {QE_VERSION_INCOMPATIBLE, ERR_VERSION_INCOMPATIBLE},
      {QE_FILESYSTEM, ERR_OS_IO},      {QE_NOT_DIR, ERR_NOT_DIR},
      {QE_TREE_EXIST, ERR_TREE_EXIST}, {QE_PERMISSION_DENY, ERR_PERMISSION_DENY},
  };
  for (const auto& c : wire_cases) {
    SCOPED_TRACE(c.wire);
    auto client = NewClient();
    ASSERT_EQ(MakeSyncRequest(1, 2).SendTo(*client), ERR_OK);
    AnswerRaw({Head(1, MC_ERROR, EL_NONE), ErrorBody(c.wire)});
    SyncResponse reply;
    EXPECT_EQ(reply.RecvFrom(*client, EL_NONE, 10000, nullptr), c.want);
    EXPECT_EQ(MsgErrorCodeToErr(c.wire), c.want);
  }
  EXPECT_EQ(MsgErrorCodeToErr(0), ERR_GENERAL);
  EXPECT_EQ(MsgErrorCodeToErr(13), ERR_GENERAL);
}

// A message with a required field unset is refused before anything is sent.
TEST_P(FramingTest, IncompleteBodyIsNotSent) {
  auto client = NewClient();
  SyncRequest request;
  request.mutable_msg()->set_local_tree_id(1);  // remote_tree_id and is_manual unset
  EXPECT_EQ(request.SendTo(*client), ERR_INVALID_MSG);
  EXPECT_EQ(request.SendToWithAccountEncrypt(*client), ERR_INVALID_MSG);
  zmq_pollitem_t item = {server_->handle(), 0, ZMQ_POLLIN, 0};
  EXPECT_EQ(zmq_poll(&item, 1, 200), 0);
  // The REQ socket is still ready to send: nothing went out.
  ASSERT_EQ(MakeSyncRequest(1, 2).SendTo(*client), ERR_OK);
  EXPECT_EQ(Serve(), ERR_OK);
}

// The timed receive: a silent server times out; a raised abort flag ends the wait within one
// poll slice even when the time-out is long.
TEST_P(FramingTest, TimedReceiveEndsOnTimeoutAndOnAbort) {
  using Clock = std::chrono::steady_clock;
  auto client = NewClient();
  ASSERT_EQ(MakeSyncRequest(1, 2).SendTo(*client), ERR_OK);
  SyncResponse reply;
  auto start = Clock::now();
  EXPECT_EQ(reply.RecvFrom(*client, EL_NONE, 0, nullptr), ERR_TIMEOUT);
  EXPECT_EQ(reply.RecvFrom(*client, EL_NONE, -5, nullptr), ERR_TIMEOUT);
  EXPECT_EQ(reply.RecvFrom(*client, EL_NONE, 300, nullptr), ERR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

  std::thread raiser([] {
    // Raised while the wait is most likely under way; raised before it, the outcome is the same,
    // so the pause races with nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Abort();
  });
  start = Clock::now();
  EXPECT_EQ(reply.RecvFrom(*client, EL_NONE, 600000, nullptr), ERR_TIMEOUT);
  auto waited = Clock::now() - start;
  raiser.join();
  EXPECT_LT(waited, std::chrono::seconds(10));
  ResetAbortFlag();
}

INSTANTIATE_TEST_SUITE_P(Transports, FramingTest,
                         ::testing::Values(Transport::kInproc, Transport::kTcp),
                         [](const auto& info) {
                           return info.param == Transport::kInproc ? "Inproc" : "Tcp";
                         });

}  // namespace
}  // namespace qv
