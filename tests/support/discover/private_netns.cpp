/*
 * Runs tasks on one thread that has moved into its own network namespace. The constructor waits
 * until Loop has tried the setup and published the outcome; Run then queues a task and waits for
 * it, and the destructor stops and joins the thread. One mutex and one condition variable carry
 * these signals.
 */
#include "tests/support/discover/private_netns.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

namespace qv::test {

PrivateNetns::PrivateNetns(const std::vector<std::string>& addresses) {
  thread_ = std::thread([this, addresses]() { Loop(addresses); });
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this]() { return ready_; });
}

PrivateNetns::~PrivateNetns() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PrivateNetns::Loop(const std::vector<std::string>& addresses) {
  bool ok = false;
  std::string error;
  // Moves the calling thread alone, so the rest of the process keeps its namespace. On failure the
  // task loop still starts, so callers must check ok() before Run.
  if (unshare(CLONE_NEWNET) != 0) {
    error = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  } else {
    // system() forks from this thread, so the commands act on this thread's namespace.
    std::string script =
        "ip link set lo up && ip link add qv0 type veth peer name qv1 && "
        "ip link set qv0 up && ip link set qv1 up";
    for (const std::string& a : addresses) script += " && ip addr add " + a + " dev qv0";
    script += " && ip route add 224.0.0.0/4 dev qv0";
    int rc = system((script + " >/dev/null 2>&1").c_str());
    ok = rc == 0;
    if (!ok) error = "network setup failed: " + script;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ok_ = ok;
    error_ = error;
    ready_ = true;
  }
  cv_.notify_all();

  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this]() { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      // The emptied slot stays queued while the task runs, because Run takes an empty queue as
      // done; a task that itself calls Run would wait forever.
      task = std::move(tasks_.front());
    }
    task();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.pop_front();
    }
    cv_.notify_all();
  }
}

void PrivateNetns::Run(const std::function<void()>& fn) {
  std::unique_lock<std::mutex> lock(mutex_);
  tasks_.push_back(fn);
  cv_.notify_all();
  // Tasks run one at a time and leave the queue when done: ours is done once it is empty.
  cv_.wait(lock, [this]() { return tasks_.empty(); });
}

}  // namespace qv::test
