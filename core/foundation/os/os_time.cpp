/*
 * Converts gettimeofday readings to whole units, dropping the remainder.
 */
#include "core/foundation/os/os_time.h"

#include <sys/time.h>

namespace qv {

int64_t OsTimeInS() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

int64_t OsTimeInMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Widened first so that the product is computed in 64 bits.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace qv
