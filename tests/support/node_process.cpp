/*
 * Starts a child with pipes on its stdin and stdout and exchanges lines with it. Call writes a
 * line and sleeps on changed_ until ReadLoop, on the reader thread, has parsed an answer into
 * results_; values with an "event" member go to events_ instead, where WaitEvent looks. Stop
 * closes stdin and falls back on Kill when the child does not end; both reap it, set pid_ to -1
 * and join the reader, which leaves at end of file.
 */
#include "tests/support/node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/wait_until.h"

namespace qv::test {

NodeProcess::NodeProcess(const std::string& binary, const std::string& ns, const std::string& data,
                         const std::string& log, const std::vector<std::string>& args,
                         const std::vector<std::string>& wrapper,
                         const std::vector<std::string>* environment)
    : log_(log) {
  std::vector<std::string> argv;
  if (!ns.empty()) argv = {"ip", "netns", "exec", ns};
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.insert(argv.end(), {binary, "--data", data, "--log", log});
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into argv's own strings, so argv must stay unchanged until exec;
  // env_strings and cenv are tied the same way. All of it is built before the fork, so that the
  // child need not allocate while another thread's heap lock may be frozen in its copy.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env_strings =
      environment != nullptr ? *environment : std::vector<std::string>();
  std::vector<char*> cenv;
  for (std::string& e : env_strings) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string err = log + ".err";

  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of other children: a second node holding in[1] would keep
  // this one's stdin open after Stop closes it. The copies dup2 makes at 0 and 1 do not carry the
  // flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The node must not outlive the test, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl, no death signal would come; a changed parent id shows that.
    if (getppid() != parent) _exit(127);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (e >= 0) dup2(e, 2);
    if (environment != nullptr) {
      execvpe(cargv[0], cargv.data(), cenv.data());
    } else {
      execvp(cargv[0], cargv.data());
    }
    _exit(127);
  }
  close(in[0]);
  // While this process held out[1] too, ReadLoop would never see end of file.
  close(out[1]);
  if (pid_ < 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  stdin_fd_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { ReadLoop(fd); });
}

NodeProcess::~NodeProcess() {
  if (pid_ > 0) Stop(60000);
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (reader_.joinable()) reader_.join();
}

void NodeProcess::ReadLoop(int fd) {
  std::string buffer;
  char chunk[65536];
  while (true) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or a part of one: from "a\nb" the line "a" is taken and "b"
    // waits in buffer for more.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      node::JsonValue v;
      bool parsed = node::JsonValue::Parse(line, &v, nullptr);
      std::lock_guard<std::mutex> lock(mutex_);
      transcript_ += "< " + (line.size() > 2000 ? line.substr(0, 2000) + "..." : line) + "\n";
      if (!parsed) continue;
      if (v.Has("event")) {
        events_.push_back(std::move(v));
      } else {
        results_.push_back(std::move(v));
      }
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  output_closed_ = true;
  changed_.notify_all();
}

node::JsonValue NodeProcess::Call(const std::string& line, int timeout_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transcript_ += "> " + line + "\n";
    // Drops results that arrived after an earlier call had given up, so they are not taken for
    // this one's answer.
    results_.clear();
  }
  std::string text = line + "\n";
  if (stdin_fd_ < 0 ||
      write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return node::JsonValue();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [this] { return !results_.empty() || output_closed_; });
  if (results_.empty()) {
    transcript_ += "! no answer to " + line + "\n";
    return node::JsonValue();
  }
  node::JsonValue v = std::move(results_.front());
  results_.pop_front();
  return v;
}

std::vector<node::JsonValue> NodeProcess::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool NodeProcess::WaitEvent(const std::function<bool(const node::JsonValue&)>& match,
                            int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // checked outlives each wake-up, so match sees an event once, beginning with those already
  // collected. It runs with mutex_ held and must not call Events or Transcript.
  size_t checked = 0;
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (; checked < events_.size(); ++checked) {
      if (match(events_[checked])) return true;
    }
    return false;
  });
}

int NodeProcess::Stop(int timeout_ms) {
  if (pid_ <= 0) return exit_status_;
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (WaitUntil([&] { return waitpid(pid_, &exit_status_, WNOHANG) == pid_; }, timeout_ms, 50)) {
    pid_ = -1;
    // Joining after the exit puts the last output into the transcript before Stop returns.
    if (reader_.joinable()) reader_.join();
    return exit_status_;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transcript_ += "! did not end within " + std::to_string(timeout_ms) + " ms; killed\n";
  }
  Kill();
  return exit_status_;
}

void NodeProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, &exit_status_, 0);
  pid_ = -1;
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

std::string NodeProcess::Transcript() {
  std::lock_guard<std::mutex> lock(mutex_);
  return transcript_;
}

}  // namespace qv::test
