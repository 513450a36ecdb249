// The address of one table of the content store: "Content://<authority><path>".
#ifndef QV_CORE_STORE_URI_H_
#define QV_CORE_STORE_URI_H_

#include <stddef.h>

#include <functional>
#include <string>

namespace qv {

// A value type: copied freely, compared and hashed by its text form.
class Uri {
 public:
  Uri() = default;
  Uri(std::string schema, std::string authority, std::string path);

  const std::string& AsString() const { return text_; }
  const std::string& GetSchema() const { return schema_; }
  const std::string& GetAuthority() const { return authority_; }
  const std::string& GetPath() const { return path_; }
  // The part of the path after its last "/" ("" for "/"; the whole path when it has no "/").
  std::string GetLastPathSegment() const;

  bool operator==(const Uri& other) const { return text_ == other.text_; }
  bool operator!=(const Uri& other) const { return text_ != other.text_; }

 private:
  std::string schema_;
  std::string authority_;
  std::string path_;
  std::string text_;
};

struct UriHash {
  size_t operator()(const Uri& uri) const { return std::hash<std::string>()(uri.AsString()); }
};

}  // namespace qv

template <>
struct std::hash<qv::Uri> : qv::UriHash {};

#endif  // QV_CORE_STORE_URI_H_
