/*
 * Puts the test process and a second node on two ends of a test LAN, so that UI stories can sync
 * with a real peer. RunStories enters the first network namespace before the application exists,
 * and a StoryPeer starts the node program in the second. Commands go down a pipe to the node's
 * stdin, and answers are read back from the file its stdout goes to. The namespace name and the
 * LAN are process-wide, so EnterStoryNetwork has to succeed before a peer is made or its link
 * changed.
 */
#include "tests/integration/ui/story_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "app/platform/testing/ui_test_harness.h"
#include "core/service/kernel_settings.h"
#include "tests/support/lan.h"

namespace qv::story {

namespace {

std::unique_ptr<test::Lan> g_lan;  // lives until the process ends
std::string g_peer_namespace;
bool g_own_mounts = false;  // written before any thread starts

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// setns and unshare act on the calling thread, and threads made later inherit the result, so
// entering a namespace is sound only while this is true. Without a "Threads:" line the answer is
// false.
bool SingleThreaded() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8)) == 1;
  }
  return false;
}

}  // namespace

bool HavePeerProgram() {
#ifdef QV_NODE
  return true;
#else
  return false;
#endif
}

// Node 0 of the LAN becomes this process and node 1 is left for the peer. A failure to get own
// mounts does not make this false: it shows only in HaveOwnMounts.
bool EnterStoryNetwork(const char* tag) {
  if (!SingleThreaded()) return false;
  g_lan = std::make_unique<test::Lan>(2, tag);
  if (!g_lan->ok()) return false;
  const std::string path = "/var/run/netns/" + g_lan->Node(0);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  if (!entered) return false;
  g_peer_namespace = g_lan->Node(1);
  // Mounts of its own, as a device's node has under "ip netns exec": a disk a story mounts inside
  // this device's folders is met by the core's threads, made after this, and by nothing outside
  // the process. Slave, so the network namespaces' own mounts still reach it.
  g_own_mounts =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0;
  return true;
}

bool HaveOwnMounts() { return g_own_mounts; }

// The same periods as the StoryPeer constructor passes to its node.
void UseStoryTimers() {
  KernelSettings settings = GetKernelSettings();
  settings.device_info_period_ms = 2000;
  settings.device_info_gate_s = 0;
  settings.refresh_period_ms = 1000;
  SetKernelSettings(settings);
}

int RunStories(int argc, char** argv, const char* tag, bool* in_lan) {
  // Looked for before InitGoogleTest, which takes the flags it knows out of argv. A listing needs
  // neither network nor application, and leaves *in_lan as it was.
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  }
  testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();
  *in_lan = HavePeerProgram() && EnterStoryNetwork(tag);
  auto app = platform::testing::UiTestHarness::CreateApplication(argc, argv);
  const int rc = RUN_ALL_TESTS();
  platform::testing::UiTestHarness::EndApplication(std::move(app));
  return rc;
}

const std::string& PeerNamespace() { return g_peer_namespace; }

// Shapes what leaves the peer's eth0, not what reaches it. As the qdisc is replaced, a later call
// sets a new rate.
bool LimitPeerRate(const std::string& rate) {
  if (g_lan == nullptr) return false;
  return g_lan->Exec(1, "tc qdisc replace dev eth0 root tbf rate " + rate +
                            " burst 256kbit latency 400ms") == 0;
}

bool SetPeerLinkUp(bool up) {
  if (g_lan == nullptr) return false;
  return g_lan->Exec(1, std::string("ip link set eth0 ") + (up ? "up" : "down")) == 0;
}

StoryPeer::StoryPeer(const QString& dir)
    : out_((dir + QStringLiteral("/out.jsonl")).toStdString()),
      log_((dir + QStringLiteral("/node.log")).toStdString()) {
#ifdef QV_NODE
  int in[2];
  if (pipe(in) != 0) return;
  const std::string data = (dir + QStringLiteral("/data")).toStdString();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(o, 2);
    // A write end left open in the child would keep its stdin from ever reaching end of file,
    // which is how the destructor asks the node to stop.
    close(in[1]);
    execlp("ip", "ip", "netns", "exec", g_peer_namespace.c_str(), QV_NODE, "--data", data.c_str(),
           "--log", log_.c_str(), "--refresh-period-ms", "1000", "--device-info-period-ms", "2000",
           "--device-info-gate-s", "0", static_cast<char*>(nullptr));
    // Reached only if execlp failed; _exit skips the exit handlers copied from the parent.
    _exit(127);
  }
  close(in[0]);
  stdin_ = in[1];
#endif
}

StoryPeer::~StoryPeer() {
  if (stdin_ >= 0) close(stdin_);  // the node stops its core and ends
  if (pid_ <= 0) return;
  int status = 0;
  // Up to 200 waits of 100 ms, about 20 s, before the node is killed.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    QThread::msleep(100);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

int StoryPeer::Count(const std::string& op) const {
  std::istringstream lines(ReadFile(out_));
  int seen = 0;
  for (std::string l; std::getline(lines, l);) seen += l.find(op) != std::string::npos;
  return seen;
}

// Answers are paired with calls by operation and order: with two "QueryTreeStatus" lines already
// in the output, the third is this call's answer. Calls of one operation must therefore not
// overlap. A failed write or the timeout gives "".
std::string StoryPeer::Call(const std::string& line, int timeout_ms) {
  const std::string op = "\"op\":\"" + line.substr(0, line.find(' ')) + "\"";
  const int before = Count(op);
  const std::string text = line + "\n";
  if (stdin_ < 0 || write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return "";
  }
  QDeadlineTimer deadline(timeout_ms);
  while (!deadline.hasExpired()) {
    std::istringstream lines(ReadFile(out_));
    std::string answer;
    int seen = 0;
    for (std::string l; std::getline(lines, l);) {
      if (l.find(op) != std::string::npos && ++seen == before + 1) answer = l;
    }
    if (!answer.empty()) return answer;
    QThread::msleep(50);
  }
  return "";
}

// The quotes around the name keep "rc" from matching inside "src". Only whole numbers are read:
// "rc":-5 gives -5, while a missing or quoted value gives -999.
int StoryPeer::Field(const std::string& answer, const std::string& name) {
  const QRegularExpression re(QStringLiteral("\"%1\":(-?\\d+)").arg(QString::fromStdString(name)));
  const QRegularExpressionMatch m = re.match(QString::fromStdString(answer));
  return m.hasMatch() ? m.captured(1).toInt() : -999;
}

}  // namespace qv::story
