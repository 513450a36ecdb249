// Feeds arbitrary bytes to the tar reader as a received stream would arrive.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>

#include <sstream>
#include <string>

#include "core/transfer/tar.h"
#include "core/transfer/tar_stream_callbacks.h"

// Parses headers through the client read table, decodes each path and mode, and drains a regular
// entry's data so that the next th_read starts where a header should be.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  qv::TarCallbacks cb = qv::TarClientReadCallbacks();
  qv::TAR* t = nullptr;
  if (qv::tar_open_raw(&t, &cb, qv::TAR_GNU, O_RDONLY, &in) != 0) return 0;
  char chunk[4096];
  while (qv::th_read(t) == 0) {
    std::string path = qv::th_get_pathname(t);
    (void)qv::th_get_mode(t);
    if (qv::th_is_directory(t) || !qv::th_is_regular(t)) continue;
    int64_t left = qv::th_get_size(t);
    bool ok = true;
    // A 5000-byte entry takes reads of 4096 and 904. A size beyond the input ends at the first
    // short read.
    while (left > 0 && ok) {
      size_t n = left > 4096 ? 4096 : static_cast<size_t>(left);
      ok = qv::TarRead(t, chunk, n) == static_cast<ssize_t>(n);
      left -= static_cast<int64_t>(n);
    }
    if (!ok) break;
  }
  qv::tar_close_raw(t);
  return 0;
}
