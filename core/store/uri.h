// The address of one table of the content store: "Content://<authority><path>".
#ifndef QV_CORE_STORE_URI_H_
#define QV_CORE_STORE_URI_H_

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>

namespace qv {

// A value type: copied freely, compared and hashed by its text form. Copies share one immutable
// text, so a batch whose every step names the same table holds it once.
class Uri {
 public:
  Uri();
  Uri(std::string schema, std::string authority, std::string path);
  // Copies only: a moved-from Uri would have no text.
  Uri(const Uri&) = default;
  Uri& operator=(const Uri&) = default;

  const std::string& AsString() const { return rep_->text; }
  const std::string& GetSchema() const { return rep_->schema; }
  const std::string& GetAuthority() const { return rep_->authority; }
  const std::string& GetPath() const { return rep_->path; }
  // The part of the path after its last "/" ("" for "/"; the whole path when it has no "/").
  std::string GetLastPathSegment() const;

  bool operator==(const Uri& other) const { return AsString() == other.AsString(); }
  bool operator!=(const Uri& other) const { return AsString() != other.AsString(); }

 private:
  struct Rep {
    std::string schema;
    std::string authority;
    std::string path;
    std::string text;
  };
  std::shared_ptr<const Rep> rep_;
};

struct UriHash {
  size_t operator()(const Uri& uri) const { return std::hash<std::string>()(uri.AsString()); }
};

}  // namespace qv

template <>
struct std::hash<qv::Uri> : qv::UriHash {};

#endif  // QV_CORE_STORE_URI_H_
