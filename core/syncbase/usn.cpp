/*
 * Hands out sequence numbers through one atomic operation, without a lock.
 */
#include "core/syncbase/usn.h"

namespace qv {

AtomicInt64 usn(0);

int64_t GetUsn() { return usn.FetchAndInc(1); }

}  // namespace qv
