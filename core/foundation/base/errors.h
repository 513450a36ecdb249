// Status codes of every core operation and their fixed texts.
#ifndef QV_CORE_FOUNDATION_BASE_ERRORS_H_
#define QV_CORE_FOUNDATION_BASE_ERRORS_H_

namespace qv {

// Fixed to int so that any value that reaches quorvel_strerror is a valid err_t.
enum [[nodiscard]] err_t : int{
    // Zero is success, so an err_t used as a condition is true on failure. quorvel_strerror uses
    // the number of a code as its index into the text table in errors.cpp; inserting or
    // renumbering a code therefore means moving its row there as well. As the enum is nodiscard, a
    // call that drops its err_t draws a compiler warning unless it is cast to void.
    ERR_OK = 0,
    ERR_KERNEL_NOT_STARTUP = 1,
    ERR_GENERAL = 2,
    // config_test.cpp also expects this from Config::GenDeviceRootForBackup before a backup root
    // is set, with the output string left unchanged.
    ERR_CONFIG = 3,
    ERR_DEVICE_EXIST = 4,
    ERR_DEVICE_NOENT = 5,
    ERR_SYNC_EXIST = 6,
    ERR_SYNC_NOENT = 7,
    ERR_TREE_EXIST = 8,
    ERR_TREE_NOENT = 9,
    ERR_NESTED_TREE = 10,
    ERR_DIR_NOENT = 11,
    ERR_FAVOURITE_EXIST = 12,
    ERR_FAVOURITE_NOENT = 13,
    ERR_SYNCLIST_EXIST = 14,
    ERR_SYNCLIST_NOENT = 15,
    ERR_SYNCDIR_MISMATCH = 16,
    ERR_ZMQ = 17,
    ERR_TIMEOUT = 18,
    ERR_NEW_FAIL = 19,
    ERR_CIPHER = 20,
    ERR_BAD_PATH = 21,
    ERR_OS_IO = 22,
    ERR_OS_SOCKET = 23,
    ERR_OS_THREAD = 24,
    ERR_OS_TIMER = 25,
    ERR_INVALID_MSG = 26,
    ERR_PERMISSION_DENY = 27,
    ERR_CONTENT = 28,
    ERR_SQLITE = 29,
    ERR_ADDRINUSE = 30,
    ERR_INVALID_PORT = 31,
    ERR_INVALID_SYNCBLOB = 32,
    ERR_INVALID_UUID = 33,
    ERR_UNTRUSTED = 34,
    ERR_MONITOR = 35,
    ERR_SYNCLIST = 36,
    ERR_INVALID_METHOD = 37,
    ERR_CANCEL = 38,
    ERR_PUT_FAIL = 39,
    ERR_TAR = 40,
    ERR_REFUSED = 41,
    ERR_GET_TMP_DIR = 42,
    ERR_GET_TREE_ROOT = 43,
    ERR_INVALID_FORMAT = 44,
    ERR_SSL = 45,
    ERR_GET_CERT = 46,
    ERR_GET_PRIVATE_KEY = 47,
    ERR_PRIVATE_KEY = 48,
    ERR_GET_CA = 49,
    ERR_INVALID_TREE_ID = 50,
    ERR_HTTP_RETURN = 51,
    ERR_DISCOVER_LIMIT = 52,
    ERR_DISCOVER_ID_NOENT = 53,
    ERR_DOWNLOAD_ID_NOENT = 54,
    ERR_FILE_NOENT = 55,
    ERR_VERSION_INCOMPATIBLE = 56,
    ERR_INVALID_PATH = 57,
    ERR_NOT_DIR = 58,
    ERR_BACKUP_DST_EXIST = 59,
    ERR_BACKUP_SRC_EXIST = 60,
    ERR_SHARESYNC_NOENT = 61,
    ERR_SHARESYNC_DISCONNECT = 62,
    ERR_NOT_SYNC_CREATOR = 63,
    ERR_IS_SYNC_CREATOR = 64,
    ERR_SYNC_CREATOR_EXIST = 65,
    ERR_DEVICE_AMBIGUOUS = 66,
    ERR_DATABASE_DAMAGED = 67,
    ERR_MAIN_DATABASE_EMPTIED = 68,
    ERR_DATA_NOT_WRITABLE = 69,
    ERR_DEVICE_RECORDED_ELSEWHERE = 70,
    ERR_FOLDER_NOT_MOUNTED = 71,
    ERR_TREE_AWAITING_COPY = 72,
};

// Exclusive upper bound of the codes quorvel_strerror looks up; a negative code, or one at or past
// this bound, never reaches the table. It is written by hand rather than derived from the enum.
inline constexpr int kErrCount = 73;

// The fixed English text of a code; a value outside the table gets "Unknown error".
const char* quorvel_strerror(err_t err);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_BASE_ERRORS_H_
