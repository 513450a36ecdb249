#include "core/service/api_paths.h"

#include "core/syncbase/path_rules.h"

namespace qv {
namespace {

// True when a ".." component would lead above the path's start. Normalisation alone drops such a
// component at the top, which would quietly turn "/../x" into "/x".
bool ClimbsAboveStart(const std::string& path) {
  int depth = 0;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + begin, end - begin);
    if (part == "..") {
      if (depth == 0) return true;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    begin = end + 1;
  }
  return false;
}

bool NormalizeChecked(const std::string& in, std::string* out) {
  if (in.find('\0') != std::string::npos || ClimbsAboveStart(in)) return false;
  std::string normal = in;
  if (!NormalizePath(&normal)) return false;
  *out = normal;
  return true;
}

}  // namespace

bool NormalizeApiRoot(const std::string& in, std::string* out) {
  return IsAbsolutePath(in) && NormalizeChecked(in, out);
}

bool NormalizeApiRelativePath(const std::string& in, std::string* out) {
  // Tree-relative paths of this system begin with "/"; the backslash form is another platform's.
  return IsAbsolutePath(in) && IsRelativePath(in) && NormalizeChecked(in, out);
}

}  // namespace qv
