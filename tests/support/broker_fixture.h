// A test fixture around a BrokerDouble: a fresh global context and default configuration per
// test, the broker bound in place of the router and the discover worker, all undone afterwards.
#ifndef QV_TESTS_SUPPORT_BROKER_FIXTURE_H_
#define QV_TESTS_SUPPORT_BROKER_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/broker_double.h"

namespace qv::test {

class BrokerFixture : public ::testing::Test {
 protected:
  // Bounds a wait for a message that must arrive.
  static constexpr int kWaitMs = 10000;
  // Long enough for a message already in an in-process pipe to show; used only where nothing
  // must arrive.
  static constexpr int kNothingMs = 200;

  void SetUp() override;
  void TearDown() override;

  // Every message that arrives on endpoint until it stays quiet.
  std::vector<ReceivedMessage> Drain(const char* endpoint);

  std::unique_ptr<BrokerDouble> broker_;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_BROKER_FIXTURE_H_
