/*
 * Listens on a loopback port chosen by the system and serves one connection at a time on a
 * background thread. That thread stores the first line of each request under mutex_ and signals
 * changed_, which wakes a test blocked in WaitRequestLine. A pipe ends the thread: both of its
 * polls watch the read end.
 */
#include "tests/support/http_capture_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qv::test {

HttpCaptureServer::HttpCaptureServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    return;
  }
  // Set only after every setup step has succeeded, so ok() stays false after a failure and no
  // thread is started.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

HttpCaptureServer::~HttpCaptureServer() {
  if (thread_.joinable()) {
    // The byte is never read, so the pipe stays readable and whichever poll Serve reaches next
    // sees it. The join must come before the closes, because the thread still uses these
    // descriptors.
    const char stop = 'x';
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::string HttpCaptureServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpCaptureServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // One request per connection: read its head, bounded in size and time.
    std::string head;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd in[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Waking every 200 ms lets the loop check its deadline, so a silent client cannot hold the
      // thread beyond about 10 seconds.
      if (poll(in, 2, 200) <= 0) continue;
      if (in[1].revents != 0) {
        close(fd);
        return;
      }
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (!head.empty()) {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(fd, reply.data(), reply.size());
      std::lock_guard<std::mutex> lock(mutex_);
      // The reply has already gone out, so a client may have its answer before the line shows up
      // here; WaitRequestLine covers that gap. If the head has no line end, all of it is stored.
      lines_.push_back(head.substr(0, head.find("\r\n")));
      changed_.notify_all();
    }
    close(fd);
  }
}

std::optional<std::string> HttpCaptureServer::WaitRequestLine(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return lines_.size() > n; })) {
    return std::nullopt;
  }
  return lines_[n];
}

std::vector<std::string> HttpCaptureServer::RequestLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

}  // namespace qv::test
