#include "core/foundation/base/errors.h"

namespace qv {
namespace {

// Indexed by the code; the texts are what users and peers' logs have always shown, quirks kept.
// One row per code, its name in a comment; kept as written, one column of texts.
// clang-format off
constexpr const char* kErrTexts[] = {
    "Success",                   // ERR_OK
    "Kernel have not startup",   // ERR_KERNEL_NOT_STARTUP
    "General error",             // ERR_GENERAL
    "Read config fail",          // ERR_CONFIG
    "Existing Device",           // ERR_DEVICE_EXIST
    "Nonexistent Device",        // ERR_DEVICE_NOENT
    "Existing Sync",             // ERR_SYNC_EXIST
    "Nonexistent Sync",          // ERR_SYNC_NOENT
    "Existing Tree",             // ERR_TREE_EXIST
    "Nonexistent Tree",          // ERR_TREE_NOENT
    "Nested Tree",               // ERR_NESTED_TREE
    "Nonexistent Directory",     // ERR_DIR_NOENT
    "Existing Favourite",        // ERR_FAVOURITE_EXIST
    "Nonexistent Favourite",     // ERR_FAVOURITE_NOENT
    "Existing SyncList",         // ERR_SYNCLIST_EXIST
    "Nonexistent SyncList",      // ERR_SYNCLIST_NOENT
    "SyncDir mismatch",          // ERR_SYNCDIR_MISMATCH
    "Zmq error",                 // ERR_ZMQ
    "Receive message timeout",   // ERR_TIMEOUT
    "New fail",                  // ERR_NEW_FAIL
    "Encrypt or decrypt fail",   // ERR_CIPHER
    "Bad path",                  // ERR_BAD_PATH
    "OS IO error",               // ERR_OS_IO
    "Os Socket error",           // ERR_OS_SOCKET
    "Os Thread error",           // ERR_OS_THREAD
    "Os Timer error",            // ERR_OS_TIMER
    "Invalid Message",           // ERR_INVALID_MSG
    "Permission Deny",           // ERR_PERMISSION_DENY
    "Content handle error",      // ERR_CONTENT
    "Sqlite error",              // ERR_SQLITE
    "Address already in use",    // ERR_ADDRINUSE
    "Invalid port",              // ERR_INVALID_PORT
    "Invalid SyncBlob",          // ERR_INVALID_SYNCBLOB
    "Invalid uuid",              // ERR_INVALID_UUID
    "Untrusted",                 // ERR_UNTRUSTED
    "Monitor handle fail",       // ERR_MONITOR
    "SyncList handle fail",      // ERR_SYNCLIST
    "Invalid Method",            // ERR_INVALID_METHOD
    "Task abort due to cancel",  // ERR_CANCEL
    "Put task fail",             // ERR_PUT_FAIL
    "Tar error",                 // ERR_TAR
    "Refused",                   // ERR_REFUSED
    "Get tmp dir fail",          // ERR_GET_TMP_DIR
    "Get tree root fail",        // ERR_GET_TREE_ROOT
    "Invalid format",            // ERR_INVALID_FORMAT
    "SSL error",                 // ERR_SSL
    "Get certificate fail",      // ERR_GET_CERT
    "Get private key fail",      // ERR_GET_PRIVATE_KEY
    "Private key fail",          // ERR_PRIVATE_KEY
    "Get CA fail",               // ERR_GET_CA
    "Invalid Tree ID",           // ERR_INVALID_TREE_ID
    "Http return error",         // ERR_HTTP_RETURN
    // Two blanks before "has": the text as every build has printed it.
    "The limit on the total number of startup discover  has been reached",  // ERR_DISCOVER_LIMIT
    "Nonexistent Discover ID",        // ERR_DISCOVER_ID_NOENT
    "Nonexistent Download task ID",   // ERR_DOWNLOAD_ID_NOENT
    "File Noent",                     // ERR_FILE_NOENT
    "Version Incompatible",           // ERR_VERSION_INCOMPATIBLE
    "Invalid path",                   // ERR_INVALID_PATH
    "Not a directory",                // ERR_NOT_DIR
    "Backup dst exists",              // ERR_BACKUP_DST_EXIST
    "Backup src exists",              // ERR_BACKUP_SRC_EXIST
    "ShareSync Noent",                // ERR_SHARESYNC_NOENT
    "ShareSync is disconnected",      // ERR_SHARESYNC_DISCONNECT
    "Not sync creator",               // ERR_NOT_SYNC_CREATOR
    "Is sync creator",                // ERR_IS_SYNC_CREATOR
    "Sync already has creator",       // ERR_SYNC_CREATOR_EXIST
    "Two hosts answer as this device",  // ERR_DEVICE_AMBIGUOUS
    "Database damaged",                 // ERR_DATABASE_DAMAGED
    "Main database emptied",            // ERR_MAIN_DATABASE_EMPTIED
    "Data folder not writable",         // ERR_DATA_NOT_WRITABLE
    "This device answers at the address recorded for it",  // ERR_DEVICE_RECORDED_ELSEWHERE
    "Folder missing or not mounted",    // ERR_FOLDER_NOT_MOUNTED
    "Tree waits for a copy of its database",  // ERR_TREE_AWAITING_COPY
    "Data folder in use by another process",  // ERR_DATA_FOLDER_IN_USE
};
// clang-format on
static_assert(sizeof(kErrTexts) / sizeof(kErrTexts[0]) == kErrCount);

}  // namespace

const char* quorvel_strerror(err_t err) {
  int code = static_cast<int>(err);
  if (code < 0 || code >= kErrCount) return "Unknown error";
  return kErrTexts[code];
}

}  // namespace qv
