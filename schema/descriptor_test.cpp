// Checks the compiled schema against the numbers that peers and stored files depend on. The
// serialized descriptor sizes catch changed names, type names and defaults; labels, scalar types
// and field numbers below 16 leave the size alone, so those are checked separately.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fsevent_report_request_ios.pb.h"
#include "kernel.pb.h"
#include "transfer.pb.h"

namespace qv {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Naming a type of each file keeps its generated code, which registers the file, in the link;
// the lookup by name then shows the name the file registered under.
const FileDescriptor* File(const std::string& name) {
  // Built once, on the first call, and not read afterwards, so what File() returns depends on the
  // name alone. One type for each schema is enough, since a message descriptor leads to the file
  // that declares it.
  static const FileDescriptor* const linked[] = {MsgHead::descriptor()->file(),
                                                 TarGetFileList::descriptor()->file(),
                                                 MsgReportEventIOS::descriptor()->file()};
  (void)linked;
  // Null when no file is registered under exactly this name. Only the size test asserts on the
  // result; the other callers use it directly and rely on the three names being registered.
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Lists the top-level messages of the three schemas, file by file and in declaration order within
// each: 99 + 1 + 2 = 102 with the counts tested below. Nested messages would not be listed, but
// FieldShapesStayWithinTheWireFormat requires that there are none. The descriptors belong to the
// generated pool, so callers must not delete them.
std::vector<const Descriptor*> AllMessages() {
  std::vector<const Descriptor*> all;
  for (const char* name : {"kernel.proto", "transfer.proto", "fsevent_report_request_ios.proto"}) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->message_type_count(); ++i) all.push_back(file->message_type(i));
  }
  return all;
}

// Looks each schema up by its bare file name, turns the loaded descriptor back into its message
// form and measures that. The counts beside the size tell an added or removed declaration from a
// mere renaming.
TEST(SchemaDescriptorTest, FilesRegisterUnderBareNamesWithTheirSerializedSizes) {
  struct Case {
    const char* name;
    // Bytes of the whole file description, its own name included. Of the 62 for transfer.proto,
    // the file name takes 16 (tag, length, 14 characters) and the package "qv" takes 4. Renaming a
    // message changes the size at its declaration and again in each field that refers to it by
    // type name, unless the new name is equally long.
    size_t descriptor_size;
    int messages;
    int enums;
  };
  const Case cases[] = {
      {"kernel.proto", 14259, 99, 10},
      {"transfer.proto", 62, 1, 0},
      {"fsevent_report_request_ios.proto", 351, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileDescriptor* file = File(c.name);
    // The lines below dereference file, so a missing one has to end the test here. ASSERT returns
    // from the whole test, which means the remaining schemas are not examined either.
    ASSERT_NE(file, nullptr);
    google::protobuf::FileDescriptorProto proto;
    // CopyTo leaves out JSON names and source locations, which have copy calls of their own, so
    // neither counts towards the expected size.
    file->CopyTo(&proto);
    EXPECT_EQ(proto.ByteSizeLong(), c.descriptor_size);
    EXPECT_EQ(file->package(), "qv");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    // Without imports, each schema can refer only to types it declares itself.
    EXPECT_EQ(file->dependency_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    // Both counts cover top-level declarations only; messages or enumerations declared inside a
    // message are ruled out separately in FieldShapesStayWithinTheWireFormat.
    EXPECT_EQ(file->message_type_count(), c.messages);
    EXPECT_EQ(file->enum_type_count(), c.enums);
    // Zero bytes of options means that no file-level option is set at all, not even one that only
    // affects the generated code.
    EXPECT_EQ(proto.options().ByteSizeLong(), 0u);
  }
}

// Compares MsgCode with a full table, position by position, so names, numbers and declaration
// order are all fixed. After MC_ERROR the codes come in pairs: an even request followed by its
// response one higher, such as 100 and 101. A new code needs a row at the same position as in the
// schema.
TEST(SchemaDescriptorTest, MessageCodesHaveTheirWireValues) {
  struct Code {
    const char* name;
    int value;
  };
  // The numbers have gaps, for example from 105 to 110 and from 123 to 300, so a row's position
  // says nothing about its value and each number is written out.
  const Code codes[] = {
      {"MC_ERROR", 0},
      {"MC_FIND_REQUEST", 100},
      {"MC_FIND_RESPONSE", 101},
      {"MC_DEVICE_INFO_REQUEST", 102},
      {"MC_DEVICE_INFO_RESPONSE", 103},
      {"MC_PUSH_DEVICE_INFO_REQUEST", 104},
      {"MC_PUSH_DEVICE_INFO_RESPONSE", 105},
      {"MC_ANNOUNCE_TOKEN_CHANGED_REQUEST", 110},
      {"MC_ANNOUNCE_TOKEN_CHANGED_RESPONSE", 111},
      {"MC_ANNOUNCE_EXIT_REQUEST", 112},
      {"MC_ANNOUNCE_EXIT_RESPONSE", 113},
      {"MC_FILTER_PUSH_SYNC_META_REQUEST", 114},
      {"MC_FILTER_PUSH_SYNC_META_RESPONSE", 115},
      {"MC_DEVICE_META_REQUEST", 116},
      {"MC_DEVICE_META_RESPONSE", 117},
      {"MC_SHARE_SYNC_REQUEST", 118},
      {"MC_SHARE_SYNC_RESPONSE", 119},
      {"MC_FIND_FILE_REQUEST", 120},
      {"MC_FIND_FILE_RESPONSE", 121},
      {"MC_PUSH_BACKUP_INFO_REQUEST", 122},
      {"MC_PUSH_BACKUP_INFO_RESPONSE", 123},
      {"MC_REFRESH_REQUEST", 300},
      {"MC_REFRESH_RESPONSE", 301},
      {"MC_SYNC_REQUEST", 302},
      {"MC_SYNC_RESPONSE", 303},
      {"MC_SET_ROUTE_PORT_REQUEST", 310},
      {"MC_SET_ROUTE_PORT_RESPONSE", 311},
      {"MC_SET_DISCOVER_PORT_REQUEST", 316},
      {"MC_SET_DISCOVER_PORT_RESPONSE", 317},
      {"MC_DISCOVER_PEER_ERASE_REQUEST", 318},
      {"MC_DISCOVER_PEER_ERASE_RESPONSE", 319},
      {"MC_MONITOR_WATCH_ADD_REQUEST", 322},
      {"MC_MONITOR_WATCH_ADD_RESPONSE", 323},
      {"MC_MONITOR_WATCH_DEL_REQUEST", 324},
      {"MC_MONITOR_WATCH_DEL_RESPONSE", 325},
      {"MC_MONITOR_REPORT_EVENT_REQUEST", 326},
      {"MC_MONITOR_REPORT_EVENT_RESPONSE", 327},
      {"MC_PUSH_SYNC_REQUEST", 328},
      {"MC_PUSH_SYNC_RESPONSE", 329},
      {"MC_DHT_ANNOUNCE_REQUEST", 342},
      {"MC_DHT_ANNOUNCE_RESPONSE", 343},
      {"MC_BROADCAST_REQUEST", 344},
      {"MC_BROADCAST_RESPONSE", 345},
      {"MC_CHECK_PEER_EXPIRED_REQUEST", 346},
      {"MC_CHECK_PEER_EXPIRED_RESPONSE", 347},
      {"MC_ISSUE_TOKEN_CHANGED_REQUEST", 352},
      {"MC_ISSUE_TOKEN_CHANGED_RESPONSE", 353},
      {"MC_ISSUE_DEVICE_INFO_REQUEST", 354},
      {"MC_ISSUE_DEVICE_INFO_RESPONSE", 355},
      {"MC_ISSUE_PUSH_DEVICE_INFO_REQUEST", 356},
      {"MC_ISSUE_PUSH_DEVICE_INFO_RESPONSE", 357},
      {"MC_ISSUE_PUSH_DEVICE_META_REQUEST", 358},
      {"MC_ISSUE_PUSH_DEVICE_META_RESPONSE", 359},
      {"MC_ISSUE_PUSH_SYNC_INFO_REQUEST", 360},
      {"MC_ISSUE_PUSH_SYNC_INFO_RESPONSE", 361},
      {"MC_ISSUE_PUSH_TREE_INFO_REQUEST", 362},
      {"MC_ISSUE_PUSH_TREE_INFO_RESPONSE", 363},
      {"MC_REPORT_DATA_REQUEST", 364},
      {"MC_REPORT_DATA_RESPONSE", 365},
      {"MC_REPORT_UI_MONITOR_REQUEST", 366},
      {"MC_REPORT_UI_MONITOR_RESPONSE", 367},
      {"MC_ROUTE_STARTUP_REQUEST", 368},
      {"MC_ROUTE_STARTUP_RESPONSE", 369},
      {"MC_ROUTE_SHUTDOWN_REQUEST", 370},
      {"MC_ROUTE_SHUTDOWN_RESPONSE", 371},
      {"MC_DISCOVER_SET_BACKGROUND_REQUEST", 372},
      {"MC_DISCOVER_SET_BACKGROUND_RESPONSE", 373},
      {"MC_DISCOVER_SET_FOREGROUND_REQUEST", 374},
      {"MC_DISCOVER_SET_FOREGROUND_RESPONSE", 375},
      {"MC_QUERY_CACHE_UPDATE_REQUEST", 376},
      {"MC_QUERY_CACHE_UPDATE_RESPONSE", 377},
      {"MC_UPDATE_ALL_TREE_PAIR_STATUS_REQUEST", 378},
      {"MC_UPDATE_ALL_TREE_PAIR_STATUS_RESPONSE", 379},
      {"MC_DEVICE_ADD_REQUEST", 400},
      {"MC_DEVICE_ADD_RESPONSE", 401},
      {"MC_REMOTE_DEVICE_SHOW_REQUEST", 402},
      {"MC_REMOTE_DEVICE_SHOW_RESPONSE", 403},
      {"MC_DATABASE_INIT_REQUEST", 404},
      {"MC_DATABASE_INIT_RESPONSE", 405},
      {"MC_MONITOR_ENABLE_REQUEST", 406},
      {"MC_MONITOR_ENABLE_RESPONSE", 407},
      {"MC_MONITOR_DISABLE_REQUEST", 408},
      {"MC_MONITOR_DISABLE_RESPONSE", 409},
      {"MC_SYNC_ADD_REQUEST", 410},
      {"MC_SYNC_ADD_RESPONSE", 411},
      {"MC_SYNC_DEL_REQUEST", 412},
      {"MC_SYNC_DEL_RESPONSE", 413},
      {"MC_SYNC_QUERY_REQUEST", 414},
      {"MC_SYNC_QUERY_RESPONSE", 415},
      {"MC_TREE_ADD_REQUEST", 416},
      {"MC_TREE_ADD_RESPONSE", 417},
      {"MC_TREE_DEL_REQUEST", 418},
      {"MC_TREE_DEL_RESPONSE", 419},
      {"MC_REMOTE_TREE_ADD_REQUEST", 420},
      {"MC_REMOTE_TREE_ADD_RESPONSE", 421},
      {"MC_TREE_SHOW_REQUEST", 422},
      {"MC_TREE_SHOW_RESPONSE", 423},
      {"MC_ADD_FAVORITE_REQUEST", 424},
      {"MC_ADD_FAVORITE_RESPONSE", 425},
      {"MC_TEST_FIND_REQUEST", 426},
      {"MC_TEST_FIND_RESPONSE", 427},
      {"MC_LIST_SYNC_REQUEST", 428},
      {"MC_LIST_SYNC_RESPONSE", 429},
      {"MC_DHT_ANNOUNCE_ENABLE_REQUEST", 430},
      {"MC_DHT_ANNOUNCE_ENABLE_RESPONSE", 431},
      {"MC_DHT_ANNOUNCE_DISABLE_REQUEST", 432},
      {"MC_DHT_ANNOUNCE_DISABLE_RESPONSE", 433},
      {"MC_BROADCAST_ENABLE_REQUEST", 434},
      {"MC_BROADCAST_ENABLE_RESPONSE", 435},
      {"MC_BROADCAST_DISABLE_REQUEST", 436},
      {"MC_BROADCAST_DISABLE_RESPONSE", 437},
      {"MC_AUTO_SYNC_ENABLE_REQUEST", 438},
      {"MC_AUTO_SYNC_ENABLE_RESPONSE", 439},
      {"MC_AUTO_SYNC_DISABLE_REQUEST", 440},
      {"MC_AUTO_SYNC_DISABLE_RESPONSE", 441},
      {"MC_SET_ACCOUNT_REQUEST", 442},
      {"MC_SET_ACCOUNT_RESPONSE", 443},
      {"MC_SYNC_SHOW_REQUEST", 444},
      {"MC_SYNC_SHOW_RESPONSE", 445},
      {"MC_DISCOVER_CACHE_CLEAR_REQUEST", 446},
      {"MC_DISCOVER_CACHE_CLEAR_RESPONSE", 447},
      {"MC_DEVICE_INFO_ENABLE_REQUEST", 448},
      {"MC_DEVICE_INFO_ENABLE_RESPONSE", 449},
      {"MC_DEVICE_INFO_DISABLE_REQUEST", 450},
      {"MC_DEVICE_INFO_DISABLE_RESPONSE", 451},
      {"MC_PUSH_DEVICE_INFO_ENABLE_REQUEST", 452},
      {"MC_PUSH_DEVICE_INFO_ENABLE_RESPONSE", 453},
      {"MC_PUSH_DEVICE_INFO_DISABLE_REQUEST", 454},
      {"MC_PUSH_DEVICE_INFO_DISABLE_RESPONSE", 455},
      {"MC_STARTUP_DISCOVER_DEVICE_REQUEST", 456},
      {"MC_STARTUP_DISCOVER_DEVICE_RESPONSE", 457},
      {"MC_SHUTDOWN_DISCOVER_DEVICE_REQUEST", 458},
      {"MC_SHUTDOWN_DISCOVER_DEVICE_RESPONSE", 459},
      {"MC_GET_DISCOVERED_DEVICE_REQUEST", 460},
      {"MC_GET_DISCOVERED_DEVICE_RESPONSE", 461},
      {"MC_TEST_SHARE_SYNC_REQUEST", 462},
      {"MC_TEST_SHARE_SYNC_RESPONSE", 463},
      {"MC_STARTUP_DOWNLOAD_REQUEST", 464},
      {"MC_STARTUP_DOWNLOAD_RESPONSE", 465},
      {"MC_SHUTDOWN_DOWNLOAD_REQUEST", 466},
      {"MC_SHUTDOWN_DOWNLOAD_RESPONSE", 467},
      {"MC_BACKUP_ADD_REQUEST", 468},
      {"MC_BACKUP_ADD_RESPONSE", 469},
      {"MC_BACKUP_DEL_REQUEST", 470},
      {"MC_BACKUP_DEL_RESPONSE", 471},
      {"MC_BACKUP_SHOW_REQUEST", 472},
      {"MC_BACKUP_SHOW_RESPONSE", 473},
      {"MC_ADD_BACKUP_TARGET_DEVICE_REQUEST", 474},
      {"MC_ADD_BACKUP_TARGET_DEVICE_RESPONSE", 475},
      {"MC_DEL_BACKUP_TARGET_DEVICE_REQUEST", 476},
      {"MC_DEL_BACKUP_TARGET_DEVICE_RESPONSE", 477},
      {"MC_SET_BACKUP_ROOT_REQUEST", 478},
      {"MC_SET_BACKUP_ROOT_RESPONSE", 479},
      {"MC_SET_TEST_PLATFORM_REQUEST", 480},
      {"MC_SET_TEST_PLATFORM_RESPONSE", 481},
      {"MC_CLEAR_TEST_PLATFORM_REQUEST", 482},
      {"MC_CLEAR_TEST_PLATFORM_RESPONSE", 483},
      {"MC_SET_SYNC_MODE_REQUEST", 484},
      {"MC_SET_SYNC_MODE_RESPONSE", 485},
      {"MC_GET_SYNC_MODE_REQUEST", 486},
      {"MC_GET_SYNC_MODE_RESPONSE", 487},
      {"MC_QUERY_TREE_PAIR_STATUS_REQUEST", 488},
      {"MC_QUERY_TREE_PAIR_STATUS_RESPONSE", 489},
      {"MC_SET_TREE_ROOT_REQUEST", 490},
      {"MC_SET_TREE_ROOT_RESPONSE", 491},
      {"MC_DEL_BACKUP_TARGET_REQUEST", 492},
      {"MC_DEL_BACKUP_TARGET_RESPONSE", 493},
      {"MC_SET_SHARE_SYNC_PERM_REQUEST", 494},
      {"MC_SET_SHARE_SYNC_PERM_RESPONSE", 495},
      {"MC_GET_SHARE_SYNC_PERM_REQUEST", 496},
      {"MC_GET_SHARE_SYNC_PERM_RESPONSE", 497},
      {"MC_ANNOUNCE_TOKEN_CHANGED_ENABLE_REQUEST", 498},
      {"MC_ANNOUNCE_TOKEN_CHANGED_ENABLE_RESPONSE", 499},
      {"MC_ANNOUNCE_TOKEN_CHANGED_DISABLE_REQUEST", 500},
      {"MC_ANNOUNCE_TOKEN_CHANGED_DISABLE_RESPONSE", 501},
  };
  const google::protobuf::EnumDescriptor* e = MsgCode_descriptor();
  // Must precede the loop, which takes its bound from the enumeration but also indexes codes: with
  // more values than rows it would read past the end of the table.
  ASSERT_EQ(e->value_count(), static_cast<int>(std::size(codes)));
  for (int i = 0; i < e->value_count(); ++i) {
    SCOPED_TRACE(codes[i].name);
    // value(i) goes by position in the declaration, not by number: value(1) is MC_FIND_REQUEST,
    // whose number is 100. Two codes swapped in the schema therefore fail at both positions.
    EXPECT_EQ(e->value(i)->name(), codes[i].name);
    EXPECT_EQ(e->value(i)->number(), codes[i].value);
  }
}

// Covers the other ten enumerations by first name, first number and count, which is enough to fix
// their numbers because these run without gaps. Together with MsgCode that makes eleven, the total
// of the enumeration counts in the size test.
TEST(SchemaDescriptorTest, EnumerationsStartWhereTheWireExpects) {
  // An unset enumeration field reads as the first listed value; five start at 1, not 0.
  struct Case {
    const google::protobuf::EnumDescriptor* e;
    const char* first;
    int first_value;
    // With first_value this also fixes the last number, first_value + count - 1: MsgErrorCode
    // starts at 1 with 12 values and so ends at 12, while MsgSyncMode starts at 0 with 3 and ends
    // at 2.
    int count;
  };
  const Case cases[] = {
      {MsgErrorCode_descriptor(), "QE_GENERAL", 1, 12},
      {MsgEncryptLevel_descriptor(), "EL_NONE", 0, 3},
      {MsgSyncType_descriptor(), "ST_NORMAL", 0, 3},
      {MsgFileType_descriptor(), "FT_REG", 0, 2},
      {MsgFileStatus_descriptor(), "FS_NORMAL", 0, 2},
      {MsgReportEventType_descriptor(), "ET_CREATE", 1, 6},
      {MsgDeviceType_descriptor(), "DT_LINUX", 1, 5},
      {MsgSyncPerm_descriptor(), "SP_RDONLY", 1, 5},
      {MsgSyncMode_descriptor(), "SM_AUTO", 0, 3},
      {MsgReportEventTypeIOS_descriptor(), "ET_CREATE_IOS", 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e->name());
    // Keeps value(0) and the loop below within range, as the loop is bounded by the table's count
    // and not by the enumeration's. A mismatch ends the test for the remaining enumerations too.
    ASSERT_EQ(c.e->value_count(), c.count);
    EXPECT_EQ(c.e->value(0)->name(), c.first);
    // Values run without gaps in declaration order.
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(c.e->value(i)->number(), c.first_value + i);
  }
  // The loop ties names to numbers only for the first value of each enumeration. Two later names
  // could trade places and still pass it, with the serialized size unchanged as well, so these
  // three are looked up by name. FindValueByName gives null for an unknown name, so a renamed
  // value must be renamed here too.
  EXPECT_EQ(MsgSyncMode_descriptor()->FindValueByName("SM_TIMER")->number(), 1);
  EXPECT_EQ(MsgSyncPerm_descriptor()->FindValueByName("SP_CREATOR_DELETE")->number(), 5);
  EXPECT_EQ(MsgDeviceType_descriptor()->FindValueByName("DT_IOS")->number(), 5);
}

// Fixes the position of each message in kernel.proto. Moving a declaration changes neither the
// serialized size nor the message count, so the size test cannot notice it; this list does.
TEST(SchemaDescriptorTest, KernelMessagesAreDeclaredInWireOrder) {
  const char* const order[] = {
      "MsgHead",
      "MsgError",
      "MsgRefreshRequest",
      "MsgRefreshResponse",
      "MsgSyncRequest",
      "MsgSyncResponse",
      "MsgPushSyncMeta",
      "MsgFilterPushSyncMetaRequest",
      "MsgFilterPushSyncMetaResponse",
      "MsgPushSyncRequest",
      "MsgSyncAddRequest",
      "MsgTreeInfo",
      "MsgSyncInfo",
      "MsgSyncAddResponse",
      "MsgSyncQueryRequest",
      "MsgSyncQueryResponse",
      "MsgSyncDelRequest",
      "MsgSetRoutePortRequest",
      "MsgSetDiscoverPortRequest",
      "MsgDiscoverPeerEraseRequest",
      "MsgSyncBlob",
      "MsgTreeAddRequest",
      "MsgTreeAddResponse",
      "MsgTreeDelRequest",
      "MsgStat",
      "MsgFindRequest",
      "MsgRemoteMeta",
      "MsgFindResponse",
      "MsgMonitorWatchAddRequest",
      "MsgMonitorWatchDelRequest",
      "MsgReportEvent",
      "MsgMonitorReportEventRequest",
      "MsgAnnounceTokenChangedRequest",
      "MsgAnnounceExitRequest",
      "MsgDevice",
      "MsgTree",
      "MsgBackupSyncMode",
      "MsgSync",
      "MsgDeviceInfoRequest",
      "MsgDeviceInfoResponse",
      "MsgPushDeviceInfoRequest",
      "MsgIssueTokenChangedRequest",
      "MsgIssuePushDeviceMetaRequest",
      "MsgUri",
      "MsgIssueDeviceInfoRequest",
      "MsgIssuePushDeviceInfoRequest",
      "MsgIssuePushSyncInfoRequest",
      "MsgIssuePushTreeInfoRequest",
      "MsgDeviceMetaResponse",
      "MsgShareSyncRequest",
      "MsgShareSyncResponse",
      "MsgFindFileRequest",
      "MsgFindFileResponse",
      "MsgPushBackupInfoRequest",
      "MsgPushBackupInfoResponse",
      "MsgDeviceAddRequest",
      "MsgRemoteDeviceShowResult",
      "MsgRemoteDeviceShowResponse",
      "MsgRemoteTreeAddRequest",
      "MsgRemoteTreeAddResponse",
      "MsgTreeShowResponse",
      "MsgSyncShowResponse",
      "MsgAddFavoriteRequest",
      "MsgTestFindRequest",
      "MsgTestFindResponse",
      "MsgListSyncRequest",
      "MsgFileMeta",
      "MsgListSyncResponse",
      "MsgSetAccountRequest",
      "MsgReportDataRequest",
      "MsgStartupDiscoverDeviceRequest",
      "MsgStartupDiscoverDeviceResponse",
      "MsgShutdownDiscoverDeviceRequest",
      "MsgGetDiscoveredDeviceRequest",
      "MsgDiscoverDeviceInfo",
      "MsgGetDiscoveredDeviceResponse",
      "MsgTestShareSyncRequest",
      "MsgStartupDownloadRequest",
      "MsgStartupDownloadResponse",
      "MsgShutdownDownloadRequest",
      "MsgBackupAddRequest",
      "MsgBackupAddResponse",
      "MsgBackupDelRequest",
      "MsgBackupInfo",
      "MsgBackupShowResponse",
      "MsgAddBackupTargetDeviceRequest",
      "MsgDelBackupTargetDeviceRequest",
      "MsgSetBackupRootRequest",
      "MsgSetTestPlatformRequest",
      "MsgQueryTreePairStatusRequest",
      "MsgQueryTreePairStatusResponse",
      "MsgSetTreeRootRequest",
      "MsgDelBackupTargetRequest",
      "MsgSetSyncModeRequest",
      "MsgGetSyncModeRequest",
      "MsgGetSyncModeResponse",
      "MsgSetShareSyncPermRequest",
      "MsgGetShareSyncPermRequest",
      "MsgGetShareSyncPermResponse",
  };
  const FileDescriptor* file = File("kernel.proto");
  // Guards the indexing of order below, which runs up to the number of messages in the schema and
  // not to the length of the list.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(std::size(order)));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), order[i]) << "at index " << i;
  }
}

// Checks labels in two ways: totals per file for all three labels, and the exact message and field
// number of each optional field. The totals alone would miss one field becoming optional while
// another in the same file stops being so; the set shows which fields differ.
TEST(SchemaDescriptorTest, LabelsMatchTheFieldTables) {
  // The optional fields, all of them; every other singular field is required.
  const std::set<std::pair<std::string, int>> optional = {
      {"MsgSyncAddRequest", 3},
      {"MsgTreeInfo", 4},
      {"MsgSyncQueryRequest", 2},
      {"MsgTreeAddRequest", 3},
      {"MsgDevice", 7},
      {"MsgDevice", 8},
      {"MsgBackupSyncMode", 3},
      {"MsgSync", 7},
      {"MsgSync", 8},
      {"MsgDeviceInfoRequest", 1},
      {"MsgDeviceInfoRequest", 2},
      {"MsgDeviceInfoRequest", 3},
      {"MsgDeviceInfoRequest", 4},
      {"MsgDeviceInfoResponse", 2},
      {"MsgDeviceInfoResponse", 3},
      {"MsgIssuePushDeviceMetaRequest", 1},
      {"MsgIssueDeviceInfoRequest", 1},
      {"MsgIssueDeviceInfoRequest", 2},
      {"MsgIssuePushDeviceInfoRequest", 1},
      {"MsgIssuePushSyncInfoRequest", 2},
      {"MsgPushBackupInfoRequest", 2},
      {"MsgAddBackupTargetDeviceRequest", 3},
  };
  // The expected totals of one schema. Each field has exactly one label, so a row adds up to the
  // file's field count: 185 + 22 + 21 = 228 for kernel.proto. A new field raises one of them, and
  // a changed label moves one from a total to another.
  struct Count {
    const char* file;
    int required, optional, repeated;
  };
  const Count counts[] = {
      {"kernel.proto", 185, 22, 21},
      {"transfer.proto", 0, 0, 1},
      {"fsevent_report_request_ios.proto", 3, 0, 1},
  };
  // Lives outside the loop because the expected set spans all files. The message name without its
  // package is enough as a key, since all three files share the package "qv" and names within it
  // are unique.
  std::set<std::pair<std::string, int>> found_optional;
  for (const Count& c : counts) {
    SCOPED_TRACE(c.file);
    int required = 0, opt = 0, repeated = 0;
    const FileDescriptor* file = File(c.file);
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor* d = file->message_type(m);
      for (int f = 0; f < d->field_count(); ++f) {
        const FieldDescriptor* fd = d->field(f);
        if (fd->is_required()) ++required;
        if (fd->is_repeated()) ++repeated;
        if (fd->is_optional()) {
          ++opt;
          found_optional.insert({d->name(), fd->number()});
        }
      }
    }
    EXPECT_EQ(required, c.required);
    EXPECT_EQ(opt, c.optional);
    EXPECT_EQ(repeated, c.repeated);
  }
  // Equality works in both directions: an optional field missing from the list fails, and so does
  // a listed field that is no longer optional. The set has 22 entries, the same as the optional
  // total for kernel.proto, as the other two files have none.
  EXPECT_EQ(found_optional, optional);
}

// Walks all fields of all messages and limits them to the forms this schema uses: six field types,
// no packing, no deprecated fields, defaults only where listed, and numbers without unexpected
// gaps. Failures are recorded without stopping, so one run reports every deviation, with message
// and field named by the traces.
TEST(SchemaDescriptorTest, FieldShapesStayWithinTheWireFormat) {
  for (const Descriptor* d : AllMessages()) {
    SCOPED_TRACE(d->full_name());
    EXPECT_EQ(d->full_name(), "qv." + d->name());
    EXPECT_EQ(d->nested_type_count(), 0);
    // An enumeration declared inside a message would not appear in the file's enum_type_count, so
    // the size test's count relies on this.
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->extension_range_count(), 0);
    std::vector<int> numbers;
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* fd = d->field(f);
      SCOPED_TRACE(fd->name());
      numbers.push_back(fd->number());
      // Other types encode the same value differently: -1 takes ten bytes as int32 but one as
      // sint32. The type is a single small number in the descriptor, so such a change would not
      // show in its serialized size.
      switch (fd->type()) {
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_BOOL:
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_ENUM:
        case FieldDescriptor::TYPE_MESSAGE:
          break;
        default:
          ADD_FAILURE() << "unexpected type " << fd->type_name();
      }
      // Packing changes the bytes of a repeated scalar. Three one-byte values under a one-byte tag
      // take 6 bytes unpacked, a tag for each, but 5 packed, with one tag and one length for all.
      EXPECT_FALSE(fd->is_packed());
      EXPECT_FALSE(fd->options().deprecated());
      // Enumerations count as scalars here, since only messages and strings are excluded. The
      // comparison below holds both ways: vclock in MsgStat must be a repeated scalar, and no
      // other field may be one.
      const bool repeated_scalar = fd->is_repeated() &&
                                   fd->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE &&
                                   fd->cpp_type() != FieldDescriptor::CPPTYPE_STRING;
      EXPECT_EQ(repeated_scalar, d->name() == "MsgStat" && fd->name() == "vclock");
      // Only the two `since` fields declare a default, and they stay required.
      const bool has_default = fd->has_default_value();
      // has_default_value is true only for a default written in the schema, so an explicit 0
      // counts although an int64 without one also reads as 0. A `since` field that loses its
      // declaration fails here, as does another field that gains one.
      EXPECT_EQ(has_default, fd->name() == "since");
      if (has_default) {
        EXPECT_TRUE(fd->is_required());
        EXPECT_EQ(fd->default_value_int64(), 0);
      }
    }
    // The numbers were collected in declaration order, so comparing vectors also requires the
    // fields to be declared in ascending order. Three fields must be numbered 1, 2, 3, and a
    // message without fields gives two empty lists. The two named exceptions are a skipped 5 and a
    // single field numbered 3; a new field has to be added to those lists by hand.
    std::vector<int> expected;
    if (d->name() == "MsgBackupInfo") {
      expected = {1, 2, 3, 4, 6};
    } else if (d->name() == "MsgGetShareSyncPermResponse") {
      expected = {3};
    } else {
      for (int i = 1; i <= d->field_count(); ++i) expected.push_back(i);
    }
    EXPECT_EQ(numbers, expected);
  }
}

// Tries an empty body on all 102 messages and compares the full set of those that accept it. The
// 14 listed have only optional or repeated fields, or none; the other 88 must refuse. Adding the
// first required field to a listed message, or removing the last one from another, changes the
// result.
TEST(SchemaDescriptorTest, EmptyInputParsesOnlyForMessagesWithoutRequiredFields) {
  // Zero bytes are a valid body exactly for these; any required field makes them incomplete.
  const std::set<std::string> parses_empty = {
      "qv.TarGetFileList",
      "qv.MsgFilterPushSyncMetaResponse",
      "qv.MsgSyncQueryResponse",
      "qv.MsgRemoteMeta",
      "qv.MsgDeviceInfoRequest",
      "qv.MsgIssuePushDeviceMetaRequest",
      "qv.MsgIssueDeviceInfoRequest",
      "qv.MsgIssuePushDeviceInfoRequest",
      "qv.MsgRemoteDeviceShowResponse",
      "qv.MsgTreeShowResponse",
      "qv.MsgSyncShowResponse",
      "qv.MsgTestFindResponse",
      "qv.MsgListSyncResponse",
      "qv.MsgBackupShowResponse",
  };
  std::set<std::string> parsed;
  for (const Descriptor* d : AllMessages()) {
    // GetPrototype returns a shared default instance that stays with the factory; New() makes a
    // separate message from it, which the unique_ptr owns and frees after each turn.
    std::unique_ptr<google::protobuf::Message> msg(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    // ParseFromString is exactly this; spelled out to keep the runtime from logging each refusal.
    if (msg->ParsePartialFromString("") && msg->IsInitialized()) parsed.insert(d->full_name());
  }
  // Sets compare without regard to declaration order, and a failure prints both, so the message
  // that changed can be found by name.
  EXPECT_EQ(parsed, parses_empty);
}

}  // namespace
}  // namespace qv
