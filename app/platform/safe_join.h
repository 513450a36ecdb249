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

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_SAFE_JOIN_H_
