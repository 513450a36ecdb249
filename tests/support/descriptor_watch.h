// The descriptors a process holds open, sampled on a thread of its own, for stories that flood a
// device with connections.
#ifndef QV_TESTS_SUPPORT_DESCRIPTOR_WATCH_H_
#define QV_TESTS_SUPPORT_DESCRIPTOR_WATCH_H_

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace qv::test {

// What the descriptors of process pid are, counted by kind: TCP sockets by local port (a port
// below 32768 is one the process listens on; above, the remote port of a connection it made),
// other sockets, eventfds, epoll instances, pipes and files. For a failure message that must say
// which part of the process took them.
inline std::string DescribeDescriptors(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // socket inode: "tcp :<local port>" or "tcp out:<remote port>", from the process's namespace.
  std::map<std::string, std::string> tcp;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      const int local_port = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      const int remote_port = std::stoi(remote.substr(remote.rfind(':') + 1), nullptr, 16);
      tcp[inode] = local_port < 32768 ? "tcp :" + std::to_string(local_port)
                                      : "tcp out:" + std::to_string(remote_port);
    }
  }
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    char target[512];
    const ssize_t n = readlink(it->path().c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<size_t>(n));
    std::string kind = "file";
    if (link.rfind("socket:[", 0) == 0) {
      auto found = tcp.find(link.substr(8, link.size() - 9));
      kind = found != tcp.end() ? found->second : "socket other";
    } else if (link.rfind("anon_inode:", 0) == 0) {
      kind = link.substr(11);
    } else if (link.rfind("pipe:", 0) == 0) {
      kind = "pipe";
    }
    kinds[kind]++;
  }
  std::string out;
  for (const auto& [kind, count] : kinds) {
    out += (out.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  }
  return out;
}

// The descriptors a process holds open, sampled on a thread of its own every period_ms until
// Stop, which returns the most seen. With describe, the kinds of the descriptors are read at each
// new high (DescribeDescriptors) and kept for the failure message.
class DescriptorWatch {
 public:
  DescriptorWatch(int pid, int period_ms, bool describe = false)
      : pid_(pid), dir_("/proc/" + std::to_string(pid) + "/fd") {
    thread_ = std::thread([this, period_ms, describe] {
      while (!stop_) {
        const int now = Now();
        if (now > most_) {
          most_ = now;
          if (describe) {
            std::string kinds = DescribeDescriptors(pid_);
            std::lock_guard<std::mutex> lock(mutex_);
            at_most_ = std::move(kinds);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
      }
    });
  }
  ~DescriptorWatch() { (void)Stop(); }
  DescriptorWatch(const DescriptorWatch&) = delete;
  DescriptorWatch& operator=(const DescriptorWatch&) = delete;

  int Now() const {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end;
         it.increment(ec)) {
      n++;
    }
    return n;
  }
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }
  // The kinds of descriptors read at the highest sample (with describe only).
  std::string AtMost() {
    std::lock_guard<std::mutex> lock(mutex_);
    return at_most_;
  }

 private:
  const int pid_;
  const std::string dir_;
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0};
  std::mutex mutex_;
  std::string at_most_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_DESCRIPTOR_WATCH_H_
