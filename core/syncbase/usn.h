// The process-wide update sequence number stamped into every File row a scan or a sync writes;
// peers ask for the rows changed since the highest usn they hold.
#ifndef QV_CORE_SYNCBASE_USN_H_
#define QV_CORE_SYNCBASE_USN_H_

#include <stdint.h>

#include "core/foundation/base/atomic_int.h"

namespace qv {

// 0 after load; seeded once per start of the core by GetMaxUsnFromContent
// (core/store/models/usn_content.h), then only incremented.
extern AtomicInt64 usn;

// The next update sequence number; unique across threads.
int64_t GetUsn();

}  // namespace qv

#endif  // QV_CORE_SYNCBASE_USN_H_
