// The push metadata file: one serialised MsgPushSyncMeta that ends every PUT stream of a sync and
// describes the pushed rows. The sending side writes it at its tree root; the receiving side reads
// it from the received folder, maps the sender's version-vector slots onto its own and turns the
// rows into FileStat records. What a peer sends is checked here: size, message, slot layout,
// every row's path and vector.
#ifndef QV_CORE_SYNC_PUSH_SYNC_META_H_
#define QV_CORE_SYNC_PUSH_SYNC_META_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/syncbase/file_stat.h"
#include "kernel.pb.h"
#include "push_meta_rows.pb.h"

namespace qv {

// A metadata file larger than this is refused unread.
inline constexpr int64_t kMaxPushSyncMetaSize = 64LL * 1024 * 1024;

// Writes data to path in one write, creating or truncating the file; a symbolic link at path is
// refused, not followed. ERR_OS_IO unless the whole data was written and the file closed.
[[nodiscard]] err_t CreateFile(const std::string& path, std::string_view data);

// Reads the metadata file at path (a link is not followed) and parses it. ERR_OS_IO when it
// cannot be opened or examined, is empty, larger than kMaxPushSyncMetaSize or short read;
// ERR_INVALID_MSG when it does not parse (a required field missing included).
[[nodiscard]] err_t ReadPushSyncMetaFile(const std::string& path, MsgPushSyncMeta* meta);
// The parse alone, with the size checks; path only names the file in log lines.
[[nodiscard]] err_t ParsePushSyncMeta(std::string_view bytes, const std::string& path,
                                      MsgPushSyncMeta* meta);

// The same file read with its rows left encoded (a parsed row takes several times its encoded
// size): the same checks and the same results as ReadPushSyncMetaFile, every row parsed once to
// check it and then dropped. PushedRow parses a row again.
[[nodiscard]] err_t ReadPushSyncMetaRows(const std::string& path, MsgPushSyncMetaRows* meta);
[[nodiscard]] err_t ParsePushSyncMetaRows(std::string_view bytes, const std::string& path,
                                          MsgPushSyncMetaRows* meta);
// Row i of a file that ReadPushSyncMetaRows accepted; false when it does not parse.
bool PushedRow(const MsgPushSyncMetaRows& meta, int i, MsgStat* out);

// The sender's slot layout mapped onto a local one.
struct PushSlotMap {
  std::vector<int32_t> index_map;  // sender slot i -> local slot
  std::vector<std::string> added;  // sender uuids unknown here, in the sender's order
  int slots = 0;                   // local count + added count
};
// ERR_INVALID_MSG for a layout that repeats a uuid, names a malformed uuid or holds more than
// kMaxVclockSlots slots.
[[nodiscard]] err_t MapPushSlots(const MsgRemoteMeta& meta, const std::vector<std::string>& known,
                                 PushSlotMap* out);
[[nodiscard]] err_t MapPushSlots(const MsgRemoteMetaRows& meta,
                                 const std::vector<std::string>& known, PushSlotMap* out);

// Every pushed row that passes FileStat::FromPeer, in the order of the file, with its vector in
// the local layout. Returns the number of refused rows (logged once by the caller).
int ConvertPushedRows(const MsgRemoteMeta& meta, const PushSlotMap& map,
                      std::vector<std::unique_ptr<FileStat>>* rows);

}  // namespace qv

#endif  // QV_CORE_SYNC_PUSH_SYNC_META_H_
