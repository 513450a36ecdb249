// One row of a tree's File table in memory.
#ifndef QV_CORE_SYNCBASE_FILE_STAT_H_
#define QV_CORE_SYNCBASE_FILE_STAT_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/syncbase/vector_clock.h"

namespace qv {

class ICursor2;
class MsgStat;
struct OsFileStat;

// A plain record, owned by whoever made it; not shared between threads.
struct FileStat {
  // Projections of the File table; the cursor forms read the columns by these positions.
  static const char* const file_projs_without_remote_vclock[];
  static constexpr int file_projs_without_remote_vclock_len = 12;
  static const char* const file_projs_with_remote_vclock[];
  static constexpr int file_projs_with_remote_vclock_len = 13;

  FileStat() = default;
  // From a cursor over the 12-column projection; vclock stays empty.
  explicit FileStat(ICursor2* cursor);
  // From a cursor over the 13-column projection; with with_vclock the vector is read in the
  // stored layout (local_vclock, then the remote_vclock blob).
  FileStat(ICursor2* cursor, bool with_vclock);
  // As above, the vector remapped into n slots by the index map; local_vclock keeps the stored
  // column value.
  FileStat(ICursor2* cursor, bool with_vclock, const std::vector<int32_t>& index_map, int n);
  // A scanned entry: root is given without a trailing "/" and cut from the front of the path.
  FileStat(const OsFileStat& stat, const std::string& root);
  // A row from a peer; local_vclock is slot 0 of the remapped vector. Peer input goes through
  // FromPeer, which checks what this constructor takes on trust.
  FileStat(const MsgStat& stat, const std::vector<int32_t>& index_map, int n);

  // The checked form for rows received from peers: ERR_INVALID_PATH when the path is not an
  // acceptable tree-relative path, ERR_INVALID_MSG when the vector does not fit the layout
  // (VectorClock::FromPeer). *out is untouched on failure.
  [[nodiscard]] static err_t FromPeer(const MsgStat& stat, const std::vector<int32_t>& index_map,
                                      int n, FileStat* out);

  // The wire form: every required field set, vclock = every slot in slot order.
  void ToMsgStat(MsgStat* out) const;

  int32_t id = -1;
  int32_t type = 1;    // 1 file, 2 directory
  int32_t status = 1;  // 1 normal, 2 removed (the row stays)
  int64_t mtime = 0;   // milliseconds
  int64_t length = 0;
  int64_t usn = -1;
  std::string sha1;
  int32_t attr = 0;  // always equal to unix_attr
  int32_t unix_attr = 0;
  int32_t android_attr = 0;
  int32_t win_attr = 0;
  VectorClock vclock;
  int32_t local_vclock = 0;
  std::string path;  // tree-relative, beginning with "/"

 private:
  void ReadColumns(ICursor2* cursor);
  void CopyFields(const MsgStat& stat);
};

}  // namespace qv

#endif  // QV_CORE_SYNCBASE_FILE_STAT_H_
