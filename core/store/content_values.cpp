/*
 * Collects typed key/value entries in the order they are put; repeating a key appends another
 * entry. Text and bytes are held as pointers, either into copies kept in blocks_ or into the
 * caller's memory, which then has to outlive their use.
 */
#include "core/store/content_values.h"

namespace qv {

ContentValues::ContentValues(int reserve) {
  if (reserve > 0) values_.reserve(static_cast<size_t>(reserve));
}

ContentValues::~ContentValues() = default;

void ContentValues::Reserve(int n) {
  // Zero or less is ignored: cast to size_t, -1 would become a huge request.
  if (n > 0) values_.reserve(static_cast<size_t>(n));
}

void ContentValues::Put(const char* key, bool value) {
  Put(key, static_cast<int32_t>(value ? 1 : 0));
}

void ContentValues::Put(const char* key, int32_t value) {
  ContentValue v;
  v.type = CONTENT_VALUE_INT32;
  v.key = key;
  v.number = value;
  values_.push_back(v);
}

void ContentValues::Put(const char* key, int64_t value) {
  ContentValue v;
  v.type = CONTENT_VALUE_INT64;
  v.key = key;
  v.number = value;
  values_.push_back(v);
}

void ContentValues::Put(const char* key, const char* text, bool copy) {
  ContentValue v;
  v.type = CONTENT_VALUE_TEXT;
  v.key = key;
  if (text != nullptr && copy) {
    // Each copy is a heap string of its own, so the pointer stored in v.data stays valid when
    // blocks_ grows and moves its elements.
    blocks_.push_back(std::make_unique<std::string>(text));
    v.data = blocks_.back()->c_str();
  } else {
    // A null text still adds a TEXT entry, with a null pointer.
    v.data = text;
  }
  values_.push_back(v);
}

void ContentValues::Put(const char* key, const std::string& text, bool copy) {
  ContentValue v;
  v.type = CONTENT_VALUE_TEXT;
  v.key = key;
  if (copy) {
    blocks_.push_back(std::make_unique<std::string>(text));
    v.data = blocks_.back()->c_str();
  } else {
    v.data = text.c_str();
  }
  values_.push_back(v);
}

void ContentValues::Put(const char* key, const void* bytes, int32_t size, bool copy) {
  ContentValue v;
  v.type = CONTENT_VALUE_BLOB;
  v.key = key;
  // A negative size such as -5 becomes 0, and then the caller's pointer is stored even if a copy
  // was asked for.
  v.size = size < 0 ? 0 : size;
  if (copy && bytes != nullptr && v.size > 0) {
    blocks_.push_back(std::make_unique<std::string>(static_cast<const char*>(bytes),
                                                    static_cast<size_t>(v.size)));
    v.data = blocks_.back()->data();
  } else {
    v.data = bytes;
  }
  values_.push_back(v);
}

}  // namespace qv
