// The column values of one insert or update, in order.
#ifndef QV_CORE_STORE_SQLITE_CONTENT_VALUES_H_
#define QV_CORE_STORE_SQLITE_CONTENT_VALUES_H_

#include <stddef.h>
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

// Copies of texts and blobs that keep their address for the owner's life, moves included. Small
// copies share blocks, so the copies of one row cost one allocation or two.
//
// Thread contract: that of its owner.
class ValueCopies {
 public:
  ValueCopies() = default;
  ValueCopies(ValueCopies&&) = default;
  ValueCopies& operator=(ValueCopies&&) = default;

  // A zero-terminated copy of size bytes of text.
  const char* CopyText(const char* text, size_t size);
  const void* CopyBytes(const void* bytes, size_t size);
  // Makes the next copies, up to size bytes in all, share one block of just that size (unless
  // the current block has the room already).
  void Reserve(size_t size);

 private:
  char* Allocate(size_t size);

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;      // bytes taken in blocks_.back()
  size_t capacity_ = 0;  // size of blocks_.back()
};

// Texts and blobs are copied unless the caller passes copy = false, in which case the caller's
// memory must stay valid until the statement has run. Keys are not copied: pass the COLUMN_
// constants of the table classes, which live for the whole process. A key must occur only once,
// since values are bound by position.
//
// Thread contract: built and used by one thread.
class ContentValues {
 public:
  // Pointers and the 64-bit value first, then the 32-bit fields, so that no padding is needed: a
  // refresh holds a dozen of these for every new file of the tree until its one transaction.
  struct ContentValue {
    const char* key = nullptr;
    int64_t i64 = 0;
    const char* text = nullptr;  // null binds SQL NULL
    const void* blob = nullptr;
    int type = CONTENT_VALUE_INT32;
    int32_t i32 = 0;
    int32_t size = 0;
  };

  explicit ContentValues(int reserve = 0);
  virtual ~ContentValues();
  ContentValues(ContentValues&&) = default;
  ContentValues& operator=(ContentValues&&) = default;
  ContentValues(const ContentValues&) = delete;
  ContentValues& operator=(const ContentValues&) = delete;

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

  // Room for n values up front, for callers that know how many columns a row has; with
  // copy_bytes, room for that many bytes of copied texts and blobs in one allocation of that size
  // (a text takes its length plus one).
  void Reserve(int n, size_t copy_bytes = 0) {
    if (n > 0) values_.reserve(static_cast<size_t>(n));
    if (copy_bytes > 0) copies_.Reserve(copy_bytes);
  }

  int GetCount() const { return static_cast<int>(values_.size()); }
  const char* GetKey(int i) const { return values_[i].key; }
  int GetType(int i) const { return values_[i].type; }
  int32_t GetInt32(int i) const { return values_[i].i32; }
  int64_t GetInt64(int i) const { return values_[i].i64; }
  const char* GetString(int i) const { return values_[i].text; }
  const void* GetBlobBase(int i) const { return values_[i].blob; }
  int32_t GetBlobSize(int i) const { return values_[i].size; }

 private:
  void Append(const ContentValue& value);

  std::vector<ContentValue> values_;
  ValueCopies copies_;
};

}  // namespace qv

#endif  // QV_CORE_STORE_SQLITE_CONTENT_VALUES_H_
