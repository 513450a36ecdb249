#include "core/foundation/file_change.h"

#include <sys/stat.h>

#include "core/foundation/string_format.h"

namespace qv {

bool IsSystemRootDir(const std::string& path) { return path == "/"; }

bool HasMtimeChanged(int64_t a, int64_t b) { return a != b; }

bool HasAttrChanged(int a, int b) { return a != b; }

void GenConflictFilePath(std::string* out, const std::string& tree_root, const std::string& path) {
  // A tree at "/" prefixes nothing, so no "//" arises.
  std::string prefix = IsSystemRootDir(tree_root) ? std::string() : tree_root;
  for (int n = 1;; ++n) {
    StringFormat(out, "%s.conflict.%d", path.c_str(), n);
    // lstat rather than access: a dangling link is an entry too, and must not be replaced.
    struct stat st;
    if (lstat((prefix + *out).c_str(), &st) != 0) return;
  }
}

}  // namespace qv
