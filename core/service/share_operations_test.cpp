// The offer of a share to a device, against a peer on loopback that answers as a table of cases
// says: a device that refuses the offer for this device's address takes it once it has recorded
// this device there, and the offer is made again meanwhile.
#include "core/service/share_operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/foundation/base/abort.h"
#include "core/foundation/zmq/zmq_context.h"
#include "tests/support/fake_peer.h"

namespace qv {
namespace {

class OfferShareSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalContextInit();
    ResetAbortFlag();
  }
  void TearDown() override { GlobalContextFinal(); }

  // An offer as ShareSync builds it, of one sync.
  static MsgShareSyncRequest Offer() {
    MsgShareSyncRequest offer;
    MsgDevice* device = offer.mutable_device();
    device->set_uuid("offering device");
    device->set_name("C");
    device->set_data_port(9525);
    device->set_route_port(9527);
    device->set_type(DT_LINUX);
    MsgSync* sync = device->add_syncs();
    sync->set_uuid("offered sync");
    sync->set_name("more");
    sync->set_type(ST_SHARED);
    sync->set_is_normal(true);
    return offer;
  }
};

// The peer refuses the first `refusals` offers with `refusal`, then takes the offer. Offers
// refused for this device's address are made again within the window; other failures are the
// answer at once; a refusal that outlasts the window is a time-out, which says "try again".
TEST_F(OfferShareSyncTest, AnOfferRefusedForItsAddressIsMadeAgainWithinTheWindow) {
  struct Case {
    const char* what;
    int refusals;
    err_t refusal;
    int window_ms;
    err_t rc;
    int offers;  // made in all; -1: more than one
  };
  const Case cases[] = {
      {"taken at once", 0, ERR_OK, 20000, ERR_OK, 1},
      {"taken once the device recorded this one", 2, ERR_PERMISSION_DENY, 20000, ERR_OK, 3},
      {"refused for another reason", 5, ERR_TREE_NOENT, 20000, ERR_TREE_NOENT, 1},
      {"refused for longer than the window", 1000, ERR_PERMISSION_DENY, 2500, ERR_TIMEOUT, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> received{0};
    test::FakePeer peer;
    peer.On(MC_SHARE_SYNC_REQUEST, [&](const test::PeerRequest& request) {
      if (!request.has_body) return test::PeerAnswer::Error(ERR_INVALID_MSG);
      if (received++ < c.refusals) return test::PeerAnswer::Error(c.refusal);
      MsgShareSyncResponse answer;
      *answer.mutable_device() = Offer().device();
      answer.mutable_device()->clear_syncs();
      answer.mutable_device()->set_uuid("answering device");
      return test::PeerAnswer::Reply(MC_SHARE_SYNC_RESPONSE, answer);
    });
    ASSERT_TRUE(peer.Start());
    MsgShareSyncResponse answer;
    EXPECT_EQ(OfferShareSync("127.0.0.1", peer.port(), Offer(), &answer, c.window_ms), c.rc);
    if (c.offers > 0) {
      EXPECT_EQ(received.load(), c.offers);
    } else {
      EXPECT_GT(received.load(), 1);
    }
    if (c.rc == ERR_OK) {
      EXPECT_EQ(answer.device().uuid(), "answering device");
    }
  }
}

}  // namespace
}  // namespace qv
