#ifndef QV_APP_PLATFORM_SAFE_JOIN_H_
#define QV_APP_PLATFORM_SAFE_JOIN_H_

#include <QString>
#include <optional>

namespace qv::platform {

// Joins a tree-relative path ("/a/b", "a/b"; "/" or "" is the base itself) onto an absolute base
// folder. Refused (nullopt): a "." or ".." component, an empty component inside or at the end
// ("a//b", "a/"), a NUL character, a relative base, and any result that does not lie inside the
// base. The test is on the text; symbolic links are the caller's concern.
std::optional<QString> SafeJoin(const QString& base, const QString& relative);

// SafeJoin(base, folder + "/" + name) for the many names of one folder, with the folder joined
// once: what a listing needs, whose entries are the folder's path and one name each. A name is
// accepted when it is one component (not empty, ".", "..", no "/" and no NUL) and the folder
// joined.
class SafeChildJoin {
 public:
  SafeChildJoin(const QString& base, const QString& folder);

  bool Accepts(const QString& name) const;
  // Null when refused.
  std::optional<QString> Join(const QString& name) const;

 private:
  std::optional<QString> folder_;  // the folder on the base; null when refused
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_SAFE_JOIN_H_
