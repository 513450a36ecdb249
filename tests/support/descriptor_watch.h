// The descriptors a process holds open, sampled on a thread of its own, for stories that flood a
// device with connections.
#ifndef QV_TESTS_SUPPORT_DESCRIPTOR_WATCH_H_
#define QV_TESTS_SUPPORT_DESCRIPTOR_WATCH_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace qv::test {

// The descriptors a process holds open, sampled on a thread of its own every period_ms until
// Stop, which returns the most seen.
class DescriptorWatch {
 public:
  DescriptorWatch(int pid, int period_ms) : dir_("/proc/" + std::to_string(pid) + "/fd") {
    thread_ = std::thread([this, period_ms] {
      while (!stop_) {
        most_ = std::max(most_.load(), Now());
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

 private:
  const std::string dir_;
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_DESCRIPTOR_WATCH_H_
