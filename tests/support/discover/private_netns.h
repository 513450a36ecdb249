// For tests: a network namespace of the test's own, so that discovery (a bound UDP port, the
// multicast group) never runs in the machine's namespace. Code runs in it on one thread of its
// own; threads and sockets made there stay in the namespace, which vanishes with the last of them.
#ifndef QV_TESTS_SUPPORT_DISCOVER_PRIVATE_NETNS_H_
#define QV_TESTS_SUPPORT_DISCOVER_PRIVATE_NETNS_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class PrivateNetns {
 public:
  // Makes the namespace with loopback up and a veth pair "qv0"/"qv1" whose "qv0" end holds the
  // given addresses ("10.77.0.1/24") and routes the multicast range.
  explicit PrivateNetns(const std::vector<std::string>& addresses);
  ~PrivateNetns();
  PrivateNetns(const PrivateNetns&) = delete;
  PrivateNetns& operator=(const PrivateNetns&) = delete;

  // False when the namespace could not be made (no privilege): the test should skip.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Runs fn on the namespace's thread and waits until it returns.
  void Run(const std::function<void()>& fn);

 private:
  void Loop(const std::vector<std::string>& addresses);

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool stop_ = false;                        // guarded by mutex_
  bool ready_ = false;                       // guarded by mutex_
  bool ok_ = false;
  std::string error_;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_DISCOVER_PRIVATE_NETNS_H_
