/*
 * Refuses names that cannot be a child folder, then rewrites separators in a copy of the rest.
 */
#include "core/store/models/path_component.h"

namespace qv {

err_t MakePathComponent(const std::string& name, std::string* out) {
  if (name.empty() || name == "." || name == "..") return ERR_INVALID_PATH;
  std::string component = name;
  for (char& c : component) {
    if (c == '/' || c == '\0') c = '_';
  }
  *out = std::move(component);
  return ERR_OK;
}

}  // namespace qv
