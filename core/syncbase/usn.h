// The process-wide update sequence number stamped into every File row a scan or a sync writes;
// peers ask for the rows changed since the highest usn they hold.
#ifndef QV_CORE_SYNCBASE_USN_H_
#define QV_CORE_SYNCBASE_USN_H_

#include <stdint.h>

#include <string>

#include "core/foundation/atomic_int.h"
#include "core/foundation/errors.h"

namespace qv {

// 0 after load; seeded once per start of the core by GetMaxUsnFromContent, then only incremented.
extern AtomicInt64 usn;

// The next update sequence number; unique across threads.
int64_t GetUsn();

// The highest usn in the tree's File table (0 for an empty table); ERR_CONTENT when the table
// cannot be read (no provider for the tree).
[[nodiscard]] err_t GetTreeMaxUsnFromContent(const std::string& tree_uuid, int64_t* max_usn);

// Seeds usn with one more than the highest usn of every normal tree's File table. The first
// failure is returned and usn left as it was. Called by start-up before any worker runs.
[[nodiscard]] err_t GetMaxUsnFromContent();

}  // namespace qv

#endif  // QV_CORE_SYNCBASE_USN_H_
