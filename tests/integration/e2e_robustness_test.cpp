// End-to-end stories with a hostile device: from C's namespace, raw ZeroMQ requests and raw
// transfer connections that no honest device sends, aimed at A and B of the other account.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <filesystem>
#include <string>

#include "core/transfer/tar.h"
#include "core/transfer/transfer_head.h"
#include "kernel.pb.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/route_request.h"

namespace qv::test {
namespace {

constexpr const char* kStrangerTree = "0c0c0c0c-3333-4333-8333-333333333333";
// How long a request waits for its answer unless it says otherwise.
constexpr int kAnswerMs = 8000;

bool Refused(const Reply& r) { return r.got && r.head.code() == MC_ERROR; }

// A tar entry as a transfer stream carries it: a header block, then the bytes, no padding.
std::string TarEntry(const std::string& path, const std::string& content) {
  TAR t;
  th_set_path(&t, path);
  th_set_mode(&t, S_IFREG | 0644);
  th_set_size(&t, static_cast<int64_t>(content.size()));
  th_finish(&t);
  std::string block(reinterpret_cast<const char*>(&t.header), sizeof(t.header));
  return block + content;
}

// One PUT on a new TCP connection; the status line, if any came.
std::string Put(const std::string& host, int port, const std::string& remote_tree,
                const std::string& path, const std::string& content) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  std::string status;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::string request = FormatTransferHead("PUT", remote_tree, kStrangerTree,
                                             static_cast<int64_t>(content.size()), 1) +
                          TarEntry(path, content);
    ssize_t unused = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    (void)unused;
    shutdown(fd, SHUT_WR);
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) status.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return status;
}

class E2eHostile : public E2eTest {};

TEST_F(E2eHostile, OtherAccountRequestsAreRefused) {
  Device& a = FirstRun(0, kAccountAB);
  FirstRun(2, kAccountC);
  JsonValue sync = a->Call("CreateSync docs");
  ASSERT_EQ(sync["rc"].Int(), 0);
  int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  ASSERT_NE(AddTree(a, a_sync), 0);
  std::string sync_uuid = SyncUuid(a, a_sync);
  std::string tree_uuid = LocalTreeUuid(a, a_sync);
  const std::string a_route = RouteEndpoint("", Lan::Address(0));

  InNamespace(lan_->Node(2), [&] {
    void* ctx = zmq_ctx_new();
    // Find on A's tree from a device of another account with no share.
    Reply r = AskFrames(
        ctx, a_route, {RequestHead(MC_FIND_REQUEST), FindBody(sync_uuid, tree_uuid, kStrangerTree)},
        kAnswerMs);
    EXPECT_TRUE(r.got) << "A did not answer the Find";
    EXPECT_TRUE(Refused(r)) << "code " << r.head.code();
    // Full device information (no sync uuid) at level 0: only the account's devices, encrypted.
    MsgDeviceInfoRequest info;
    info.set_device_uuid(kStrangerTree);
    r = AskFrames(ctx, a_route, {RequestHead(MC_DEVICE_INFO_REQUEST), info.SerializeAsString()},
                  kAnswerMs);
    EXPECT_FALSE(r.got && r.head.code() == MC_DEVICE_INFO_REQUEST + 1)
        << "A described itself to a stranger";
    zmq_ctx_term(ctx);
  });
}

TEST_F(E2eHostile, Robustness) {
  Device& a = FirstRun(0, kAccountAB);
  Device& b = FirstRun(1, kAccountAB);
  FirstRun(2, kAccountC);
  WriteFile(a.root + "/keep.txt", "kept");
  int seen = WaitOnline(a, "B", true, kPairMs);
  ASSERT_EQ(seen, 0) << "B never online on A";
  JsonValue sync = a->Call("CreateSync docs");
  ASSERT_EQ(sync["rc"].Int(), 0);
  int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  ASSERT_NE(AddTree(a, a_sync), 0);
  std::string tree_uuid = LocalTreeUuid(a, a_sync);
  std::string a_uuid = a->Call("GetDeviceUuid")["value"].Str();
  auto before = Snapshot(a.root);
  auto outside_before = Snapshot(dir_->path());
  const std::string a_route = RouteEndpoint("", Lan::Address(0));
  const std::string b_route = RouteEndpoint("", Lan::Address(1));

  InNamespace(lan_->Node(2), [&] {
    void* ctx = zmq_ctx_new();
    // An unknown code, a frame past the size cap, and extra frames: refused or dropped.
    // A head whose code no message has (26), written field by field since the generated setter
    // accepts only known codes.
    Reply r =
        AskFrames(ctx, a_route, {std::string("\x08\x01\x10\x1a\x18\x00\x22\x00", 8)}, kAnswerMs);
    EXPECT_FALSE(r.got && r.head.code() != MC_ERROR);
    MsgFindRequest find;
    find.set_sync_uuid(kStrangerTree);
    find.set_local_tree_uuid(kStrangerTree);
    find.set_remote_tree_uuid(tree_uuid);
    find.set_since(0);
    find.set_limit(1);
    r = AskFrames(ctx, a_route, {RequestHead(MC_FIND_REQUEST), std::string(65 << 20, 'x')}, 5000);
    EXPECT_FALSE(r.got && r.head.code() != MC_ERROR);
    r = AskFrames(ctx, a_route,
                  {RequestHead(MC_FIND_REQUEST), find.SerializeAsString(), "extra", "more"},
                  kAnswerMs);
    EXPECT_FALSE(r.got && r.head.code() != MC_ERROR);
    // Announcements naming A, sent to B from an address not recorded for A.
    MsgAnnounceExitRequest exit_request;
    exit_request.set_device_uuid(a_uuid);
    AskFrames(ctx, b_route,
              {RequestHead(MC_ANNOUNCE_EXIT_REQUEST), exit_request.SerializeAsString()}, 3000);
    MsgAnnounceTokenChangedRequest token;
    token.set_device_uuid(a_uuid);
    token.set_new_token(std::string(40, 'f'));
    AskFrames(ctx, b_route,
              {RequestHead(MC_ANNOUNCE_TOKEN_CHANGED_REQUEST), token.SerializeAsString()}, 3000);
    zmq_ctx_term(ctx);
    // PUTs into A's tree: a path that climbs out, one into the temporary folder, and a plain
    // one from a device without any right on the tree.
    const std::string host = Lan::Address(0);
    Put(host, 9525, tree_uuid, "../escape.txt", "escaped");
    Put(host, 9525, tree_uuid, "/../../escape2.txt", "escaped");
    Put(host, 9525, tree_uuid, "/.qvtm/planted.txt", "planted");
    Put(host, 9525, tree_uuid, "/from-stranger.txt", "no right");
  });

  // Nothing was written or changed, and both nodes serve on: B still has A online, and A
  // answers its API.
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(Snapshot(a.root), before);
  EXPECT_FALSE(std::filesystem::exists(a.root + "/.qvtm/planted.txt"));
  auto outside = Snapshot(dir_->path());
  for (const auto& [path, sha] : outside) {
    EXPECT_TRUE(path.find("escape") == std::string::npos) << path;
  }
  EXPECT_FALSE(std::filesystem::exists("/escape.txt"));
  EXPECT_EQ(WaitOnline(b, "A", true, 1000), 0) << "B dropped A on a stranger's word";
  // A window watched for what must not happen: not a wait, so it races with nothing.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(SeesOnline(b, "A"));
  EXPECT_EQ(a->Call("GetVersion")["value"].Int(), 12);
  EXPECT_EQ(SyncUuid(a, a_sync), sync["info"]["sync_uuid"].Str());
  (void)outside_before;
}

}  // namespace
}  // namespace qv::test
