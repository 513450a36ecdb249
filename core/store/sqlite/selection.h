// A WHERE condition with the arguments bound to its "?" placeholders.
#ifndef QV_CORE_STORE_SQLITE_SELECTION_H_
#define QV_CORE_STORE_SQLITE_SELECTION_H_

#include <stdarg.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/store/sqlite/content_values.h"

namespace qv {

// The template may format column names and integers; every text or blob value stands in it as
// "?" and is appended with Put, in the order of the placeholders. Texts and blobs are copied
// unless the caller passes copy = false.
//
// Thread contract: built and used by one thread.
class Selection {
 public:
  struct Argument {
    int type = CONTENT_VALUE_INT32;
    int32_t i32 = 0;
    int64_t i64 = 0;
    const char* text = nullptr;  // null binds SQL NULL
    const void* blob = nullptr;
    int32_t size = 0;
  };

  // No condition.
  Selection();
  // The WHERE text is fmt formatted printf-style; a null fmt means no condition.
  explicit Selection(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  virtual ~Selection();
  Selection(Selection&&) = default;
  Selection& operator=(Selection&&) = default;
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  // Replaces the WHERE text; a null fmt clears it.
  void SetWhereV(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

  // The WHERE text, or null when it is empty.
  const char* GetWhere() const { return where_.empty() ? nullptr : where_.c_str(); }

  void Put(bool value);
  void Put(int32_t value);
  void Put(int64_t value);
  void Put(const char* text, bool copy = true);
  void Put(const std::string& text, bool copy = true);
  void Put(const void* bytes, int32_t size, bool copy = true);
  // Bytes given as chars (a std::string's data) are a blob, not a text.
  void Put(const char* bytes, int32_t size, bool copy = true) {
    Put(static_cast<const void*>(bytes), size, copy);
  }

  // A condition, for use inside a template, that is true exactly for the values of column that
  // begin with a prefix byte for byte: "(<column> >= ? AND <column> < ?)". LIKE would not do:
  // it ignores ASCII case and reads "_" and "%" in the prefix as wildcards.
  static std::string PrefixCondition(const char* column);
  // Binds the two placeholders of PrefixCondition for prefix.
  void PutPrefix(const std::string& prefix);

  int GetCount() const { return static_cast<int>(args_.size()); }
  int GetType(int i) const { return args_[i].type; }
  int32_t GetInt32(int i) const { return args_[i].i32; }
  int64_t GetInt64(int i) const { return args_[i].i64; }
  const char* GetString(int i) const { return args_[i].text; }
  const void* GetBlobBase(int i) const { return args_[i].blob; }
  int32_t GetBlobSize(int i) const { return args_[i].size; }

 private:
  std::string where_;
  std::vector<Argument> args_;
  ValueCopies copies_;
};

}  // namespace qv

#endif  // QV_CORE_STORE_SQLITE_SELECTION_H_
