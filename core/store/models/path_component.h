// Names that become folder names (a device name or a backup name under a backup root) come from
// users and peers; each must stay one path component.
#ifndef QV_CORE_STORE_MODELS_PATH_COMPONENT_H_
#define QV_CORE_STORE_MODELS_PATH_COMPONENT_H_

#include <string>

#include "core/foundation/base/errors.h"

namespace qv {

// *out = name with every "/" and NUL byte replaced by "_". ERR_INVALID_PATH, *out untouched, for
// a name that would still not name a child folder: "", "." and "..".
[[nodiscard]] err_t MakePathComponent(const std::string& name, std::string* out);

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_PATH_COMPONENT_H_
