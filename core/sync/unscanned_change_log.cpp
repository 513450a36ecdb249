#include "core/sync/unscanned_change_log.h"

#include <functional>
#include <unordered_map>

#include "core/foundation/base/mutex.h"

namespace qv {

namespace {

// Files remembered at most; a key is a hash of the tree and the path, so a file costs a few dozen
// bytes whatever its path.
constexpr size_t kRemembered = 100000;

Mutex g_mutex;
std::unordered_map<size_t, int64_t> g_said GUARDED_BY(g_mutex);

}  // namespace

bool UnscannedChangeLog::Say(const std::string& tree_uuid, const std::string& path,
                             int64_t row_usn) {
  const size_t key = std::hash<std::string>()(tree_uuid + '\n' + path);
  MutexAuto lock(&g_mutex);
  auto found = g_said.find(key);
  if (found != g_said.end()) {
    if (found->second == row_usn) return false;
    found->second = row_usn;
    return true;
  }
  if (g_said.size() >= kRemembered) g_said.clear();
  g_said.emplace(key, row_usn);
  return true;
}

}  // namespace qv
