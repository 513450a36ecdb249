// The address of one table of the content store: "Content://<authority><path>".
#ifndef QV_CORE_STORE_SQLITE_URI_H_
#define QV_CORE_STORE_SQLITE_URI_H_

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>

namespace qv {

// A value type: copied freely, compared and hashed by its text form. Copies share one immutable
// set of texts, so a batch step's copy costs no allocation.
//
// Thread contract: any thread; a Uri never changes after construction.
class Uri {
 public:
  Uri() = default;
  Uri(std::string schema, std::string authority, std::string path);

  const std::string& AsString() const { return parts().text; }
  const std::string& GetSchema() const { return parts().schema; }
  const std::string& GetAuthority() const { return parts().authority; }
  const std::string& GetPath() const { return parts().path; }
  // The part of the path after its last "/" ("" for "/"; the whole path when it has no "/").
  std::string GetLastPathSegment() const;

  bool operator==(const Uri& other) const {
    return parts_ == other.parts_ || AsString() == other.AsString();
  }
  bool operator!=(const Uri& other) const { return !(*this == other); }

 private:
  struct Parts {
    std::string schema;
    std::string authority;
    std::string path;
    std::string text;
  };
  const Parts& parts() const { return parts_ != nullptr ? *parts_ : Empty(); }
  static const Parts& Empty();

  std::shared_ptr<const Parts> parts_;
};

struct UriHash {
  size_t operator()(const Uri& uri) const { return std::hash<std::string>()(uri.AsString()); }
};

}  // namespace qv

template <>
struct std::hash<qv::Uri> : qv::UriHash {};

#endif  // QV_CORE_STORE_SQLITE_URI_H_
