// The column values of one insert or update, in order.
#ifndef QV_CORE_STORE_CONTENT_VALUES_H_
#define QV_CORE_STORE_CONTENT_VALUES_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace qv {

// Value types shared by ContentValues entries and Selection arguments.
enum ContentValueType {
  CONTENT_VALUE_INT32 = 0,
  CONTENT_VALUE_INT64 = 1,
  CONTENT_VALUE_TEXT = 2,
  CONTENT_VALUE_BLOB = 3,
};

// Texts and blobs are copied unless the caller passes copy = false, in which case the caller's
// memory must stay valid until the statement has run. Keys are not copied: pass the COLUMN_
// constants of the table classes, which live for the whole process. A key must occur only once,
// since values are bound by position.
//
// Thread contract: built and used by one thread.
class ContentValues {
 public:
  // Kept small: a batch of a whole tree's rows holds one per column of every row.
  struct ContentValue {
    int32_t type = CONTENT_VALUE_INT32;
    int32_t size = 0;  // blob bytes
    const char* key = nullptr;
    int64_t number = 0;          // an INT32 or INT64 value
    const void* data = nullptr;  // a text (null binds SQL NULL) or a blob
  };

  explicit ContentValues(int reserve = 0);
  virtual ~ContentValues();
  ContentValues(ContentValues&&) = default;
  ContentValues& operator=(ContentValues&&) = default;
  ContentValues(const ContentValues&) = delete;
  ContentValues& operator=(const ContentValues&) = delete;

  // Room for n values in all, so a writer that knows its column count allocates once.
  void Reserve(int n);

  void Put(const char* key, bool value);
  void Put(const char* key, int32_t value);
  void Put(const char* key, int64_t value);
  void Put(const char* key, const char* text, bool copy = true);
  void Put(const char* key, const std::string& text, bool copy = true);
  void Put(const char* key, const void* bytes, int32_t size, bool copy = true);
  // Bytes given as chars (a std::string's data) are a blob, not a text.
  void Put(const char* key, const char* bytes, int32_t size, bool copy = true) {
    Put(key, static_cast<const void*>(bytes), size, copy);
  }

  int GetCount() const { return static_cast<int>(values_.size()); }
  const char* GetKey(int i) const { return values_[i].key; }
  int GetType(int i) const { return values_[i].type; }
  // Each getter answers for a value of its own type and gives 0 or null for any other.
  int32_t GetInt32(int i) const {
    return values_[i].type == CONTENT_VALUE_INT32 ? static_cast<int32_t>(values_[i].number) : 0;
  }
  int64_t GetInt64(int i) const {
    return values_[i].type == CONTENT_VALUE_INT64 ? values_[i].number : 0;
  }
  const char* GetString(int i) const {
    return values_[i].type == CONTENT_VALUE_TEXT ? static_cast<const char*>(values_[i].data)
                                                 : nullptr;
  }
  const void* GetBlobBase(int i) const {
    return values_[i].type == CONTENT_VALUE_BLOB ? values_[i].data : nullptr;
  }
  int32_t GetBlobSize(int i) const { return values_[i].size; }

 private:
  std::vector<ContentValue> values_;
  // Copied texts and blobs; each block keeps its address while the object lives or moves.
  std::vector<std::unique_ptr<std::string>> blocks_;
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_VALUES_H_
