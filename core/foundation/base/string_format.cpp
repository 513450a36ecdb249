#include "core/foundation/base/string_format.h"

#include <stdio.h>
#include <string.h>

namespace qv {
namespace {

// Most lines the core formats fit in this; longer ones cost a second pass.
constexpr int kFirstReserve = 200;

// Formats into *out from byte offset `at` on, growing as needed. Returns the length of the
// formatted part, or -1 with *out cut back to `at`.
int FormatAt(std::string* out, size_t at, const char* fmt, va_list args) {
  int reserve = kFirstReserve;
  for (;;) {
    out->resize(at + static_cast<size_t>(reserve));
    // Every attempt must read the arguments from the start again.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(out->data() + at, static_cast<size_t>(reserve), fmt, copy);
    va_end(copy);
    if (n < 0) {
      out->resize(at);
      return -1;
    }
    if (n < reserve) {
      out->resize(at + static_cast<size_t>(n));
      return n;
    }
    reserve = n + 1;
  }
}

}  // namespace

int StringFormat(std::string* out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = StringFormatV(out, fmt, args);
  va_end(args);
  return n;
}

int StringFormatV(std::string* out, const char* fmt, va_list args) {
  return FormatAt(out, 0, fmt, args);
}

int StringAppendFormat(std::string* out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = FormatAt(out, out->size(), fmt, args);
  va_end(args);
  return n;
}

int StringImplode(std::string* out, const char* const* values, int count, const char* separator) {
  for (int i = 0; i < count; ++i) {
    if (i > 0) out->append(separator);
    out->append(values[i]);
  }
  return 0;
}

bool StringStartsWith(const char* str, const char* prefix) {
  if (str == nullptr || prefix == nullptr) return str == prefix;
  return strncmp(str, prefix, strlen(prefix)) == 0;
}

}  // namespace qv
