#include "core/sync/push_sync_meta.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qv {
namespace {

// A well-formed file of a few rows.
std::string ValidFile() {
  MsgPushSyncMeta meta;
  meta.set_local_tree_uuid("00000000-0000-4000-8000-000000000001");
  meta.set_remote_tree_uuid("00000000-0000-4000-8000-000000000002");
  MsgRemoteMeta* rows = meta.mutable_remote_meta();
  rows->add_uuids(meta.remote_tree_uuid());
  rows->add_uuids(meta.local_tree_uuid());
  for (int i = 0; i < 4; ++i) {
    MsgStat* stat = rows->add_stats();
    stat->set_path("/f" + std::to_string(i));
    stat->set_type(FT_REG);
    stat->set_status(FS_NORMAL);
    stat->set_mtime(1600000000000 + i);
    stat->set_length(i);
    stat->set_usn(i + 1);
    stat->set_sha1(std::string(40, static_cast<char>('a' + i)));
    stat->set_win_attr(0);
    stat->set_unix_attr(0644);
    stat->set_android_attr(0644);
    stat->add_vclock(i);
    stat->add_vclock(1);
  }
  return meta.SerializeAsString();
}

// What the row-at-a-time reading gives back, as the whole message.
bool ParseByRows(const std::string& bytes, MsgPushSyncMeta* out) {
  MsgPushSyncMetaRows rows;
  if (ParsePushSyncMetaRows(bytes, "test", &rows) != ERR_OK) return false;
  out->set_local_tree_uuid(rows.local_tree_uuid());
  out->set_remote_tree_uuid(rows.remote_tree_uuid());
  MsgRemoteMeta* meta = out->mutable_remote_meta();
  *meta->mutable_uuids() = rows.remote_meta().uuids();
  for (int i = 0; i < rows.remote_meta().stats_size(); ++i) {
    EXPECT_TRUE(PushedRow(rows, i, meta->add_stats()));
  }
  return true;
}

// Reading the rows one at a time accepts exactly the files the whole parse accepts, and gives
// the same fields and rows in the same order: checked on the valid file, on cuts of it, on
// repeated and unknown fields, and on many random corruptions.
TEST(PushSyncMetaTest, RowsAtATimeAcceptWhatTheWholeParseAccepts) {
  const std::string valid = ValidFile();
  std::vector<std::string> inputs = {valid};
  for (size_t cut = 1; cut < valid.size(); ++cut) inputs.push_back(valid.substr(0, cut));
  // The rows in two remote_meta fields, which merge; an unknown field; a row's field missing.
  inputs.push_back(valid + valid);
  inputs.push_back(valid + std::string("\x2a\x03\x12\x01x", 5));
  inputs.push_back(valid + std::string("\xf8\x01\x07", 3));
  MsgPushSyncMeta partial;
  ASSERT_TRUE(partial.ParseFromString(valid));
  partial.mutable_remote_meta()->mutable_stats(2)->clear_usn();
  inputs.push_back(partial.SerializePartialAsString());
  std::mt19937 random(20261214);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes = valid;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          bytes.erase(at, 1 + random() % 3);
          break;
        default:
          bytes.insert(at, 1, static_cast<char>(random()));
      }
    }
    inputs.push_back(bytes);
  }

  // A row without a required field is reported by the library on every refusal.
  google::protobuf::LogSilencer quiet;
  int accepted = 0;
  for (const std::string& bytes : inputs) {
    MsgPushSyncMeta whole;
    MsgPushSyncMeta by_rows;
    const bool whole_ok = ParsePushSyncMeta(bytes, "test", &whole) == ERR_OK;
    const bool rows_ok = ParseByRows(bytes, &by_rows);
    ASSERT_EQ(whole_ok, rows_ok) << testing::PrintToString(bytes);
    if (!whole_ok) continue;
    ++accepted;
    EXPECT_EQ(whole.local_tree_uuid(), by_rows.local_tree_uuid());
    EXPECT_EQ(whole.remote_tree_uuid(), by_rows.remote_tree_uuid());
    ASSERT_EQ(whole.remote_meta().uuids_size(), by_rows.remote_meta().uuids_size());
    for (int u = 0; u < whole.remote_meta().uuids_size(); ++u) {
      EXPECT_EQ(whole.remote_meta().uuids(u), by_rows.remote_meta().uuids(u));
    }
    ASSERT_EQ(whole.remote_meta().stats_size(), by_rows.remote_meta().stats_size());
    for (int r = 0; r < whole.remote_meta().stats_size(); ++r) {
      EXPECT_EQ(whole.remote_meta().stats(r).SerializeAsString(),
                by_rows.remote_meta().stats(r).SerializeAsString());
    }
  }
  // Both outcomes were met often enough to mean something.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, static_cast<int>(inputs.size()) - 100);
}

}  // namespace
}  // namespace qv
