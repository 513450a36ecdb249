// Wall-clock time. Neither function is monotonic: the clock can be set back. Intervals that must
// not jump (timers) use the steady clock instead.
#ifndef QV_CORE_FOUNDATION_OS_OS_TIME_H_
#define QV_CORE_FOUNDATION_OS_OS_TIME_H_

#include <stdint.h>

namespace qv {

// Seconds since 1970.
int64_t OsTimeInS();
// Milliseconds since 1970.
int64_t OsTimeInMs();

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_OS_TIME_H_
