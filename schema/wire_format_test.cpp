// Byte images that peers depend on, and how parsing treats input this device did not write.
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>

#include "fsevent_report_request_ios.pb.h"
#include "kernel.pb.h"
#include "schema/serialize_guard.h"
#include "transfer.pb.h"

namespace qv {
namespace {

using google::protobuf::Message;

// "08 01 10 64" -> the four bytes.
std::string Bytes(const std::string& hex) {
  // Takes digits of either case and skips white space; any other character breaks the arithmetic,
  // so tables must hold nothing else.
  std::string out;
  int nibbles = 0;
  int value = 0;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Shifts the earlier digit up by four bits: "e7" gives 14, then 14 * 16 + 7 = 231.
    value = value * 16 +
            (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = value = 0;
    }
  }
  EXPECT_EQ(nibbles, 0) << "odd number of hex digits in " << hex;
  return out;
}

// Prints lower case with single spaces, so passing a table entry through Bytes and then Hex brings
// mixed-case images to one form before they are compared.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned on purpose: a signed char of 0xff would shift to a negative index into kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// New() makes an empty message of the prototype's concrete type, so nothing the prototype holds
// carries over. Null stands both for malformed bytes and for a required field left unset, since
// ParseFromString fails on either.
std::unique_ptr<Message> Parsed(const Message& prototype, const std::string& bytes) {
  std::unique_ptr<Message> msg(prototype.New());
  if (!msg->ParseFromString(bytes)) return nullptr;
  return msg;
}

MsgHead Head(MsgCode code, MsgEncryptLevel level) {
  MsgHead head;
  head.set_version(1);
  head.set_code(code);
  head.set_level(level);
  // Required, so it is set even though empty; it appears in the images as "22 00".
  head.set_uuid("");
  return head;
}

TEST(WireFormatTest, MessagesSerializeToTheirByteImagesAndParseBack) {
  struct Case {
    const char* what;
    // A function returning the base type lets one table hold messages of many types.
    std::function<std::unique_ptr<Message>()> build;
    const char* hex;
  };
  // The parameter is taken by value, so decltype(msg) is the concrete type. The heap copy keeps
  // that type behind the base pointer, which Parsed later needs to create a matching message.
  auto own = [](auto msg) -> std::unique_ptr<Message> {
    return std::make_unique<decltype(msg)>(std::move(msg));
  };
  // Each tag byte is the field number times 8 plus the wire type: 08 is field 1 as a varint, 12 is
  // field 2 with a length. Varints carry seven bits per byte, lowest group first, so "AE 02" is 46
  // + 2 * 128 = 302.
  const Case cases[] = {
      {"head of MC_FIND_REQUEST", [&] { return own(Head(MC_FIND_REQUEST, EL_NONE)); },
       "08 01 10 64 18 00 22 00"},
      {"head of MC_SYNC_REQUEST", [&] { return own(Head(MC_SYNC_REQUEST, EL_NONE)); },
       "08 01 10 AE 02 18 00 22 00"},
      {"head of an error reply", [&] { return own(Head(MC_ERROR, EL_NONE)); },
       "08 01 10 00 18 00 22 00"},
      {"head of an encrypted MC_DEVICE_INFO_REQUEST",
       [&] { return own(Head(MC_DEVICE_INFO_REQUEST, EL_ENCRYPT_WITH_ACCOUNT)); },
       "08 01 10 66 18 02 22 00"},
      {"error body QE_BAD_MSG",
       [&] {
         MsgError m;
         m.set_errcode(QE_BAD_MSG);
         return own(m);
       },
       "08 07"},
      {"file list of two entries",
       [&] {
         // Each entry repeats tag 0A and its own length: 6 bytes for the first path, 0A = 10 for
         // the second.
         TarGetFileList m;
         m.add_relative_paths("/a.txt");
         m.add_relative_paths("/dir/b.jpg");
         return own(m);
       },
       "0A 06 2F 61 2E 74 78 74 0A 0A 2F 64 69 72 2F 62 2E 6A 70 67"},
      {"empty file list", [&] { return own(TarGetFileList()); }, ""},
      {"directory row: fields in number order, vclock unpacked",
       [&] {
         MsgStat m;
         m.set_path("/d");
         m.set_type(FT_DIR);
         m.set_status(FS_NORMAL);
         // Written as "b9 60": 57 + 96 * 128 = 12345. The octal mode 0755 is 493, hence "ed 03":
         // 109 + 3 * 128.
         m.set_mtime(12345);
         m.set_length(0);
         m.set_usn(7);
         m.set_sha1("");
         m.set_win_attr(16);
         m.set_unix_attr(0755);
         m.set_android_attr(0775);
         m.add_vclock(1);
         // A zero slot is still an element and gets its own "58 00"; dropping it would shift the
         // later slots.
         m.add_vclock(0);
         m.add_vclock(3);
         return own(m);
       },
       "0a 02 2f 64 10 01 18 00 20 b9 60 28 00 30 07 3a 00 40 10 48 ed 03 50 fd 03"
       " 58 01 58 00 58 03"},
      {"sync record with last_sync -1",
       [&] {
         MsgSyncInfo m;
         m.set_id(1);
         m.set_uuid("");
         m.set_name("");
         // A negative varint is written as 64 bits in two's complement: nine groups of seven bits
         // cover 63 bits, and the tenth byte, 01, holds the last one.
         m.set_last_sync(-1);
         m.set_type(ST_NORMAL);
         m.set_perm(SP_RDWR);
         return own(m);
       },
       "08 01 12 00 1a 00 20 ff ff ff ff ff ff ff ff ff 01 28 00 38 03"},
      {"backup record numbered without field 5",
       [&] {
         MsgBackupInfo m;
         m.set_id(1);
         m.set_uuid("u");
         m.set_name("n");
         m.set_last_sync(-1);
         // The tree follows last_sync (tag 20, field 4) directly under tag 32, which is field 6,
         // with a length of 9 bytes.
         MsgTreeInfo* tree = m.add_trees();
         tree->set_id(2);
         tree->set_uuid("");
         tree->set_root("/");
         tree->set_is_local(true);
         return own(m);
       },
       "08 01 12 01 75 1a 01 6e 20 ff ff ff ff ff ff ff ff ff 01"
       " 32 09 08 02 12 00 1a 01 2f 28 01"},
      {"negative int32 takes ten bytes",
       [&] {
         MsgStartupDownloadResponse m;
         // An int32 is sign-extended to 64 bits before encoding, so it takes as many bytes as a
         // negative int64.
         m.set_task_id(-1);
         return own(m);
       },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"zero int32 is still written",
       [&] {
         MsgStartupDownloadResponse m;
         m.set_task_id(0);
         return own(m);
       },
       "08 00"},
      {"absent optional field is not written",
       [&] {
         MsgAddBackupTargetDeviceRequest m;
         m.set_backup_id(3);
         m.set_device_id(0);
         return own(m);
       },
       "08 03 10 00"},
      {"empty required string counts as set",
       [&] {
         MsgSetBackupRootRequest m;
         m.set_root("");
         return own(m);
       },
       "0a 00"},
      {"permission under field number 3",
       [&] {
         MsgGetShareSyncPermResponse m;
         m.set_sync_perm(SP_RDWR);
         return own(m);
       },
       "18 03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> msg = c.build();
    std::string bytes;
    ASSERT_TRUE(SerializeToStringChecked(*msg, &bytes));
    // Both sides go through Hex, so the case of the table's digits does not matter and a mismatch
    // prints readably.
    EXPECT_EQ(Hex(bytes), Hex(Bytes(c.hex)));
    std::unique_ptr<Message> back = Parsed(*msg, bytes);
    ASSERT_NE(back, nullptr);
    // Writing the parsed copy again must give the same bytes, which shows that parsing lost
    // nothing.
    EXPECT_EQ(back->SerializeAsString(), bytes);
  }
}

TEST(WireFormatTest, ParseAcceptsOnlyListedEnumValuesInRequiredFields) {
  google::protobuf::LogSilencer quiet;  // each refusal would print the missing fields
  struct Case {
    const char* what;
    // A reference suffices because default instances outlive the table; Parsed uses them for their
    // type.
    const Message& prototype;
    const char* hex;
    bool parses;
  };
  // An unlisted enum value does not break the parse by itself: the runtime files it as an unknown
  // field and leaves the real one unset, and the missing required field then fails the parse. In
  // the first case "e7 07" is 103 + 7 * 128 = 999. A plain integer such as the version has no such
  // list, so 2 passes. A known number with the wrong wire type also ends up unknown, which is why
  // the last case fails.
  const Case cases[] = {
      {"head with code 999", MsgHead::default_instance(), "08 01 10 e7 07 18 00 22 00", false},
      {"head with level 3", MsgHead::default_instance(), "08 01 10 64 18 03 22 00", false},
      {"head with version 2 (the framing refuses it, not the parser)", MsgHead::default_instance(),
       "08 02 10 64 18 00 22 00", true},
      {"head without uuid", MsgHead::default_instance(), "08 01 10 64 18 00", false},
      {"errcode 13", MsgError::default_instance(), "08 0d", false},
      {"errcode 12", MsgError::default_instance(), "08 0c", true},
      {"share request with SP_RDWR", MsgTestShareSyncRequest::default_instance(),
       "08 00 10 02 18 03", true},
      {"share request with permission 6", MsgTestShareSyncRequest::default_instance(),
       "08 00 10 02 18 06", false},
      {"permission under field 1", MsgGetShareSyncPermResponse::default_instance(), "08 03", false},
      {"device type 0", MsgDeviceAddRequest::default_instance(),
       "0a 01 75 12 01 6e 1a 00 22 00 28 00", false},
      {"device type 6", MsgDeviceAddRequest::default_instance(),
       "0a 01 75 12 01 6e 1a 00 22 00 28 06", false},
      {"device type 5", MsgDeviceAddRequest::default_instance(),
       "0a 01 75 12 01 6e 1a 00 22 00 28 05", true},
      {"listing entry of type 2", MsgFileMeta::default_instance(), "0a 01 61 10 02", false},
      {"sync type 3", MsgSyncAddRequest::default_instance(), "0a 01 73 10 03", false},
      {"sync mode 3", MsgGetSyncModeResponse::default_instance(), "08 03 10 00", false},
      {"event type 7", MsgReportEventIOS::default_instance(), "0a 01 2f 10 07", false},
      {"test query without since (its default is only a reading)",
       MsgTestFindRequest::default_instance(), "0a 00 12 00 20 0a", false},
      {"test query with since", MsgTestFindRequest::default_instance(), "0a 00 12 00 18 00 20 0a",
       true},
      {"declared number with another wire type", MsgRefreshRequest::default_instance(), "0a 00",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares success alone, so a malformed image in a false case would pass unnoticed; keep
    // those images well formed apart from the point they test.
    EXPECT_EQ(Parsed(c.prototype, Bytes(c.hex)) != nullptr, c.parses);
  }
}

TEST(WireFormatTest, AnIncompleteElementRefusesTheWholeMessage) {
  google::protobuf::LogSilencer quiet;
  // A row of a page with an unlisted type: the row stays incomplete, and so does the page.
  MsgFindResponse page;
  page.mutable_remote_meta()->add_uuids("t");
  MsgStat* row = page.mutable_remote_meta()->add_stats();
  row->set_path("/a");
  row->set_type(FT_DIR);
  row->set_status(FS_NORMAL);
  row->set_mtime(0);
  row->set_length(0);
  row->set_usn(1);
  row->set_sha1("");
  row->set_win_attr(16);
  row->set_unix_attr(0);
  row->set_android_attr(0);
  std::string bytes = page.SerializeAsString();
  // The untouched bytes must parse, so that the refusal below can come from the changed byte
  // alone.
  ASSERT_NE(Parsed(page, bytes), nullptr);
  // Path "/a" followed by type 1. Including the path makes the match specific to this row, since
  // "10 01" alone could occur elsewhere.
  const std::string dir = Bytes("0a 02 2f 61 10 01");
  const size_t at = bytes.find(dir);
  ASSERT_NE(at, std::string::npos);
  // The last byte of the pattern is the type's value. Turning 1 into 2 keeps it a one-byte varint,
  // so every enclosing length stays correct.
  bytes[at + dir.size() - 1] = 2;
  EXPECT_EQ(Parsed(page, bytes), nullptr);

  // A record missing a required field deep inside.
  MsgSyncQueryResponse syncs;
  MsgSyncInfo* sync = syncs.add_syncs();
  sync->set_id(1);
  sync->set_uuid("s");
  sync->set_name("n");
  sync->set_last_sync(-1);
  sync->set_type(ST_SHARED);
  sync->set_perm(SP_RDONLY);
  MsgTreeInfo* tree = sync->add_trees();
  tree->set_id(2);
  tree->set_uuid("t");
  tree->set_is_local(false);
  // The partial form is needed because the tree has no root yet and SerializeAsString expects a
  // complete message. The gap lies two levels down, yet the outer parse fails.
  EXPECT_EQ(Parsed(syncs, syncs.SerializePartialAsString()), nullptr);
  // With the root set the same record parses, so the root was the only thing missing.
  tree->set_root("/r");
  EXPECT_NE(Parsed(syncs, syncs.SerializeAsString()), nullptr);
}

TEST(WireFormatTest, UnknownFieldsAreKeptAndWrittenAfterTheKnownOnes) {
  struct Case {
    const char* what;
    const Message& prototype;
    const char* in;
    const char* out;
  };
  // Input fields are deliberately out of order. In the first case field 5 ("28 07") arrives second
  // and leaves last, after field 4. Several unknown fields keep their order of arrival, as "4a 01
  // 78" and "50 05" show. Each nested message holds its own unknown fields, so in the last case
  // "38 07" stays inside the 10-byte sync and the lengths 0a and 18 still hold.
  const Case cases[] = {
      {"field 5 of a backup record", MsgBackupInfo::default_instance(),
       "08 01 28 07 12 01 75 1a 01 6e 20 01", "08 01 12 01 75 1a 01 6e 20 01 28 07"},
      {"extra fields of a sync blob", MsgSyncBlob::default_instance(),
       "0a 01 75 4a 01 78 12 01 6e 50 05", "0a 01 75 12 01 6e 4a 01 78 50 05"},
      {"unlisted value of the optional perm", MsgSync::default_instance(),
       "0a 01 75 38 07 12 01 6e 18 00 28 01", "0a 01 75 12 01 6e 18 00 28 01 38 07"},
      {"unlisted perm of a sync inside a device record", MsgDeviceInfoResponse::default_instance(),
       "0a 18 0a 01 75 12 01 6e 18 00 20 00 28 05 32 0a 0a 00 12 00 18 00 28 00 38 07",
       "0a 18 0a 01 75 12 01 6e 18 00 20 00 28 05 32 0a 0a 00 12 00 18 00 28 00 38 07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> msg = Parsed(c.prototype, Bytes(c.in));
    ASSERT_NE(msg, nullptr);
    std::string out;
    ASSERT_TRUE(SerializeToStringChecked(*msg, &out));
    EXPECT_EQ(Hex(out), Hex(Bytes(c.out)));
  }
}

TEST(WireFormatTest, UnsetOrUnlistedOptionalPermReadsAsAbsentReadOnly) {
  MsgSync sync;
  ASSERT_TRUE(sync.ParseFromString(Bytes("0a 01 75 12 01 6e 18 00 28 01 38 07")));
  // The value 7 went to the unknown fields, so the getter below returns the default. Only
  // has_perm() tells this apart from a peer that really sent read-only.
  EXPECT_FALSE(sync.has_perm());
  EXPECT_EQ(sync.perm(), SP_RDONLY);
  EXPECT_FALSE(sync.has_creator());

  // Other enumerations that begin at 1 read their first value when unset.
  EXPECT_EQ(MsgError().errcode(), QE_GENERAL);
  EXPECT_EQ(MsgDevice().type(), DT_LINUX);
  EXPECT_EQ(MsgReportEvent().type(), ET_CREATE);
  EXPECT_EQ(MsgReportEventIOS().type(), ET_CREATE_IOS);
}

TEST(WireFormatTest, PackedVclockReadsLikeUnpackedAndIsWrittenUnpacked) {
  // A whole directory row except for its vclock, which each parse below appends in a different
  // encoding.
  const std::string head =
      "0a 02 2f 64 10 01 18 00 20 b9 60 28 00 30 07 3a 00 40 10 48 ed 03 50 fd 03";
  MsgStat packed, unpacked;
  // Tag 5a is field 11 with a length: four bytes holding 1, 0 and "83 01", which is 3 + 128 = 131.
  // The unpacked form repeats tag 58 before each value.
  ASSERT_TRUE(packed.ParseFromString(Bytes(head + " 5a 04 01 00 83 01")));
  ASSERT_TRUE(unpacked.ParseFromString(Bytes(head + " 58 01 58 00 58 83 01")));
  ASSERT_EQ(packed.vclock_size(), 3);
  EXPECT_EQ(packed.vclock(2), 131);
  EXPECT_EQ(packed.SerializeAsString(), unpacked.SerializeAsString());
  EXPECT_EQ(Hex(packed.SerializeAsString()), Hex(Bytes(head + " 58 01 58 00 58 83 01")));
}

TEST(WireFormatTest, TruncatedFileListLeavesACutOffLastEntry) {
  // The GET handler reads the list up to the end of the connection. When the asker's output stops
  // inside an entry the parse fails, but the runtime has already appended the entry it was reading,
  // holding only part of the path (and possibly padding that was never sent). Only the entries
  // before it are whole; the handler must not serve the cut-off one.
  TarGetFileList list;
  list.add_relative_paths("/a.txt");
  list.add_relative_paths("/dir/b.jpg");
  list.add_relative_paths("/some/longer/name.bin");
  const std::string bytes = list.SerializeAsString();

  TarGetFileList cut;
  // The last path has 21 characters, so cutting 5 bytes leaves 16 of them behind a length that
  // still promises 21.
  EXPECT_FALSE(cut.ParseFromString(bytes.substr(0, bytes.size() - 5)));
  // Three, not two: a failed parse does not remove the entry it had begun, so the count alone
  // cannot show which entries are whole.
  ASSERT_EQ(cut.relative_paths_size(), 3);
  EXPECT_EQ(cut.relative_paths(0), "/a.txt");
  EXPECT_EQ(cut.relative_paths(1), "/dir/b.jpg");
  EXPECT_NE(cut.relative_paths(2), "/some/longer/name.bin");
  // Compares just the 16 characters that arrived, because what follows them in the entry is not
  // fixed.
  EXPECT_EQ(cut.relative_paths(2).compare(0, 16, "/some/longer/nam"), 0);
}

}  // namespace
}  // namespace qv
