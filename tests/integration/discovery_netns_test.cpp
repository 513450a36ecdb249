// Devices find each other on a real network: three discovery nodes, each in a network namespace
// of its own, joined by a bridge. Two share an account and must hand each other to their inner
// worker after the multicast query; the third belongs to another account and must hear them
// without handing anyone on. Discovery never runs in the machine's own namespace here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/sha1.h"
#include "tests/support/lan.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string HexSha1(const std::string& text) {
  std::string hex;
  Sha1Hex(text, &hex);
  return hex;
}

// One discover_node process inside a namespace; killed and reaped by the destructor.
class NodeProcess {
 public:
  NodeProcess(const std::string& ns, const std::string& account, const std::string& uuid,
              const std::string& data, const std::string& out, const std::string& err)
      : out_(out) {
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      execlp("ip", "ip", "netns", "exec", ns.c_str(), QV_DISCOVER_NODE, "--account",
             account.c_str(), "--uuid", uuid.c_str(), "--data", data.c_str(), "--port", "8848",
             "--route-port", "9527", "--seconds", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~NodeProcess() { Stop(); }

  // Asks the node to stop and waits for it (bounded: it is killed after ten seconds).
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

  std::string Output() const { return ReadFile(out_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_;
};

TEST(DiscoveryNetnsTest, DevicesOfOneAccountFindEachOtherAndOthersAreNotHandedOn) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  test::Lan lan(3, "disc");
  ASSERT_TRUE(lan.ok()) << "could not build the test network";

  test::TempDir dir;
  const char* accounts[] = {"alice", "alice", "bob"};
  const char* uuids[] = {"0a0a0a0a-1111-4111-8111-111111111111",
                         "0b0b0b0b-2222-4222-8222-222222222222",
                         "0c0c0c0c-3333-4333-8333-333333333333"};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  for (int i = 0; i < 3; ++i) {
    std::string data = dir.Sub("node" + std::to_string(i));
    nodes.push_back(std::make_unique<NodeProcess>(lan.Node(i), accounts[i], uuids[i], data,
                                                  data + ".out", data + ".err"));
  }

  auto handoff = [](int i) { return "handoff " + test::Lan::Address(i) + " 9527 -\n"; };
  // Broadcasts repeat every 10 seconds; a generous bound so that a hang fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (nodes[0]->Output().find(handoff(1)) != std::string::npos &&
        nodes[1]->Output().find(handoff(0)) != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Every node multicasts again 10 seconds after its start: by then each has heard the others,
  // whatever order they started in.
  std::this_thread::sleep_until(started + std::chrono::seconds(12));
  for (int i = 0; i < 3; ++i) {
    int status = nodes[i]->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "node " << i << " status " << status << ", log:\n"
        << ReadFile(dir.Sub("node" + std::to_string(i) + ".err"));
  }

  std::string out[3];
  for (int i = 0; i < 3; ++i) {
    out[i] = nodes[i]->Output();
    SCOPED_TRACE("node " + std::to_string(i) + " output:\n" + out[i] + "\nlog:\n" +
                 ReadFile(dir.Sub("node" + std::to_string(i) + ".err")));
    EXPECT_EQ(out[i].rfind("ready\n", 0), 0u);
  }
  const std::string alice = HexSha1("alice");
  const std::string stranger = "535452414e474552";
  EXPECT_NE(out[0].find(handoff(1)), std::string::npos) << out[0];
  EXPECT_NE(out[1].find(handoff(0)), std::string::npos) << out[1];
  for (int i = 0; i < 3; ++i) {
    // Nobody hands on the other account's device; that device hands on nobody.
    EXPECT_EQ(out[i].find(handoff(2)), std::string::npos) << out[i];
  }
  EXPECT_EQ(out[2].find("handoff"), std::string::npos) << out[2];

  // The peers were heard and recorded: same-account peers under the account's hash, the other
  // account's under the stranger key.
  EXPECT_NE(out[0].find("peer " + alice + " " + test::Lan::Address(1) + " 9527 1"),
            std::string::npos);
  EXPECT_NE(out[0].find("peer " + stranger + " " + test::Lan::Address(2) + " 9527 1"),
            std::string::npos);
  EXPECT_NE(out[2].find("peer " + stranger + " " + test::Lan::Address(0) + " 9527 1"),
            std::string::npos);
}

}  // namespace
}  // namespace qv
