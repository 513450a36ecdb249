/*
 * Gathers the typed column values of one row: each Put fills an entry and hands it to Append,
 * after copying a text or blob into blocks the same object owns. Entries hold bare pointers into
 * those blocks, so a full block is left in place and another added, never grown.
 */
#include "core/store/sqlite/content_values.h"

#include <string.h>

#include <algorithm>

namespace qv {
namespace {

constexpr size_t kCopyBlock = 256;
// Entries of one row fit without growing.
constexpr size_t kFirstReserve = 16;

}  // namespace

char* ValueCopies::Allocate(size_t size) {
  // The rest of a block is given up when a request does not fit: with 200 of 256 bytes used, a
  // request for 100 opens a new 256-byte block, and one for 1000 a block of exactly 1000.
  if (blocks_.empty() || capacity_ - used_ < size) {
    const size_t block = std::max(kCopyBlock, size);
    blocks_.push_back(std::make_unique<char[]>(block));
    used_ = 0;
    capacity_ = block;
  }
  char* out = blocks_.back().get() + used_;
  used_ += size;
  return out;
}

void ValueCopies::Reserve(size_t size) {
  if (!blocks_.empty() && capacity_ - used_ >= size) return;
  blocks_.push_back(std::make_unique<char[]>(size));
  used_ = 0;
  capacity_ = size;
}

const char* ValueCopies::CopyText(const char* text, size_t size) {
  char* out = Allocate(size + 1);
  memcpy(out, text, size);
  out[size] = '\0';
  return out;
}

const void* ValueCopies::CopyBytes(const void* bytes, size_t size) {
  char* out = Allocate(size);
  memcpy(out, bytes, size);
  return out;
}

ContentValues::ContentValues(int reserve) {
  if (reserve > 0) values_.reserve(static_cast<size_t>(reserve));
}

ContentValues::~ContentValues() = default;

void ContentValues::Append(const ContentValue& value) {
  if (values_.capacity() == 0) values_.reserve(kFirstReserve);
  values_.push_back(value);
}

void ContentValues::Put(const char* key, bool value) {
  Put(key, static_cast<int32_t>(value ? 1 : 0));
}

void ContentValues::Put(const char* key, int32_t value) {
  ContentValue v;
  v.type = CONTENT_VALUE_INT32;
  v.key = key;
  v.i32 = value;
  Append(v);
}

void ContentValues::Put(const char* key, int64_t value) {
  ContentValue v;
  v.type = CONTENT_VALUE_INT64;
  v.key = key;
  v.i64 = value;
  Append(v);
}

void ContentValues::Put(const char* key, const char* text, bool copy) {
  ContentValue v;
  v.type = CONTENT_VALUE_TEXT;
  v.key = key;
  // A null text skips the copy, since strlen needs a real string, and stays null in the entry.
  if (text != nullptr && copy) {
    v.text = copies_.CopyText(text, strlen(text));
  } else {
    v.text = text;
  }
  Append(v);
}

void ContentValues::Put(const char* key, const std::string& text, bool copy) {
  ContentValue v;
  v.type = CONTENT_VALUE_TEXT;
  v.key = key;
  if (copy) {
    v.text = copies_.CopyText(text.data(), text.size());
  } else {
    v.text = text.c_str();
  }
  Append(v);
}

void ContentValues::Put(const char* key, const void* bytes, int32_t size, bool copy) {
  ContentValue v;
  v.type = CONTENT_VALUE_BLOB;
  v.key = key;
  v.size = size < 0 ? 0 : size;
  // With null bytes or a size of 0 (a negative one included) the caller's pointer is stored as it
  // is, even when copy is set.
  if (copy && bytes != nullptr && v.size > 0) {
    v.blob = copies_.CopyBytes(bytes, static_cast<size_t>(v.size));
  } else {
    v.blob = bytes;
  }
  Append(v);
}

}  // namespace qv
