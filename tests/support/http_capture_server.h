// A plain HTTP server on 127.0.0.1 for tests of clients that send one request: it keeps each
// request's head (the request line first) and answers 200 with an empty body.
//
// Thread contract: one thread of its own accepts and reads; the accessors may be called from any
// thread and read what it collected under mutex_.
#ifndef QV_TESTS_SUPPORT_HTTP_CAPTURE_SERVER_H_
#define QV_TESTS_SUPPORT_HTTP_CAPTURE_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class HttpCaptureServer {
 public:
  HttpCaptureServer();
  ~HttpCaptureServer();
  HttpCaptureServer(const HttpCaptureServer&) = delete;
  HttpCaptureServer& operator=(const HttpCaptureServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string base() const;

  // The request line of the n-th request (from 0), waiting up to timeout_ms for it.
  std::optional<std::string> WaitRequestLine(size_t n, int timeout_ms);
  // Connections accepted so far (a connection that sent nothing counts too).
  int connections() const { return connections_.load(); }
  std::vector<std::string> RequestLines() const;

 private:
  void Serve();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_HTTP_CAPTURE_SERVER_H_
