#include "core/store/sqlite/selection.h"

#include <string.h>

#include "core/foundation/base/string_format.h"

namespace qv {

Selection::Selection() = default;

Selection::Selection(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  SetWhereV(fmt, args);
  va_end(args);
}

Selection::~Selection() = default;

void Selection::SetWhereV(const char* fmt, va_list args) {
  if (fmt == nullptr) {
    where_.clear();
    return;
  }
  StringFormatV(&where_, fmt, args);
}

void Selection::Put(bool value) { Put(static_cast<int32_t>(value ? 1 : 0)); }

void Selection::Put(int32_t value) {
  Argument a;
  a.type = CONTENT_VALUE_INT32;
  a.i32 = value;
  args_.push_back(a);
}

void Selection::Put(int64_t value) {
  Argument a;
  a.type = CONTENT_VALUE_INT64;
  a.i64 = value;
  args_.push_back(a);
}

void Selection::Put(const char* text, bool copy) {
  Argument a;
  a.type = CONTENT_VALUE_TEXT;
  if (text != nullptr && copy) {
    a.text = copies_.CopyText(text, strlen(text));
  } else {
    a.text = text;
  }
  args_.push_back(a);
}

void Selection::Put(const std::string& text, bool copy) {
  Argument a;
  a.type = CONTENT_VALUE_TEXT;
  if (copy) {
    a.text = copies_.CopyText(text.data(), text.size());
  } else {
    a.text = text.c_str();
  }
  args_.push_back(a);
}

void Selection::Put(const void* bytes, int32_t size, bool copy) {
  Argument a;
  a.type = CONTENT_VALUE_BLOB;
  a.size = size < 0 ? 0 : size;
  if (copy && bytes != nullptr && a.size > 0) {
    a.blob = copies_.CopyBytes(bytes, static_cast<size_t>(a.size));
  } else {
    a.blob = bytes;
  }
  args_.push_back(a);
}

std::string Selection::PrefixCondition(const char* column) {
  std::string out;
  StringFormat(&out, "(%s >= ? AND %s < ?)", column, column);
  return out;
}

void Selection::PutPrefix(const std::string& prefix) {
  // Texts compare byte for byte (BINARY collation), so the texts that begin with the prefix are
  // exactly those from the prefix up to, not including, the prefix with its last byte raised by
  // one. Trailing 0xff bytes cannot be raised and drop out first.
  std::string upper = prefix;
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xff) upper.pop_back();
  Put(prefix);
  if (upper.empty()) {
    // No text bound: every text sorts before every blob, so an empty blob is an open end.
    Argument a;
    a.type = CONTENT_VALUE_BLOB;
    args_.push_back(a);
    return;
  }
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  Put(upper);
}

}  // namespace qv
