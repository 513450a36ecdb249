/*
 * Builds the test network by running ip commands through Shell and stops at the first one that
 * fails. Each namespace goes into names_ for the destructor and into a fixed global table for the
 * exit and signal paths as soon as it exists, so a half-built network is removed too. Before
 * building, the constructor clears namespaces left by processes that are gone, which it recognises
 * by the pid in their names.
 */
#include "tests/support/lan.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <mutex>

namespace qv::test {

namespace {

constexpr const char* kNetnsDir = "/run/netns/";
constexpr const char* kPrefix = "qv";

// The namespaces that live Lans made, as fixed buffers so that the fatal-signal handler can
// remove them with async-signal-safe calls only (umount2 and unlink are what "ip netns del"
// does).
constexpr int kMaxNames = 64;
char g_names[kMaxNames][96];
volatile sig_atomic_t g_used[kMaxNames];
std::mutex g_names_mutex;  // guards adding and removing entries outside the handler

void RemoveNamespaceRaw(const char* path) {
  umount2(path, MNT_DETACH);
  unlink(path);
}

// Takes no lock, since the thread a signal interrupted may be holding g_names_mutex and would
// never release it.
void RemoveAllRecorded() {
  for (int i = 0; i < kMaxNames; ++i) {
    if (g_used[i]) {
      RemoveNamespaceRaw(g_names[i]);
      g_used[i] = 0;
    }
  }
}

void OnFatalSignal(int sig) {
  RemoveAllRecorded();
  // With the default action back in place, the raised signal ends the process, so its parent still
  // sees the original cause of death.
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallCleanupOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    atexit(RemoveAllRecorded);
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction sa;
      memset(&sa, 0, sizeof(sa));
      sa.sa_handler = OnFatalSignal;
      sigaction(sig, &sa, nullptr);
    }
  });
}

void Record(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_names_mutex);
  for (int i = 0; i < kMaxNames; ++i) {
    if (!g_used[i]) {
      // The path is written before the flag is set, so a handler running in between does not use a
      // half-written entry. With all 64 entries taken the name is not recorded, and removal is
      // left to the destructor or a later RemoveStale.
      snprintf(g_names[i], sizeof(g_names[i]), "%s%s", kNetnsDir, name.c_str());
      g_used[i] = 1;
      return;
    }
  }
}

void Forget(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_names_mutex);
  std::string path = kNetnsDir + name;
  for (int i = 0; i < kMaxNames; ++i) {
    if (g_used[i] && path == g_names[i]) g_used[i] = 0;
  }
}

// Namespaces named by a Lan of a process that no longer runs: "qv<tag><pid>_<suffix>".
void RemoveStale() {
  DIR* dir = opendir(kNetnsDir);
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    size_t underscore = name.find('_');
    if (underscore == std::string::npos) continue;
    // Walks back from the underscore over the digits: in "qvlan1234_n0" it goes from index 9 to 5
    // and yields pid 1234. A tag ending in a digit would run into the pid, hence the rule against
    // digits in tags.
    size_t digits = underscore;
    while (digits > 0 && isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    if (digits == underscore) continue;
    pid_t pid = static_cast<pid_t>(atol(name.substr(digits, underscore - digits).c_str()));
    // Signal 0 only tests for existence. ESRCH alone counts as gone; EPERM means the process runs
    // under another user, so its namespace is kept.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : stale) Shell("ip netns del " + name);
}

}  // namespace

int Shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

Lan::Lan(int nodes, const std::string& tag) {
  InstallCleanupOnce();
  RemoveStale();
  prefix_ = kPrefix + tag + std::to_string(getpid());
  auto add = [this](const std::string& name) {
    if (Shell("ip netns add " + name) != 0) return false;
    Record(name);
    names_.push_back(name);
    return true;
  };
  ok_ = add(Switch()) && Shell("ip -n " + Switch() + " link add br0 type bridge") == 0 &&
        Shell("ip -n " + Switch() + " link set br0 type bridge mcast_snooping 0") == 0 &&
        Shell("ip -n " + Switch() + " link set br0 up") == 0;
  for (int i = 0; ok_ && i < nodes; ++i) {
    std::string ns = Node(i);
    std::string port = "v" + std::to_string(i);
    // The order matters: the multicast route can only be added once eth0 is up.
    ok_ = add(ns) &&
          Shell("ip -n " + ns + " link add eth0 type veth peer name " + port + " netns " +
                Switch()) == 0 &&
          Shell("ip -n " + Switch() + " link set " + port + " master br0 up") == 0 &&
          Shell("ip -n " + ns + " addr add " + Address(i) + "/24 dev eth0") == 0 &&
          Shell("ip -n " + ns + " link set eth0 up") == 0 &&
          Shell("ip -n " + ns + " link set lo up") == 0 &&
          Shell("ip -n " + ns + " route add 224.0.0.0/4 dev eth0") == 0;
    // Counts only nodes whose whole chain succeeded, so size() can be smaller than the number of
    // namespaces in names_.
    if (ok_) created_ = i + 1;
  }
}

Lan::~Lan() {
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
    Shell("ip netns del " + *it);
    // Forgotten only after the deletion, so a signal arriving in between still finds the entry.
    Forget(*it);
  }
}

std::string Lan::Switch() const { return prefix_ + "_sw"; }

std::string Lan::Node(int i) const { return prefix_ + "_n" + std::to_string(i); }

bool Lan::SetLink(int i, bool up) const {
  return Shell("ip -n " + Switch() + " link set v" + std::to_string(i) + (up ? " up" : " down")) ==
         0;
}

int Lan::Exec(int i, const std::string& command) const {
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: a'b becomes 'a'\''b'.
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return Shell("ip netns exec " + Node(i) + " sh -c " + quoted);
}

}  // namespace qv::test
