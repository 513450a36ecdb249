// The path arguments of the core's API: absolute roots and tree-relative paths, accepted only in
// a form that names a place beneath their start, and used in their normalised form.
#ifndef QV_CORE_SERVICE_API_PATHS_H_
#define QV_CORE_SERVICE_API_PATHS_H_

#include <string>

namespace qv {

// An absolute folder (a tree root, a backup root): begins with "/", no NUL, no ".." that climbs
// above "/", and normalises. out receives the normalised form.
bool NormalizeApiRoot(const std::string& in, std::string* out);
// A tree-relative path ("/" is the whole tree): the same rules.
bool NormalizeApiRelativePath(const std::string& in, std::string* out);

}  // namespace qv

#endif  // QV_CORE_SERVICE_API_PATHS_H_
