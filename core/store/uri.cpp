#include "core/store/uri.h"

#include <utility>

namespace qv {

Uri::Uri(std::string schema, std::string authority, std::string path)
    : schema_(std::move(schema)), authority_(std::move(authority)), path_(std::move(path)) {
  text_.reserve(schema_.size() + 3 + authority_.size() + path_.size());
  text_.append(schema_).append("://").append(authority_).append(path_);
}

std::string Uri::GetLastPathSegment() const {
  size_t slash = path_.rfind('/');
  if (slash == std::string::npos) return path_;
  return path_.substr(slash + 1);
}

}  // namespace qv
