// Feeds arbitrary bytes to the path rules and the version-vector blob form, checking the
// properties receivers rely on: an acceptable peer path is already normal, normalising twice
// changes nothing, and blobs decode to whole slots only.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/syncbase/path_rules.h"
#include "core/syncbase/vector_clock.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool HasBadComponent(const std::string& path) {
  if (path.empty() || path == "/") return false;
  size_t begin = path[0] == '/' ? 1 : 0;
  for (;;) {
    size_t end = path.find('/', begin);
    std::string name =
        path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (name.empty() || name == "." || name == "..") return true;
    if (end == std::string::npos) return false;
    begin = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  for (int allow : {int{qv::kPeerPathEntry}, qv::kPeerPathAllowRoot | qv::kPeerPathAllowPushMeta}) {
    if (!qv::IsAcceptablePeerPath(input, allow)) continue;
    std::string normal = input;
    Check(qv::NormalizePath(&normal));
    Check(normal == input);
    Check(!qv::IsInIgnoreDir(input) || input == "/");
  }
  (void)qv::IsIgnoreDir(input);
  (void)qv::IsIgnoreFile(input);

  if (memchr(data, 0, size) == nullptr) {
    std::string once = input;
    if (qv::NormalizePath(&once)) {
      Check(once.size() <= input.size());
      Check(!HasBadComponent(once));
      std::string twice = once;
      Check(qv::NormalizePath(&twice));
      Check(twice == once);
    }
  }

  qv::VectorClock blob(data, static_cast<int>(size));
  Check(blob.size() == static_cast<int>(size / 4));
  qv::VectorClock stored(7, data, static_cast<int>(size));
  Check(stored.RemoteBlob() == input.substr(0, size / 4 * 4));
  if (size > 0) {
    // A map taken from the first bytes, some entries out of range: never written past n slots.
    int n = data[0] % 8;
    std::vector<int32_t> map;
    for (size_t i = 1; i < size && i < 9; ++i) map.push_back(static_cast<int8_t>(data[i]) % 10);
    qv::VectorClock remapped(7, data, static_cast<int>(size), map, n);
    Check(remapped.size() == n);
  }
  return 0;
}
