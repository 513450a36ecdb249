/*
 * Joins the three parts into the address text once, at construction, so later reads, comparisons
 * and hashes reuse it; a default-constructed Uri reads one static empty set instead.
 */
#include "core/store/sqlite/uri.h"

#include <utility>

namespace qv {

const Uri::Parts& Uri::Empty() {
  static const Parts empty;
  return empty;
}

Uri::Uri(std::string schema, std::string authority, std::string path) {
  auto parts = std::make_shared<Parts>();
  parts->schema = std::move(schema);
  parts->authority = std::move(authority);
  parts->path = std::move(path);
  // The 3 is the length of "://": "Content", "A" and "/x/y" reserve 7 + 3 + 1 + 4 = 15 bytes.
  parts->text.reserve(parts->schema.size() + 3 + parts->authority.size() + parts->path.size());
  parts->text.append(parts->schema).append("://").append(parts->authority).append(parts->path);
  parts_ = std::move(parts);
}

std::string Uri::GetLastPathSegment() const {
  const std::string& path = GetPath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return path.substr(slash + 1);
}

}  // namespace qv
