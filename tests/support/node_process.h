// One qvnode process (one device) inside a network namespace, driven through its stdin and read
// through its stdout: each call sends one line and waits, bounded, for that call's result line;
// event lines are collected on the side. The process dies with the test process (parent-death
// signal) and is stopped, bounded, by the destructor.
//
// Thread contract: one test thread calls the methods; a reader thread of the object's own takes
// the output apart and guards what it collects with mutex_.
#ifndef QV_TESTS_SUPPORT_NODE_PROCESS_H_
#define QV_TESTS_SUPPORT_NODE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/qvnode/node_json.h"

namespace qv::test {

class NodeProcess {
 public:
  // Starts `binary --data <data> --log <log> <args...>` in namespace ns ("" for this one); its
  // stderr goes to <log>.err. With a wrapper (a command that runs the node as another user, say)
  // the wrapper's words come before the binary; with environment ("NAME=value" each) the node has
  // that environment instead of this process's.
  NodeProcess(const std::string& binary, const std::string& ns, const std::string& data,
              const std::string& log, const std::vector<std::string>& args,
              const std::vector<std::string>& wrapper = {},
              const std::vector<std::string>* environment = nullptr);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Sends one line and waits up to timeout_ms for its result; a null value when none came (the
  // process ended or hung), which the transcript then explains.
  node::JsonValue Call(const std::string& line, int timeout_ms = 60000);
  // Shorthands: the "rc" or the "value" of a call.
  int64_t Rc(const std::string& line, int timeout_ms = 60000) {
    return Call(line, timeout_ms)["rc"].Int();
  }

  // Every event line seen so far, in order.
  std::vector<node::JsonValue> Events();
  // Waits until some event satisfies the predicate; false after timeout_ms.
  bool WaitEvent(const std::function<bool(const node::JsonValue&)>& match, int timeout_ms);

  // Closes stdin (the node runs Shutdown) and waits up to timeout_ms for the exit; then kills.
  // The exit status as waitpid gives it.
  int Stop(int timeout_ms = 60000);
  // kill -9 and reap.
  void Kill();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Everything sent and received, for failure messages.
  std::string Transcript();
  const std::string& log_path() const { return log_; }

 private:
  void ReadLoop(int fd);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int exit_status_ = -1;
  std::string log_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<node::JsonValue> results_;  // guarded by mutex_
  std::vector<node::JsonValue> events_;  // guarded by mutex_
  std::string transcript_;               // guarded by mutex_
  bool output_closed_ = false;           // guarded by mutex_
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_NODE_PROCESS_H_
