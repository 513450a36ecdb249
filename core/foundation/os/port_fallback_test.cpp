#include "core/foundation/os/port_fallback.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/os/os_tcp_socket.h"
#include "tests/support/local_port.h"

namespace qv {
namespace {

std::string LoopbackAddress(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// A port that another socket already listens on sends the bind to a free port, which then
// really listens.
TEST(PortFallbackTest, TakenPortMovesToAFreePortThatBinds) {
  OsTcpSocket holder("tcp://127.0.0.1:0");
  ASSERT_EQ(holder.Bind(), 0);
  ASSERT_EQ(holder.Listen(1), 0);
  const int taken = test::LocalPort(holder.fd());

  std::vector<int> tried;
  std::vector<std::unique_ptr<OsTcpSocket>> bound;
  int failures = 0;
  int port = -1;
  err_t rc = BindWithFallback(
      taken,
      [&](int p) {
        tried.push_back(p);
        auto socket = std::make_unique<OsTcpSocket>(LoopbackAddress(p));
        int result = socket->Bind();
        if (result == EADDRINUSE) return ERR_ADDRINUSE;
        if (result != 0 || socket->Listen(1) != 0) return ERR_OS_SOCKET;
        bound.push_back(std::move(socket));
        return ERR_OK;
      },
      [&](int, err_t) { ++failures; }, &port);

  ASSERT_EQ(rc, ERR_OK);
  ASSERT_GE(tried.size(), 2u);
  EXPECT_EQ(tried.front(), taken);
  EXPECT_EQ(tried.back(), port);
  EXPECT_NE(port, taken);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(test::LocalPort(bound[0]->fd()), port);
  EXPECT_EQ(failures, 0);
}

// What each try of bind answers decides the result, how many tries are made and which try's
// port the failure line names.
TEST(PortFallbackTest, OutcomesOfTheTries) {
  // Below the range the system picks free ports from, so no free port equals it.
  constexpr int kConfigured = 7;
  constexpr int kEveryTry = kRandomPortTries + 1;
  struct Case {
    const char* name;
    std::vector<err_t> answers;  // the last one repeats
    err_t result;
    int binds;
    bool failure_logged;
    bool failure_on_configured;
  };
  const Case cases[] = {
      {"configured port free", {ERR_OK}, ERR_OK, 1, false, false},
      {"configured port fails otherwise", {ERR_ZMQ}, ERR_ZMQ, 1, true, true},
      {"free port bound after one taken", {ERR_ADDRINUSE, ERR_OK}, ERR_OK, 2, false, false},
      {"free port fails otherwise", {ERR_ADDRINUSE, ERR_OS_SOCKET}, ERR_OS_SOCKET, 2, true, false},
      {"every port taken", {ERR_ADDRINUSE}, ERR_ADDRINUSE, kEveryTry, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> tried;
    std::vector<int> failed_ports;
    std::vector<err_t> failed_codes;
    int port = -1;
    err_t rc = BindWithFallback(
        kConfigured,
        [&](int p) {
          tried.push_back(p);
          return c.answers[std::min(tried.size(), c.answers.size()) - 1];
        },
        [&](int p, err_t code) {
          failed_ports.push_back(p);
          failed_codes.push_back(code);
        },
        &port);
    EXPECT_EQ(rc, c.result);
    ASSERT_EQ(static_cast<int>(tried.size()), c.binds);
    EXPECT_EQ(tried.front(), kConfigured);
    if (rc == ERR_OK) {
      EXPECT_EQ(port, tried.back());
    }
    ASSERT_EQ(failed_ports.size(), c.failure_logged ? 1u : 0u);
    if (c.failure_logged) {
      EXPECT_EQ(failed_ports[0], tried.back());
      EXPECT_EQ(failed_codes[0], c.result);
      EXPECT_EQ(failed_ports[0] == kConfigured, c.failure_on_configured);
    }
  }
}

}  // namespace
}  // namespace qv
