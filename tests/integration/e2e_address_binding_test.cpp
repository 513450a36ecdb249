// End-to-end stories about which address is recorded for a device: a stranger host that passes
// this device's questions on to the real device, and its answers back, must gain nothing. A and
// B are of one account, C of another; the stranger runs in a namespace where no device runs.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel.pb.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/route_request.h"

namespace qv::test {
namespace {

bool Served(const Reply& r) { return r.got && r.head.code() == MC_FIND_RESPONSE; }

// A host that passes on, unchanged, every request that reaches its route port to the route port
// of target, and the target's answer back: a ROUTER socket in namespace ns bound at listen, and a
// REQ socket to the target for each request.
class Forwarder {
 public:
  Forwarder(const std::string& ns, const std::string& listen, const std::string& target)
      : listen_(listen), target_(target) {
    thread_ = std::thread([this, ns] { Run(ns); });
  }
  ~Forwarder() {
    stop_ = true;
    thread_.join();
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  bool ok() const { return ok_.load(); }
  // Answers of the target that were passed back.
  int answers_passed_back() const { return passed_back_.load(); }

 private:
  static std::vector<std::string> RecvAll(void* s) {
    std::vector<std::string> frames;
    int more = 1;
    while (more) {
      zmq_msg_t m;
      zmq_msg_init(&m);
      if (zmq_msg_recv(&m, s, 0) < 0) {
        zmq_msg_close(&m);
        break;
      }
      frames.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
      more = zmq_msg_more(&m);
      zmq_msg_close(&m);
    }
    return frames;
  }
  static void SendAll(void* s, const std::vector<std::string>& frames, size_t from) {
    for (size_t i = from; i < frames.size(); ++i) {
      zmq_send(s, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
    }
  }

  void Run(const std::string& ns) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    void* ctx = zmq_ctx_new();
    void* front = zmq_socket(ctx, ZMQ_ROUTER);
    int linger = 0;
    zmq_setsockopt(front, ZMQ_LINGER, &linger, sizeof(linger));
    const std::string bind = "tcp://" + listen_ + ":" + std::to_string(kRoutePort);
    if (zmq_bind(front, bind.c_str()) == 0) {
      ok_ = true;
      while (!stop_) {
        zmq_pollitem_t item = {front, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 200) != 1) continue;
        // identity, empty delimiter, then the request's frames
        std::vector<std::string> request = RecvAll(front);
        if (request.size() < 3) continue;
        void* back = zmq_socket(ctx, ZMQ_REQ);
        zmq_setsockopt(back, ZMQ_LINGER, &linger, sizeof(linger));
        const std::string to =
            "tcp://" + listen_ + ":0;" + target_ + ":" + std::to_string(kRoutePort);
        if (zmq_connect(back, to.c_str()) == 0) {
          SendAll(back, request, 2);
          zmq_pollitem_t answer = {back, 0, ZMQ_POLLIN, 0};
          if (zmq_poll(&answer, 1, 10000) == 1) {
            std::vector<std::string> reply = RecvAll(back);
            std::vector<std::string> out = {request[0], request[1]};
            out.insert(out.end(), reply.begin(), reply.end());
            SendAll(front, out, 0);
            ++passed_back_;
          }
        }
        zmq_close(back);
      }
    }
    zmq_close(front);
    zmq_ctx_term(ctx);
  }

  const std::string listen_;
  const std::string target_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{false};
  std::atomic<int> passed_back_{0};
  std::thread thread_;
};

class E2eAddressBinding : public E2eTest {
 protected:
  struct SharedDocs {
    std::string sync_uuid;
    std::string a_tree;
    std::string other_tree;
  };

  // A sync "docs" made on A with a kept tree, taken by `other` with a kept tree of its own, both
  // folders settled equal and the other's tree listed on A. For a device of another account
  // (C), A shares the sync with it read-write after device discovery found it.
  void ShareDocs(Device& a, Device& other, bool same_account, SharedDocs* docs) {
    if (same_account) {
      ASSERT_EQ(WaitOnline(a, other.name, true, kPairMs), 0) << other.name << " never online";
    }
    JsonValue sync = a->Call("CreateSync docs");
    ASSERT_EQ(sync["rc"].Int(), 0);
    const int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
    ASSERT_NE(AddKeptTree(a, a_sync), 0);
    docs->sync_uuid = SyncUuid(a, a_sync);
    if (!same_account) {
      ASSERT_NO_FATAL_FAILURE(ShareByDiscovery(a, a_sync, other.name, 3));
    }
    const int other_sync = WaitSyncByUuid(other, docs->sync_uuid, kPairMs);
    ASSERT_NE(other_sync, 0) << "the sync never reached " << other.name;
    ASSERT_NE(AddKeptTree(other, other_sync), 0);
    docs->a_tree = LocalTreeUuid(a, a_sync);
    docs->other_tree = LocalTreeUuid(other, other_sync);
    ASSERT_TRUE(WaitTreesEqual(a.root, other.root)) << Transcripts();
    ASSERT_TRUE(WaitUntil([&] { return ListsTree(a, a_sync, docs->other_tree); }, kPairMs));
  }

  // The stranger at node `node` (where no device runs) forwards to the device at node `target`,
  // then names that device's tree to A. A refuses and asks the stranger who it is; the question
  // goes on to the device and its answer comes back. Nothing may be recorded for the stranger:
  // its Find stays refused.
  void ExpectForwardingGainsNothing(int node, int target, const SharedDocs& docs) {
    const std::string x = Lan::Address(node);
    const std::string a_host = Lan::Address(0);
    Forwarder forwarder(lan_->Node(node), x, Lan::Address(target));
    ASSERT_TRUE(WaitUntil([&] { return forwarder.ok(); }, 10000)) << "the forwarder never bound";
    InNamespace(lan_->Node(node), [&] {
      EXPECT_TRUE(PermissionRefused(
          Ask(x, a_host, MC_FIND_REQUEST, FindBody(docs.sync_uuid, docs.a_tree, docs.other_tree))));
    });
    ASSERT_TRUE(WaitUntil([&] { return forwarder.answers_passed_back() > 0; }, kPairMs))
        << "A never asked the stranger, or the device never answered through it";
    bool served = false;
    InNamespace(lan_->Node(node), [&] {
      served = WaitUntil(
          [&] {
            return Served(Ask(x, a_host, MC_FIND_REQUEST,
                              FindBody(docs.sync_uuid, docs.a_tree, docs.other_tree)));
          },
          kQuietMs, 1000);
    });
    EXPECT_FALSE(served) << "the forwarder was recorded for the device it forwarded to";
  }
};

// A's sealed question, passed on by the stranger to B and B's answer back: the stranger is not
// recorded for B. B itself still syncs with A.
TEST_F(E2eAddressBinding, ForwardedSealedAnswerRecordsNothing) {
  Device& a = FirstRun(0, kAccountAB);
  Device& b = FirstRun(1, kAccountAB);
  SharedDocs docs;
  ASSERT_NO_FATAL_FAILURE(ShareDocs(a, b, /*same_account=*/true, &docs));
  ASSERT_NO_FATAL_FAILURE(ExpectForwardingGainsNothing(2, 1, docs));
  InNamespace(lan_->Node(1), [&] {
    EXPECT_TRUE(Served(Ask(Lan::Address(1), Lan::Address(0), MC_FIND_REQUEST,
                           FindBody(docs.sync_uuid, docs.a_tree, docs.other_tree))));
  });
  WriteFile(b.root + "/after.txt", "after the forwarder");
  EXPECT_TRUE(WaitTreesEqual(a.root, b.root));
}

// C, of another account, holds a read-write share. While C answers at its recorded address, the
// stranger's claim to be C (C's own answer, forwarded) records nothing. When C moves and its old
// address goes silent, its claim from the new address is recorded after one refusal.
TEST_F(E2eAddressBinding, AnotherAccountsDeviceIsNotTakenWhileItAnswers) {
  Device& a = FirstRun(0, kAccountAB);
  Device& c = FirstRun(2, kAccountC);
  SharedDocs docs;
  ASSERT_NO_FATAL_FAILURE(ShareDocs(a, c, /*same_account=*/false, &docs));
  ASSERT_NO_FATAL_FAILURE(ExpectForwardingGainsNothing(1, 2, docs));

  // The honest move: C's old address is gone, it asks from a new one. (The new address stays
  // when the first one of its subnet is deleted only with promote_secondaries.)
  const std::string moved = "10.78.0.13";
  ASSERT_EQ(lan_->Exec(2, "sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1"), 0);
  ASSERT_EQ(lan_->Exec(2, "ip addr add " + moved + "/24 dev eth0"), 0);
  ASSERT_EQ(lan_->Exec(2, "ip addr del " + Lan::Address(2) + "/24 dev eth0"), 0);
  const std::string body = FindBody(docs.sync_uuid, docs.a_tree, docs.other_tree);
  InNamespace(lan_->Node(2), [&] {
    EXPECT_TRUE(WaitUntil(
        [&] { return Served(Ask(moved, Lan::Address(0), MC_FIND_REQUEST, body)); }, kPairMs, 1000))
        << "C's new address was never recorded on A";
  });
}

}  // namespace
}  // namespace qv::test
