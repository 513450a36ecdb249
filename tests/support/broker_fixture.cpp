/*
 * Sets up a BrokerDouble for one test and undoes the shared state afterwards; the context comes
 * first because the broker's sockets are made from it.
 */
#include "tests/support/broker_fixture.h"

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/zmq/zmq_context.h"

namespace qv::test {

void BrokerFixture::SetUp() {
  GlobalContextInit();
  Config::ResetToDefaults();
  broker_ = std::make_unique<BrokerDouble>();
  ASSERT_TRUE(broker_->ok());
}

void BrokerFixture::TearDown() {
  // Frees the endpoint names for the next test's broker.
  broker_.reset();
  Config::ResetToDefaults();
  ResetAbortFlag();
}

std::vector<ReceivedMessage> BrokerFixture::Drain(const char* endpoint) {
  std::vector<ReceivedMessage> got;
  ReceivedMessage message;
  while (broker_->Receive(endpoint, kNothingMs, &message)) got.push_back(message);
  return got;
}

}  // namespace qv::test
