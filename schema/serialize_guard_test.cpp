/*
 * Compares the two guarded serialisers with the runtime's own output. The refusal cases take one
 * required field away from an otherwise complete message, or alter one argument, so a false return
 * has a single cause. Buffers and strings hold marker content beforehand, which shows whether a
 * refused call wrote anything. Complete messages must give the runtime's exact bytes, and a
 * message of zero bytes must succeed without a buffer.
 */
#include "schema/serialize_guard.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel.pb.h"
#include "transfer.pb.h"

namespace qv {
namespace {

// Leaves no required field unset, so the guard accepts the row as returned. The zero in win_attr
// still counts as set, because presence decides and not the value.
MsgStat CompleteRow() {
  MsgStat row;
  row.set_path("/a");
  row.set_type(FT_REG);
  row.set_status(FS_NORMAL);
  row.set_mtime(1);
  row.set_length(2);
  row.set_usn(3);
  row.set_sha1("da39a3ee5e6b4b0d3255bfef95601890afd80709");
  row.set_win_attr(0);
  row.set_unix_attr(0644);
  row.set_android_attr(0644);
  row.add_vclock(1);
  return row;
}

TEST(SerializeGuardTest, IncompleteMessagesAreRefusedWithoutTouchingTheOutput) {
  google::protobuf::LogSilencer quiet;
  struct Case {
    const char* what;
    std::function<void(MsgFindResponse*)> spoil;
  };
  // Each case leaves one required field unset at a different depth of a page.
  const Case cases[] = {
      {"required message field unset", [](MsgFindResponse* m) { m->clear_remote_meta(); }},
      {"required field of a repeated element unset",
       [](MsgFindResponse* m) { m->mutable_remote_meta()->mutable_stats(1)->clear_sha1(); }},
      {"required enumeration of a repeated element unset",
       [](MsgFindResponse* m) { m->mutable_remote_meta()->mutable_stats(0)->clear_type(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MsgFindResponse page;
    page.mutable_remote_meta()->add_uuids("t");
    *page.mutable_remote_meta()->add_stats() = CompleteRow();
    *page.mutable_remote_meta()->add_stats() = CompleteRow();
    c.spoil(&page);
    // Proves that spoil really took a required field away; otherwise the refusals below would test
    // nothing.
    ASSERT_FALSE(page.IsInitialized());

    // Also caches the nested sizes that the unchecked write at the end of this loop body uses. The
    // guard returns before its own ByteSizeLong here, so page must not change in between.
    const size_t size = page.ByteSizeLong();
    std::string frame(size, '\xAA');
    EXPECT_FALSE(SerializeToArrayChecked(page, frame.data(), frame.size()));
    EXPECT_EQ(frame, std::string(size, '\xAA'));

    std::string out = "kept";
    EXPECT_FALSE(SerializeToStringChecked(page, &out));
    EXPECT_EQ(out, "kept");

    // What the guard stands in front of: the unchecked exact-size path writes bytes that no
    // receiver accepts.
    page.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(frame.data()));
    EXPECT_FALSE(MsgFindResponse().ParseFromString(frame));
  }

  // Also inside an optional record: a creator device without its name.
  MsgSync sync;
  sync.set_uuid("s");
  sync.set_name("n");
  sync.set_type(ST_SHARED);
  sync.set_is_normal(true);
  MsgDevice* creator = sync.mutable_creator();
  creator->set_uuid("d");
  creator->set_data_port(9525);
  creator->set_route_port(9527);
  creator->set_type(DT_LINUX);
  std::string out;
  EXPECT_FALSE(SerializeToStringChecked(sync, &out));
  // The name was the sole gap: the same record now passes.
  creator->set_name("device");
  EXPECT_TRUE(SerializeToStringChecked(sync, &out));
}

TEST(SerializeGuardTest, CompleteMessagesSerializeExactlyAsTheRuntimeDoes) {
  MsgStat row = CompleteRow();
  const std::string expected = row.SerializeAsString();

  std::string frame(row.ByteSizeLong(), '\0');
  ASSERT_TRUE(SerializeToArrayChecked(row, frame.data(), frame.size()));
  EXPECT_EQ(frame, expected);

  std::string out = "replaced";
  ASSERT_TRUE(SerializeToStringChecked(row, &out));
  EXPECT_EQ(out, expected);

  // A message without required fields may be empty: zero bytes, no buffer needed.
  TarGetFileList empty;
  EXPECT_TRUE(SerializeToArrayChecked(empty, nullptr, 0));
  out = "replaced";
  EXPECT_TRUE(SerializeToStringChecked(empty, &out));
  EXPECT_EQ(out, "");
}

TEST(SerializeGuardTest, AFrameOfAnotherSizeIsRefused) {
  MsgStat row = CompleteRow();
  const size_t size = row.ByteSizeLong();
  // The zero-length frame still has a non-null data pointer, so the size comparison refuses it,
  // not the null check.
  for (size_t frame_size : {size - 1, size + 1, size_t{0}}) {
    SCOPED_TRACE(frame_size);
    std::string frame(frame_size, '\xAA');
    EXPECT_FALSE(SerializeToArrayChecked(row, frame.data(), frame.size()));
    EXPECT_EQ(frame, std::string(frame_size, '\xAA'));
  }
  // The size is right here, so the null check alone refuses.
  EXPECT_FALSE(SerializeToArrayChecked(row, nullptr, size));
  EXPECT_FALSE(SerializeToStringChecked(row, nullptr));
}

}  // namespace
}  // namespace qv
