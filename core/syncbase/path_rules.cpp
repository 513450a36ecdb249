/*
 * Puts paths into one normal form and decides which paths are ignored or may be accepted from a
 * peer. Normalising rewrites the text in place, while the ignore and peer checks only read a view
 * and change nothing. The peer check does not repair a path: it walks the components and refuses
 * the first bad one, reusing the ignore rules on each name.
 */
#include "core/syncbase/path_rules.h"

#include <string.h>

namespace qv {
namespace {

constexpr std::string_view kIgnoredDirNames[] = {"$RECYCLE.BIN", "RECYCLER", ".thumbnails",
                                                 "System Volume Information"};
// Both limits are inclusive, since the checks refuse only sizes greater than these.
constexpr size_t kMaxPeerPathBytes = 4096;
constexpr size_t kMaxPeerComponentBytes = 255;

// Text that ends in "/" gives an empty name, which matches none of the ignore rules.
std::string_view LastComponent(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

char* normalize_path_for_linux(char* path) {
  const bool absolute = path[0] == '/';
  // The output never runs ahead of the input, so it is written over the text being read.
  size_t w = 0;
  if (absolute) path[w++] = '/';
  const size_t out_start = w;
  size_t r = 0;
  for (;;) {
    while (path[r] == '/') ++r;
    if (path[r] == '\0') break;
    size_t begin = r;
    while (path[r] != '/' && path[r] != '\0') ++r;
    size_t len = r - begin;
    if (len == 1 && path[begin] == '.') continue;
    if (len == 2 && path[begin] == '.' && path[begin + 1] == '.') {
      // Nothing is left to remove: an absolute path stays at the root, a relative one would climb
      // above its start and fails.
      if (w == out_start) {
        if (absolute) continue;  // nothing above the root
        return nullptr;
      }
      // For "/a/b/.." the output so far is "/a/b" with w = 4; cut walks back to 3, just after the
      // separator, and w becomes 2, leaving "/a".
      size_t cut = w;
      while (cut > out_start && path[cut - 1] != '/') --cut;
      // cut is just after the separator (or at the start): drop the separator too, except the
      // leading "/" of an absolute path.
      w = cut > out_start ? cut - 1 : out_start;
      continue;
    }
    if (w > out_start) path[w++] = '/';
    // Source and destination share one buffer and may overlap, so memcpy would not do here.
    memmove(path + w, path + begin, len);
    w += len;
  }
  path[w] = '\0';
  return path;
}

bool NormalizePath(std::string* path) {
  if (path->empty()) return true;
  char* out = normalize_path_for_linux(path->data());
  if (out == nullptr) return false;
  // The terminator now sits at or before the old end; without the resize the string would keep
  // stale bytes after it.
  path->resize(strlen(out));
  return true;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool IsRelativePath(const std::string& path) {
  return !path.empty() && (path[0] == '/' || path[0] == '\\');
}

bool IsIgnoreFile(std::string_view path) {
  return LastComponent(path) == SYNC_FILE_TASKS_META_FILE;
}

bool IsIgnoreDir(std::string_view path) {
  std::string_view name = LastComponent(path);
  // A prefix match, so ".qvtmA1b2C3" counts too. substr clamps to the length of a shorter name, so
  // no length check is needed.
  if (name.substr(0, strlen(PULL_DATA_TEMP_DIR)) == PULL_DATA_TEMP_DIR) return true;
  for (std::string_view ignored : kIgnoredDirNames) {
    if (name == ignored) return true;
  }
  return false;
}

bool IsInIgnoreDir(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::string_view rest = path.substr(1);
  if (rest.substr(0, strlen(PULL_DATA_TEMP_DIR)) == PULL_DATA_TEMP_DIR) return true;
  for (std::string_view ignored : kIgnoredDirNames) {
    if (rest.substr(0, ignored.size()) != ignored) continue;
    // The name must end here or be followed by "/", so "/RECYCLER/x" matches but "/RECYCLERx" does
    // not.
    if (rest.size() == ignored.size() || rest[ignored.size()] == '/') return true;
  }
  return false;
}

bool IsAcceptablePeerPath(std::string_view path, int allow) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() > kMaxPeerPathBytes) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.size() == 1) return (allow & kPeerPathAllowRoot) != 0;
  // Compares all the text after the first "/", so the exception holds only at the top of the tree:
  // "/a/.quorvel.meta" goes on to the loop and is refused.
  if ((allow & kPeerPathAllowPushMeta) != 0 && path.substr(1) == SYNC_FILE_TASKS_META_FILE) {
    return true;
  }
  size_t begin = 1;
  for (;;) {
    size_t end = path.find('/', begin);
    std::string_view name =
        path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    // The empty name covers both "//" and a trailing "/": in "/a/" the last round starts at the
    // end of the text and sees an empty component.
    if (name.empty() || name == "." || name == "..") return false;
    if (name.size() > kMaxPeerComponentBytes) return false;
    // The push metadata file is a file: nothing lies below it either.
    if (IsIgnoreDir(name) || IsIgnoreFile(name)) return false;
    if (end == std::string_view::npos) return true;
    begin = end + 1;
  }
}

}  // namespace qv
