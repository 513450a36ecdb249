/*
 * Builds the text of a Uri once, at construction, into a block that its copies share, so reading
 * or comparing it later joins nothing.
 */
#include "core/store/uri.h"

#include <utility>

namespace qv {

Uri::Uri() {
  static const std::shared_ptr<const Rep> kEmpty = std::make_shared<const Rep>();
  rep_ = kEmpty;
}

Uri::Uri(std::string schema, std::string authority, std::string path) {
  auto rep = std::make_shared<Rep>();
  rep->text.reserve(schema.size() + 3 + authority.size() + path.size());
  // Joined before the moves below, which leave the three parts without their contents.
  rep->text.append(schema).append("://").append(authority).append(path);
  rep->schema = std::move(schema);
  rep->authority = std::move(authority);
  rep->path = std::move(path);
  rep_ = std::move(rep);
}

std::string Uri::GetLastPathSegment() const {
  const std::string& path = rep_->path;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return path.substr(slash + 1);
}

}  // namespace qv
