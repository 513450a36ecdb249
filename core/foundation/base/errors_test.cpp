/*
 * Checks the numbers and texts of error codes against a table written out a second time here.
 * Because the expected texts are not taken from errors.cpp, an edit made there alone shows up as a
 * failed comparison. A second test passes numbers outside the valid range, where quorvel_strerror
 * answers with one fixed text instead of indexing its table.
 */
#include "core/foundation/base/errors.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Every text: the user interface shows them and peers' logs have always carried them, so a typo
// in any one is a visible change.
TEST(ErrorsTest, EveryCodeHasItsFixedText) {
  // Rows stand in numeric order, because the loop below takes the row index as the expected value
  // of the code.
  struct Case {
    err_t code;
    const char* text;
  } cases[] = {
      {ERR_OK, "Success"},
      {ERR_KERNEL_NOT_STARTUP, "Kernel have not startup"},
      {ERR_GENERAL, "General error"},
      {ERR_CONFIG, "Read config fail"},
      {ERR_DEVICE_EXIST, "Existing Device"},
      {ERR_DEVICE_NOENT, "Nonexistent Device"},
      {ERR_SYNC_EXIST, "Existing Sync"},
      {ERR_SYNC_NOENT, "Nonexistent Sync"},
      {ERR_TREE_EXIST, "Existing Tree"},
      {ERR_TREE_NOENT, "Nonexistent Tree"},
      {ERR_NESTED_TREE, "Nested Tree"},
      {ERR_DIR_NOENT, "Nonexistent Directory"},
      {ERR_FAVOURITE_EXIST, "Existing Favourite"},
      {ERR_FAVOURITE_NOENT, "Nonexistent Favourite"},
      {ERR_SYNCLIST_EXIST, "Existing SyncList"},
      {ERR_SYNCLIST_NOENT, "Nonexistent SyncList"},
      {ERR_SYNCDIR_MISMATCH, "SyncDir mismatch"},
      {ERR_ZMQ, "Zmq error"},
      {ERR_TIMEOUT, "Receive message timeout"},
      {ERR_NEW_FAIL, "New fail"},
      {ERR_CIPHER, "Encrypt or decrypt fail"},
      {ERR_BAD_PATH, "Bad path"},
      {ERR_OS_IO, "OS IO error"},
      {ERR_OS_SOCKET, "Os Socket error"},
      {ERR_OS_THREAD, "Os Thread error"},
      {ERR_OS_TIMER, "Os Timer error"},
      {ERR_INVALID_MSG, "Invalid Message"},
      {ERR_PERMISSION_DENY, "Permission Deny"},
      {ERR_CONTENT, "Content handle error"},
      {ERR_SQLITE, "Sqlite error"},
      {ERR_ADDRINUSE, "Address already in use"},
      {ERR_INVALID_PORT, "Invalid port"},
      {ERR_INVALID_SYNCBLOB, "Invalid SyncBlob"},
      {ERR_INVALID_UUID, "Invalid uuid"},
      {ERR_UNTRUSTED, "Untrusted"},
      {ERR_MONITOR, "Monitor handle fail"},
      {ERR_SYNCLIST, "SyncList handle fail"},
      {ERR_INVALID_METHOD, "Invalid Method"},
      {ERR_CANCEL, "Task abort due to cancel"},
      {ERR_PUT_FAIL, "Put task fail"},
      {ERR_TAR, "Tar error"},
      {ERR_REFUSED, "Refused"},
      {ERR_GET_TMP_DIR, "Get tmp dir fail"},
      {ERR_GET_TREE_ROOT, "Get tree root fail"},
      {ERR_INVALID_FORMAT, "Invalid format"},
      {ERR_SSL, "SSL error"},
      {ERR_GET_CERT, "Get certificate fail"},
      {ERR_GET_PRIVATE_KEY, "Get private key fail"},
      {ERR_PRIVATE_KEY, "Private key fail"},
      {ERR_GET_CA, "Get CA fail"},
      {ERR_INVALID_TREE_ID, "Invalid Tree ID"},
      {ERR_HTTP_RETURN, "Http return error"},
      {ERR_DISCOVER_LIMIT, "The limit on the total number of startup discover  has been reached"},
      {ERR_DISCOVER_ID_NOENT, "Nonexistent Discover ID"},
      {ERR_DOWNLOAD_ID_NOENT, "Nonexistent Download task ID"},
      {ERR_FILE_NOENT, "File Noent"},
      {ERR_VERSION_INCOMPATIBLE, "Version Incompatible"},
      {ERR_INVALID_PATH, "Invalid path"},
      {ERR_NOT_DIR, "Not a directory"},
      {ERR_BACKUP_DST_EXIST, "Backup dst exists"},
      {ERR_BACKUP_SRC_EXIST, "Backup src exists"},
      {ERR_SHARESYNC_NOENT, "ShareSync Noent"},
      {ERR_SHARESYNC_DISCONNECT, "ShareSync is disconnected"},
      {ERR_NOT_SYNC_CREATOR, "Not sync creator"},
      {ERR_IS_SYNC_CREATOR, "Is sync creator"},
      {ERR_SYNC_CREATOR_EXIST, "Sync already has creator"},
      {ERR_DEVICE_AMBIGUOUS, "Two hosts answer as this device"},
      {ERR_DATABASE_DAMAGED, "Database damaged"},
      {ERR_MAIN_DATABASE_EMPTIED, "Main database emptied"},
      {ERR_DATA_NOT_WRITABLE, "Data folder not writable"},
      {ERR_DEVICE_RECORDED_ELSEWHERE, "This device answers at the address recorded for it"},
      {ERR_FOLDER_NOT_MOUNTED, "Folder missing or not mounted"},
      {ERR_TREE_AWAITING_COPY, "Tree waits for a copy of its database"},
      {ERR_DATA_FOLDER_IN_USE, "Data folder in use by another process"},
  };
  // Compares the row count with kErrCount while compiling. The loop below counts to kErrCount
  // rather than to the size of the array, so with fewer rows it would read past the end of cases.
  static_assert(sizeof(cases) / sizeof(cases[0]) == kErrCount);
  for (int i = 0; i < kErrCount; ++i) {
    SCOPED_TRACE(i);
    // Fixes the numbers themselves: row 18 must hold ERR_TIMEOUT, whose value is 18. Two swapped
    // rows fail here even though each code still matches its own text.
    EXPECT_EQ(static_cast<int>(cases[i].code), i);
    // Compares characters; EXPECT_EQ on two const char* would compare only the addresses.
    EXPECT_STREQ(quorvel_strerror(cases[i].code), cases[i].text);
  }
}

TEST(ErrorsTest, OutOfRangeHasFixedText) {
  // One value below the range, the first one past it and one far above. -1 exercises the code < 0
  // half of the check, and kErrCount the exact edge of the other half, where > in place of >=
  // would let it through to the table.
  for (int code : {-1, kErrCount, 1000}) {
    SCOPED_TRACE(code);
    // The cast is well defined for these unnamed values because err_t has int as its fixed
    // underlying type.
    EXPECT_STREQ(quorvel_strerror(static_cast<err_t>(code)), "Unknown error");
  }
}

}  // namespace
}  // namespace qv
