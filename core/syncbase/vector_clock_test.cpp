/*
 * Checks version vectors through their whole path: comparing and merging, the round trip through
 * the stored columns, remapping into another slot layout, and the index map built from a peer's
 * uuids. Expected slots are written out as literals, and blobs are built by a separate encoder
 * here, so a mistake in RemoteBlob would not hide in the expectation. The remapping tests cover
 * two policies: the constructors drop slots that do not fit, while FromPeer refuses the row.
 */
#include "core/syncbase/vector_clock.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kernel.pb.h"

namespace qv {
namespace {

using Slots = std::vector<int32_t>;

// Little-endian bytes of the given counters, as the remote_vclock column holds them.
std::string LeBytes(const Slots& values) {
  std::string out;
  for (int32_t v : values) {
    uint32_t u = static_cast<uint32_t>(v);
    // The cast to char keeps the lowest byte, so no mask is needed.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(u >> shift));
  }
  return out;
}

// The path is set because FromPeer prints it when it refuses a row with too many counters.
MsgStat StatWithClock(const Slots& vclock) {
  MsgStat stat;
  stat.set_path("/a");
  for (int32_t v : vclock) stat.add_vclock(v);
  return stat;
}

// Covers missing slots, which equal 0 and so exceed a negative counter, and the extremes of
// int32_t, where comparing by subtraction would overflow.
TEST(VectorClockTest, CompareFollowsTheFirstDifferingSlotUnlessALaterOneDisagrees) {
  struct Case {
    Slots a, b;
    int expected;
  } cases[] = {
      {{1, 0}, {1}, VectorClock::EQUAL},
      {{}, {0, 0}, VectorClock::EQUAL},
      {{}, {}, VectorClock::EQUAL},
      {{1, 2, 3}, {1, 3, 3}, VectorClock::LESS},
      {{1, 3, 3}, {1, 2, 3}, VectorClock::GREATER},
      {{2, 1}, {1, 2}, VectorClock::CONCURRENT},
      {{1, 0, 5}, {2, 0, 1}, VectorClock::CONCURRENT},
      {{1, 2}, {1, 2, 1}, VectorClock::LESS},
      {{1, 2, 1}, {1, 2}, VectorClock::GREATER},
      {{-1}, {0}, VectorClock::LESS},
      {{0, 0, 1}, {0, 1, 1}, VectorClock::LESS},
      {{std::numeric_limits<int32_t>::min()},
       {std::numeric_limits<int32_t>::max()},
       VectorClock::LESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    EXPECT_EQ(VectorClock(c.a).Compare(VectorClock(c.b)), c.expected);
  }
}

TEST(VectorClockTest, MergeTakesTheSlotWiseMaximumAndGrows) {
  struct Case {
    Slots a, b, merged;
  } cases[] = {
      {{1}, {0, 3}, {1, 3}},    {{4, 0, 2}, {1, 5}, {4, 5, 2}},
      {{}, {2, 0}, {2, 0}},     {{-5, 1}, {}, {0, 1}},  // a missing slot counts as 0
      {{-5, 1}, {-7}, {-5, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " merge " + ::testing::PrintToString(c.b));
    VectorClock a(c.a);
    a.Merge(VectorClock(c.b));
    EXPECT_EQ(a.slots(), c.merged);
    // After a merge a holds at least b's value in each slot, so it may be EQUAL or GREATER but not
    // older.
    EXPECT_NE(a.Compare(VectorClock(c.b)), VectorClock::LESS);
  }
}

// Slot 0 travels outside the blob, so {3} gives a blob without bytes. The values -1 and 65536
// would expose a lost sign or swapped bytes.
TEST(VectorClockTest, BlobRoundTripsThroughTheStoredColumns) {
  const Slots cases[] = {{3}, {3, 1, 7}, {0, -1, std::numeric_limits<int32_t>::max(), 65536}};
  for (const Slots& slots : cases) {
    SCOPED_TRACE(::testing::PrintToString(slots));
    VectorClock clock(slots);
    std::string blob = clock.RemoteBlob();
    // Skipping the first slot requires each case to have at least one.
    EXPECT_EQ(blob, LeBytes(Slots(slots.begin() + 1, slots.end())));
    VectorClock back(clock.at(0), blob.data(), static_cast<int>(blob.size()));
    EXPECT_EQ(back.slots(), slots);
  }
}

TEST(VectorClockTest, StoredFormsReadAsTheirSlotLayout) {
  std::string blob = LeBytes({1, 7});
  EXPECT_EQ(VectorClock(3, blob.data(), 8).slots(), (Slots{3, 1, 7}));
  EXPECT_EQ(VectorClock(blob.data(), 8).slots(), (Slots{1, 7}));
  // The map sends the column's 3 to slot 2, the blob's 1 to slot 0 and its 7 to slot 1.
  EXPECT_EQ(VectorClock(3, blob.data(), 8, {2, 0, 1}, 3).slots(), (Slots{1, 7, 3}));
  // A NULL or empty column is no further slot.
  EXPECT_EQ(VectorClock(5, nullptr, 0).slots(), (Slots{5}));
  EXPECT_EQ(VectorClock(5, "", 0).slots(), (Slots{5}));
  // Remapping into more slots than the source has leaves the extra ones at 0.
  EXPECT_EQ(VectorClock(3, blob.data(), 8, {0, 3, 1}, 5).slots(), (Slots{3, 7, 0, 1, 0}));
}

// Lengths 9 to 11 all divide down to two slots. The spare bytes are not zero, so reading them
// would show up as a third counter.
TEST(VectorClockTest, BlobBytesShortOfAWholeSlotAreIgnored) {
  std::string blob = LeBytes({1, 7}) + std::string("\x09\x09\x09", 3);
  for (int length : {9, 10, 11}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(VectorClock(3, blob.data(), length).slots(), (Slots{3, 1, 7}));
    EXPECT_EQ(VectorClock(3, blob.data(), length, {0, 1, 2}, 3).slots(), (Slots{3, 1, 7}));
  }
  // Three bytes are less than one slot, so only the column's value remains.
  EXPECT_EQ(VectorClock(3, blob.data(), 3).slots(), (Slots{3}));
}

TEST(VectorClockTest, RemappingNeverWritesOutsideTheTargetSlots) {
  // A map shorter than the stored vector or pointing outside n drops those slots.
  std::string blob = LeBytes({1, 7, 9});
  // 3 goes to slot 1 and 1 to slot 0; 7 and 9 have no map entry.
  EXPECT_EQ(VectorClock(3, blob.data(), 12, {1, 0}, 2).slots(), (Slots{1, 3}));
  // 3 goes to slot 0 and 9 to slot 1, while targets 5 and -1 drop the values 1 and 7.
  EXPECT_EQ(VectorClock(3, blob.data(), 12, {0, 5, -1, 1}, 2).slots(), (Slots{3, 9}));
  // In a message, counter 0 uses map entry 0: 4 goes to slot 1, 5 to slot 2, and 6 has no entry.
  EXPECT_EQ(VectorClock(StatWithClock({4, 5, 6}), {1, 2}, 3).slots(), (Slots{0, 4, 5}));
  EXPECT_EQ(VectorClock(StatWithClock({4, 5}), {7, 0}, 2).slots(), (Slots{5, 0}));
}

TEST(VectorClockTest, PeerRowsAreRemappedOrRefused) {
  VectorClock out;
  // Two counters under three map entries are accepted: 4 goes to slot 2, 5 to slot 0, and slot 1
  // stays 0.
  ASSERT_EQ(VectorClock::FromPeer(StatWithClock({4, 5}), {2, 0, 1}, 3, &out), ERR_OK);
  EXPECT_EQ(out.slots(), (Slots{5, 0, 4}));

  struct Case {
    const char* name;
    Slots vclock;
    Slots map;
    int n;
  } refused[] = {
      {"more counters than uuids", {1, 2, 3}, {0, 1}, 2},
      {"map entry past the slots", {1, 2}, {0, 2}, 2},
      {"negative map entry", {1}, {-1}, 2},
      {"no slots at all", {1}, {0}, 0},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The marker value 9 shows that a refusal does not write to the output.
    VectorClock untouched(Slots{9});
    EXPECT_EQ(VectorClock::FromPeer(StatWithClock(c.vclock), c.map, c.n, &untouched),
              ERR_INVALID_MSG);
    EXPECT_EQ(untouched.slots(), Slots{9});
  }
}

TEST(VectorClockTest, IncrementSaturatesAtTheLargestCounter) {
  const int32_t max = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(SaturatingInc(0), 1);
  EXPECT_EQ(SaturatingInc(-1), 0);
  EXPECT_EQ(SaturatingInc(max - 1), max);
  EXPECT_EQ(SaturatingInc(max), max);

  VectorClock clock(Slots{max, 1});
  clock.Increment(0);
  clock.Increment(1);
  // Slot 3 lies past the end, so the vector grows from two to four slots, with slot 2 left at 0.
  clock.Increment(3);
  EXPECT_EQ(clock.slots(), (Slots{max, 2, 0, 1}));
}

TEST(BuildIndexMapTest, KnownUuidsMapToTheirSlotsAndNewOnesFollow) {
  const std::string t1 = "00000000-0000-0000-0000-000000000001";
  const std::string t2 = "00000000-0000-0000-0000-000000000002";
  const std::string t3 = "00000000-0000-0000-0000-000000000003";
  const std::string t4 = "00000000-0000-0000-0000-000000000004";
  std::vector<int32_t> map;
  std::vector<std::string> added;
  // t1 and t2 keep slots 0 and 1. t3 and t4 take 2 and 3 in the order the peer names them,
  // although they come first in its list.
  ASSERT_EQ(BuildIndexMap({t3, t4, t1, t2}, {t1, t2}, &map, &added), ERR_OK);
  EXPECT_EQ(map, (std::vector<int32_t>{2, 3, 0, 1}));
  EXPECT_EQ(added, (std::vector<std::string>{t3, t4}));
  EXPECT_TRUE(VectorClock::IsValidIndexMap(map, 4));

  // Reuses the filled map and added, so entries left from the call before would fail the checks.
  ASSERT_EQ(BuildIndexMap({t2, t1}, {t1, t2}, &map, &added), ERR_OK);
  EXPECT_EQ(map, (std::vector<int32_t>{1, 0}));
  EXPECT_TRUE(added.empty());
}

TEST(BuildIndexMapTest, RefusesLayoutsNoHonestPeerSends) {
  const std::string t1 = "00000000-0000-0000-0000-000000000001";
  const std::string t2 = "00000000-0000-0000-0000-000000000002";
  std::vector<std::string> too_many;
  // The bound is inclusive, which gives 4097 distinct, well-formed uuids, one more than allowed;
  // only the count can cause the refusal.
  for (int i = 0; i <= kMaxVclockSlots; ++i) {
    // 36 characters of uuid and the terminator.
    char uuid[37];
    snprintf(uuid, sizeof(uuid), "00000000-0000-0000-0000-%012d", i);
    too_many.push_back(uuid);
  }
  struct Case {
    const char* name;
    std::vector<std::string> peer;
    err_t expected;
  } cases[] = {
      {"repeated known uuid", {t1, t2, t1}, ERR_INVALID_MSG},
      {"repeated new uuid",
       {t1, "00000000-0000-0000-0000-00000000000a", "00000000-0000-0000-0000-00000000000a"},
       ERR_INVALID_MSG},
      {"not a uuid", {t1, "../../Quorvel"}, ERR_INVALID_UUID},
      {"placeholder device text", {"NULL"}, ERR_INVALID_UUID},
      {"upper case", {"00000000-0000-0000-0000-00000000000A"}, ERR_INVALID_UUID},
      {"too many trees", too_many, ERR_INVALID_MSG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand, so the checks below prove that a refusal clears both outputs.
    std::vector<int32_t> map = {7};
    std::vector<std::string> added = {"x"};
    EXPECT_EQ(BuildIndexMap(c.peer, {t1, t2}, &map, &added), c.expected);
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(added.empty());
  }
}

}  // namespace
}  // namespace qv
