/*
 * Generates uuids through libuuid and checks text for that same lower-case form.
 */
#include "core/foundation/base/uuid.h"

#include <uuid/uuid.h>

namespace qv {

void OsGenUuid(std::string* out) {
  uuid_t id;
  uuid_generate(id);
  char text[37];
  uuid_unparse_lower(id, text);
  // uuid_unparse_lower also writes a closing NUL, hence the 37-byte buffer; the string takes the
  // 36 characters.
  out->assign(text, 36);
}

bool IsValidUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace qv
