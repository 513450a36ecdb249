#include "core/service/known_addresses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/service/peer_rights.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/model_test_env.h"
#include "tests/support/wait_until.h"

namespace qv {
namespace {

using std::chrono::hours;

// A store stand-in: what it holds, how often it was read, and a gate that holds a read back.
struct FakeStore {
  std::mutex mutex;
  std::set<std::string> recorded;
  std::atomic<int> reads{0};
  std::atomic<bool> busy{false};

  KnownAddresses::Load Load() {
    return [this](std::set<std::string>* addresses) {
      while (busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(mutex);
      *addresses = recorded;
      reads++;
      return true;
    };
  }
  void Record(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.insert(address);
  }
};

// The set is read at start and again when asked; meanwhile, and while a read is held up, the
// answer comes at once from the last set read.
TEST(KnownAddressesTest, AnswersFromTheLastReadAndReadsAgainWhenAsked) {
  FakeStore store;
  store.Record("10.0.0.2");
  KnownAddresses known(store.Load(), {}, hours(1));
  ASSERT_EQ(0, known.Start());
  ASSERT_TRUE(test::WaitUntil([&] { return store.reads >= 1; }, 30000, 5));
  EXPECT_TRUE(known.Contains("10.0.0.2"));
  EXPECT_TRUE(known.Contains("127.0.0.1"));
  EXPECT_TRUE(known.Contains("::1"));
  EXPECT_FALSE(known.Contains("10.0.0.3"));

  store.Record("10.0.0.3");
  store.busy = true;
  known.ReloadSoon();
  // The read that was asked for waits for the store; the answers do not.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(known.Contains("10.0.0.3"));
  store.busy = false;
  EXPECT_TRUE(test::WaitUntil([&] { return known.Contains("10.0.0.3"); }, 30000, 5));
  known.Stop();
  EXPECT_TRUE(known.Contains("10.0.0.2"));
}

class KnownAddressesStoreTest : public test::ModelTest {};

// Recording an address for one of this account's devices has the set read again without being
// asked, long before the next unasked read.
TEST_F(KnownAddressesStoreTest, AnAddressRecordedForAKnownDeviceCountsSoonAfterItsWrite) {
  InsertDevice(5, "00000000-0000-0000-0000-000000000005", "B", true, true);
  std::atomic<int> reads{0};
  KnownAddresses known(
      [&](std::set<std::string>* addresses) {
        const bool ok = LoadKnownPeerAddresses(addresses);
        reads++;
        return ok;
      },
      {TableDeviceIP::URI, TableDevice::URI, TableShareSync::URI}, hours(1));
  ASSERT_EQ(0, known.Start());
  ASSERT_TRUE(test::WaitUntil([&] { return reads >= 1; }, 30000, 5));
  EXPECT_FALSE(known.Contains("10.0.0.7"));
  ContentValues address;
  address.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(5));
  address.Put(TableDeviceIP::COLUMN_IP, std::string("10.0.0.7"));
  address.Put(TableDeviceIP::COLUMN_IS_IPV6, false);
  address.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME,
              TableDeviceIP::EARLIEST_NO_RESP_TIME_NONE);
  ASSERT_TRUE(GetContentResolver()->InsertEx(TableDeviceIP::URI, address, OP_ON_CONFLICT_NONE).ok);
  EXPECT_TRUE(test::WaitUntil([&] { return known.Contains("10.0.0.7"); }, 30000, 10));
  known.Stop();
}

// A device that offered a sync and answered at its address is no known device until this device
// takes the offer up (keeps a folder in the sync); from then its address counts, soon after the
// folder is written, and no longer once the share is left.
TEST_F(KnownAddressesStoreTest, AnOfferersAddressCountsOnlyOnceTheOfferIsTakenUp) {
  InsertDevice(6, "00000000-0000-0000-0000-000000000006", "offerer", true, false);
  const int sync = InsertSync("00000000-0000-0000-0000-000000000060", TableSync::TYPE_SHARED,
                              TableSync::STATUS_NORMAL, 6, TableSync::PERM_RDWR);
  ASSERT_GT(InsertTreeRow("00000000-0000-0000-0000-000000000061", sync, 6, "/gift"), 0);
  ContentValues address;
  address.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(6));
  address.Put(TableDeviceIP::COLUMN_IP, std::string("10.0.0.6"));
  address.Put(TableDeviceIP::COLUMN_IS_IPV6, false);
  address.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME,
              TableDeviceIP::EARLIEST_NO_RESP_TIME_NONE);
  ASSERT_TRUE(GetContentResolver()->InsertEx(TableDeviceIP::URI, address, OP_ON_CONFLICT_NONE).ok);

  std::atomic<int> reads{0};
  KnownAddresses known(
      [&](std::set<std::string>* addresses) {
        const bool ok = LoadKnownPeerAddresses(addresses);
        reads++;
        return ok;
      },
      KnownPeerTables(), hours(1));
  ASSERT_EQ(0, known.Start());
  ASSERT_TRUE(test::WaitUntil([&] { return reads >= 1; }, 30000, 5));
  EXPECT_FALSE(known.Contains("10.0.0.6")) << "an offer alone made its sender known";
  EXPECT_FALSE(IsKnownPeerAddress("10.0.0.6"));

  const int folder = InsertTreeRow("00000000-0000-0000-0000-000000000062", sync, 0, "/here");
  ASSERT_GT(folder, 0);
  EXPECT_TRUE(test::WaitUntil([&] { return known.Contains("10.0.0.6"); }, 30000, 10));
  EXPECT_TRUE(IsKnownPeerAddress("10.0.0.6"));

  ContentValues left;
  left.Put(TableSync::COLUMN_PERM, TableSync::PERM_DISCONNECT);
  ASSERT_EQ(
      1, GetContentResolver()->Update(TableSync::URI, left, "%s = %d", TableSync::COLUMN_ID, sync));
  EXPECT_TRUE(test::WaitUntil([&] { return !known.Contains("10.0.0.6"); }, 30000, 10));
  EXPECT_FALSE(IsKnownPeerAddress("10.0.0.6"));
  known.Stop();
}

}  // namespace
}  // namespace qv
