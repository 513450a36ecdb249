/*
 * Checks the JSON writer and reader against each other and against fixed texts. Writer tests
 * compare the finished line byte for byte, then several tests feed the writer's text to
 * JsonValue::Parse and look the values up again. The record tests set some fields of a plain
 * struct, pass it through WriteRecord and read it back by member name, so they depend on the
 * member names and counts WriteRecord produces. Each test builds its own writers and values, so
 * they can run in any order.
 */
#include "tools/qvnode/node_json.h"

#include <gtest/gtest.h>

#include "tools/qvnode/record_json.h"

namespace qv::node {
namespace {

// The empty object and empty array sit between other elements, so a writer that lost the outer
// array's comma state when an inner container closed would fail here.
TEST(JsonWriterTest, PlacesCommasAndEscapes) {
  JsonWriter w;
  w.BeginObject()
      .Member("a", int64_t{-5})
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .String("x")
      .EndArray()
      .Member("s", std::string("q\"b\\n\n\x01\x7f\xe4\xb8\xad"))
      .Member("t", true)
      .Key("n")
      .Null()
      .EndObject();
  EXPECT_EQ(w.text(),
            "{\"a\":-5,\"list\":[1,{},[],\"x\"],\"s\":\"q\\\"b\\\\n\\n\\u0001\\u007f\xe4\xb8\xad\","
            "\"t\":true,\"n\":null}");
}

TEST(JsonValueTest, ParsesWhatTheWriterWrites) {
  JsonWriter w;
  // The explicit length of 12 keeps the zero byte after the a; built from the bare literal, the
  // string would end there and hold one character.
  const std::string odd = std::string("a\0b\"\\\n\t\x1f/\xe6\x96\x87", 12);
  // INT64_MIN is the awkward limit: its digits without the sign exceed INT64_MAX, so a reader that
  // parses the magnitude first and negates afterwards would overflow.
  w.BeginObject()
      .Member("min", INT64_MIN)
      .Member("max", INT64_MAX)
      .Member("odd", odd)
      .Key("arr")
      .BeginArray()
      .Bool(false)
      .Null()
      .BeginObject()
      .Member("k", int64_t{7})
      .EndObject()
      .EndArray()
      .EndObject();
  JsonValue v;
  std::string error;
  ASSERT_TRUE(JsonValue::Parse(w.text(), &v, &error)) << error;
  EXPECT_EQ(v["min"].Int(), INT64_MIN);
  EXPECT_EQ(v["max"].Int(), INT64_MAX);
  EXPECT_EQ(v["odd"].Str(), odd);
  ASSERT_EQ(v["arr"].size(), 3u);
  EXPECT_EQ(v["arr"][0].type(), JsonValue::kBool);
  EXPECT_TRUE(v["arr"][1].IsNull());
  EXPECT_EQ(v["arr"][2]["k"].Int(), 7);
  // Missing members and elements read as null, through any chain.
  EXPECT_TRUE(v["nope"]["deeper"][3].IsNull());
  // Index 9 is past the three elements and gives the shared null; its "k" is null too, and Int()
  // of null is 0.
  EXPECT_EQ(v["arr"][9]["k"].Int(), 0);
}

TEST(JsonValueTest, ParsesEscapesOfOtherWriters) {
  JsonValue v;
  std::string error;
  ASSERT_TRUE(JsonValue::Parse(" { \"s\" : \"\\u00e9\\ud83d\\ude00\\/\\b\\f\\r\" , \"e\":[ ] } ",
                               &v, &error))
      << error;
  EXPECT_EQ(v["s"].Str(), "\xc3\xa9\xf0\x9f\x98\x80/\b\f\r");
  EXPECT_EQ(v["e"].type(), JsonValue::kArray);
  EXPECT_EQ(v["e"].size(), 0u);
}

// Names that are not UTF-8 (an archive's GBK names, bytes cut mid-character, forms UTF-8 forbids)
// still make JSON text, and the reader gives back their exact bytes; UTF-8 passes unchanged.
TEST(JsonWriterTest, BytesThatAreNotUtf8StayJsonAndComeBackExactly) {
  // Each byte of a broken sequence is escaped by itself. In e4 b8 a, the lead byte asks for two
  // continuation bytes but gets one, so e4 and b8 are escaped and the a stays. That literal is
  // written in two pieces because \xb8a would be read as a single hex escape.
  const struct {
    std::string name;
    std::string written;
  } cases[] = {
      {"\xd6\xd0\xce\xc4", "\\udcd6\\udcd0\\udcce\\udcc4"},      // 中文 in GBK
      {"\xce\xc4\xb5\xb5.txt", "\\udcce\xc4\xb5\\udcb5.txt"},    // C4 B5 is also UTF-8 (ĵ)
      {"\xe6\x96\x87\xe6\xa1\xa3", "\xe6\x96\x87\xe6\xa1\xa3"},  // 文档, UTF-8 already
      {"\xf0\x9f\x93\x81 caf\xc3\xa9", "\xf0\x9f\x93\x81 caf\xc3\xa9"},
      {"\xc0\xaf", "\\udcc0\\udcaf"},                        // overlong "/"
      {"\xed\xa0\x80", "\\udced\\udca0\\udc80"},             // an encoded surrogate
      {"\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},  // past U+10FFFF
      {"a\xe4\xb8", "a\\udce4\\udcb8"},                      // cut short at the end
      {"\xe4\xb8"
       "a\x80",
       "\\udce4\\udcb8a\\udc80"},  // cut short, stray byte
      {"\xff\xfe\\x", "\\udcff\\udcfe\\\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    JsonWriter w;
    w.BeginObject().Member("name", c.name).EndObject();
    EXPECT_EQ(w.text(), "{\"name\":\"" + c.written + "\"}");
    JsonValue v;
    std::string error;
    ASSERT_TRUE(JsonValue::Parse(w.text(), &v, &error)) << error;
    EXPECT_EQ(v["name"].Str(), c.name);
  }
}

TEST(JsonValueTest, RefusesBrokenText) {
  const char* bad[] = {"",
                       "{",
                       "{\"a\":}",
                       "{\"a\" 1}",
                       "[1,]",
                       "[1 2]",
                       "\"open",
                       "\"bad\\q\"",
                       "\"\\u12\"",
                       "\"\\ud800\\u0041\"",
                       "1.5",
                       "9223372036854775808",
                       "-9223372036854775809",
                       "tru",
                       "{} x",
                       "\"ctl\x01\""};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    JsonValue v;
    std::string error;
    EXPECT_FALSE(JsonValue::Parse(text, &v, &error));
    EXPECT_FALSE(error.empty());
    // A refused text must leave no half-built value behind, even when the error comes after an
    // object or array was opened.
    EXPECT_TRUE(v.IsNull());
  }
  // Deep nesting is refused rather than recursed into without bound.
  JsonValue v;
  std::string error;
  // The brackets balance, so depth is the only ground for refusing this text.
  EXPECT_FALSE(JsonValue::Parse(std::string(10000, '[') + std::string(10000, ']'), &v, &error));
}

TEST(RecordJsonTest, SyncInfoKeepsEveryFieldAndNesting) {
  SyncInfo info;
  info.sync_id = 4;
  info.sync_uuid = "0a0a0a0a-1111-4111-8111-111111111111";
  info.sync_name = "docs \"x\"";
  info.sync_perm = 3;
  info.is_share = true;
  info.creator.device_name = "creator";
  info.creator.device_type = 4;
  info.creator.host = "10.0.0.7";
  TreeInfo tree;
  tree.tree_id = 9;
  tree.tree_root = "/r";
  tree.device.device_id = 2;
  tree.device.is_online = true;
  tree.device.version = 12;
  tree.is_sync_enabled = true;
  // The default tree comes first, so the checks on index 1 also show that order is kept and
  // elements are not mixed up.
  info.trees = {TreeInfo(), tree};
  ShareSyncInfo share;
  share.device.device_id = 5;
  share.sync_perm = 5;
  info.share_syncs = {share};

  JsonWriter w;
  WriteRecord(info, &w);
  JsonValue v;
  std::string error;
  ASSERT_TRUE(JsonValue::Parse(w.text(), &v, &error)) << error;
  // Counts the top-level members, so adding or dropping one in WriteRecord must be matched here;
  // the 10 for creator below works the same way.
  EXPECT_EQ(v.size(), 9u);
  EXPECT_EQ(v["sync_id"].Int(), 4);
  EXPECT_EQ(v["sync_uuid"].Str(), info.sync_uuid);
  EXPECT_EQ(v["sync_name"].Str(), info.sync_name);
  // The test never sets last_sync, so -1 is the default of SyncInfo.
  EXPECT_EQ(v["last_sync"].Int(), -1);
  EXPECT_TRUE(v["is_share"].Bool());
  EXPECT_EQ(v["creator"]["device_type"].Int(), 4);
  EXPECT_EQ(v["creator"]["host"].Str(), "10.0.0.7");
  EXPECT_EQ(v["creator"].size(), 10u);
  ASSERT_EQ(v["trees"].size(), 2u);
  EXPECT_EQ(v["trees"][1]["tree_id"].Int(), 9);
  EXPECT_EQ(v["trees"][1]["tree_root"].Str(), "/r");
  EXPECT_EQ(v["trees"][1]["device"]["device_id"].Int(), 2);
  EXPECT_TRUE(v["trees"][1]["device"]["is_online"].Bool());
  EXPECT_EQ(v["trees"][1]["device"]["version"].Int(), 12);
  EXPECT_TRUE(v["trees"][1]["is_sync_enabled"].Bool());
  EXPECT_FALSE(v["trees"][1]["is_local"].Bool());
  ASSERT_EQ(v["share_syncs"].size(), 1u);
  EXPECT_EQ(v["share_syncs"][0]["sync_perm"].Int(), 5);
  EXPECT_EQ(v["share_syncs"][0]["device"]["device_id"].Int(), 5);
}

TEST(RecordJsonTest, CountersKeepSixtyFourBits) {
  TreePairStatus s;
  // 2 to the 40th has its low 32 bits all zero, so a counter narrowed to 32 bits on the way would
  // read back as 0. The int64_t operand is needed because shifting a 32-bit int by 40 is
  // undefined.
  s.static_num_byte_to_download = int64_t{1} << 40;
  s.download_file = "/big";
  s.is_transfering = true;
  s.error_code = 40;
  JsonWriter w;
  WriteRecord(s, &w);
  JsonValue v;
  // Passing a null error holds Parse to treating the reason as optional.
  ASSERT_TRUE(JsonValue::Parse(w.text(), &v, nullptr));
  EXPECT_EQ(v.size(), 18u);
  EXPECT_EQ(v["error_code"].Int(), 40);
  EXPECT_EQ(v["static_num_byte_to_download"].Int(), int64_t{1} << 40);
  EXPECT_EQ(v["download_file"].Str(), "/big");
  EXPECT_TRUE(v["is_transfering"].Bool());
}

}  // namespace
}  // namespace qv::node
