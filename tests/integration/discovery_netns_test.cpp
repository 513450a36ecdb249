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
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/os/sha1.h"
#include "tests/support/account_names.h"
#include "tests/support/lan.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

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

// The line a node prints when discovery hands node `i` of the test network to its inner worker.
std::string Handoff(int i) { return "handoff " + test::Lan::Address(i) + " 9527 -\n"; }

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
    if (test::WaitUntil([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, 10000, 100)) {
      pid_ = -1;
      return status_;
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

  std::string Output() const { return ReadFile(out_); }
  bool OutputHas(const std::string& text) const { return Output().find(text) != std::string::npos; }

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
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  for (int i = 0; i < 3; ++i) {
    std::string data = dir.Sub("node" + std::to_string(i));
    nodes.push_back(std::make_unique<NodeProcess>(lan.Node(i), accounts[i], uuids[i], data,
                                                  data + ".out", data + ".err"));
  }

  auto handoff = Handoff;
  // Devices of one account pair as soon as both run: each answers the other's broadcast. The other
  // account's device is heard only through broadcasts, which repeat every 10 seconds after a
  // node's start; a slow start under load can push that past any fixed time, so the test waits
  // for the sightings themselves, with a generous bound so that a hang fails.
  auto heard = [&](int i, int j) {
    return ReadFile(dir.Sub("node" + std::to_string(i) + ".err"))
               .find("Found DHTPeer " + test::Lan::Address(j) + "\n") != std::string::npos;
  };
  EXPECT_TRUE(test::WaitUntil(
      [&]() {
        return nodes[0]->OutputHas(handoff(1)) && nodes[1]->OutputHas(handoff(0)) && heard(0, 2) &&
               heard(2, 0);
      },
      90000, 200));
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

// Devices pair whatever the bytes of their account's hash, which travels in binary inside every
// broadcast: a zero byte, bytes with the top bit set, a last byte that reads as a decimal digit.
// One pair of nodes per account, all on one network, so each also hears the other accounts.
TEST(DiscoveryNetnsTest, DevicesPairWhateverTheBytesOfTheAccountHash) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  std::vector<test::AccountName> accounts;
  for (const test::AccountName& a : test::AwkwardAccountNames()) {
    // The plain names pair in the test above.
    if (a.why != "plain" || a.name == "demopass1") accounts.push_back(a);
  }
  for (const test::AccountName& a : accounts) ASSERT_FALSE(a.name.empty()) << a.why;
  const int count = static_cast<int>(accounts.size()) * 2;
  test::Lan lan(count, "pair");
  ASSERT_TRUE(lan.ok()) << "could not build the test network";

  test::TempDir dir;
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  for (int i = 0; i < count; ++i) {
    std::string data = dir.Sub("node" + std::to_string(i));
    char uuid[40];
    snprintf(uuid, sizeof(uuid), "%08x-4444-4444-8444-444444444444", i + 1);
    nodes.push_back(std::make_unique<NodeProcess>(lan.Node(i), accounts[i / 2].name, uuid, data,
                                                  data + ".out", data + ".err"));
  }
  auto partner = [](int i) { return i ^ 1; };
  EXPECT_TRUE(test::WaitUntil(
      [&]() {
        for (int i = 0; i < count; ++i) {
          if (!nodes[i]->OutputHas(Handoff(partner(i)))) return false;
        }
        return true;
      },
      90000, 200));
  for (int i = 0; i < count; ++i) nodes[i]->Stop();

  for (int i = 0; i < count; ++i) {
    const test::AccountName& account = accounts[i / 2];
    std::string out = nodes[i]->Output();
    SCOPED_TRACE("node " + std::to_string(i) + " of " + account.name + " (" + account.why +
                 ") output:\n" + out + "\nlog:\n" +
                 ReadFile(dir.Sub("node" + std::to_string(i) + ".err")));
    EXPECT_NE(out.find(Handoff(partner(i))), std::string::npos);
    EXPECT_NE(out.find("peer " + HexSha1(account.name) + " " + test::Lan::Address(partner(i)) +
                       " 9527 1"),
              std::string::npos);
    // Only the partner is handed on.
    size_t handoffs = 0;
    for (size_t at = out.find("handoff "); at != std::string::npos;
         at = out.find("handoff ", at + 1)) {
      ++handoffs;
    }
    EXPECT_EQ(handoffs, 1u);
  }
}

}  // namespace
}  // namespace qv
