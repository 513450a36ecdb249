#include "core/foundation/base/file_change.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/base/string_format.h"

namespace qv {

namespace {

// The longest name the folder's file system takes; NAME_MAX where it does not say.
size_t NameMax(const std::string& dir) {
  long max = pathconf(dir.empty() ? "/" : dir.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<size_t>(max) : static_cast<size_t>(NAME_MAX);
}

// The first `limit` bytes of name at most, never ending inside a UTF-8 sequence.
std::string Utf8Prefix(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

}  // namespace

bool IsSystemRootDir(const std::string& path) { return path == "/"; }

bool HasMtimeChanged(int64_t a, int64_t b) { return a != b; }

bool HasAttrChanged(int a, int b) { return a != b; }

void GenConflictFilePath(std::string* out, const std::string& tree_root, const std::string& path) {
  // A tree at "/" prefixes nothing, so no "//" arises.
  std::string prefix = IsSystemRootDir(tree_root) ? std::string() : tree_root;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t name_max = NameMax(prefix + dir);
  std::string suffix;
  for (int n = 1;; ++n) {
    StringFormat(&suffix, ".conflict.%d", n);
    // A name at the file system's limit loses bytes of its own, never the suffix that tells the
    // copy apart.
    size_t room = name_max > suffix.size() ? name_max - suffix.size() : 0;
    *out = dir + Utf8Prefix(base, room) + suffix;
    // lstat rather than access: a dangling link is an entry too, and must not be replaced.
    struct stat st;
    if (lstat((prefix + *out).c_str(), &st) == 0) continue;
    // Only a missing entry is free. Any other failure (an unreadable folder, a path past PATH_MAX)
    // fails for every number alike: the name is left for the caller's own check to refuse.
    return;
  }
}

}  // namespace qv
