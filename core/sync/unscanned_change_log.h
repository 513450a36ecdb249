// A decision that waits because the local file changed since its last scan meets that file again
// at every sync pass until the scan runs (every half hour by default), and again in every push
// that carries the path. Why it waits is said once per file, and said again only once the file's
// row has changed (a scan recorded it, a sync wrote it) and the decision still waits.
#ifndef QV_CORE_SYNC_UNSCANNED_CHANGE_LOG_H_
#define QV_CORE_SYNC_UNSCANNED_CHANGE_LOG_H_

#include <stdint.h>

#include <string>

namespace qv {

// Thread contract: any thread (sync workers and the inner workers that apply pushes); one mutex
// guards what was said.
class UnscannedChangeLog {
 public:
  // True when the line for path in the tree is to be logged now: the first time for the row state
  // row_usn (the usn of the row the decision was made from, -1 without a row). What it remembers is
  // bounded; past that it starts afresh, and a file may be named once more.
  static bool Say(const std::string& tree_uuid, const std::string& path, int64_t row_usn);
};

}  // namespace qv

#endif  // QV_CORE_SYNC_UNSCANNED_CHANGE_LOG_H_
