// JSON for the node's line protocol: a writer that builds one line, and a small reader that the
// tests and benchmarks use to take those lines apart again. Only what the protocol needs: objects,
// arrays, strings, integers, booleans and null (no floating point).
#ifndef QV_TOOLS_QVNODE_NODE_JSON_H_
#define QV_TOOLS_QVNODE_NODE_JSON_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv::node {

// Builds one JSON text; commas are placed by the writer. Keys are given before each member of an
// object. Strings are written byte for byte except for the quote, the backslash and control
// bytes, which are escaped, so text that is UTF-8 stays UTF-8; a byte that is not part of UTF-8
// becomes the escape \udcHH (HH the byte), which the reader below turns back into that byte, so
// every line is JSON and names in any encoding come back exactly. Not thread-safe.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(const std::string& key);
  JsonWriter& String(const std::string& value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // Key and value in one call.
  JsonWriter& Member(const std::string& key, const std::string& value) {
    return Key(key).String(value);
  }
  JsonWriter& Member(const std::string& key, const char* value) { return Key(key).String(value); }
  JsonWriter& Member(const std::string& key, int64_t value) { return Key(key).Int(value); }
  JsonWriter& Member(const std::string& key, int32_t value) { return Key(key).Int(value); }
  JsonWriter& Member(const std::string& key, bool value) { return Key(key).Bool(value); }

  const std::string& text() const { return text_; }

 private:
  void BeforeValue();
  std::string text_;
  // One entry per open container: true until its first member is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Appends value as a quoted JSON string to out.
void AppendJsonString(const std::string& value, std::string* out);

// A parsed JSON value. Lookups of missing members or elements give a shared null value, so chains
// like v["info"]["trees"][0]["tree_id"] never fail; Int() of anything but an integer is 0.
class JsonValue {
 public:
  enum Type { kNull, kBool, kInt, kString, kArray, kObject };

  // Parses the whole text (surrounding white space allowed); false with a reason on bad input.
  static bool Parse(const std::string& text, JsonValue* out, std::string* error);

  Type type() const { return type_; }
  bool IsNull() const { return type_ == kNull; }
  bool Has(const std::string& key) const { return members_.count(key) != 0; }
  const JsonValue& operator[](const std::string& key) const;
  const JsonValue& operator[](const char* key) const { return (*this)[std::string(key)]; }
  const JsonValue& operator[](size_t index) const;
  const JsonValue& operator[](int index) const {
    return index < 0 ? (*this)[elements_.size()] : (*this)[static_cast<size_t>(index)];
  }
  // Elements of an array, members of an object; 0 for the rest.
  size_t size() const;

  int64_t Int() const { return type_ == kInt ? int_ : 0; }
  bool Bool() const { return type_ == kBool && bool_; }
  const std::string& Str() const { return string_; }
  const std::vector<JsonValue>& elements() const { return elements_; }
  const std::map<std::string, JsonValue>& members() const { return members_; }

 private:
  friend class JsonParser;
  Type type_ = kNull;
  bool bool_ = false;
  int64_t int_ = 0;
  std::string string_;
  std::vector<JsonValue> elements_;
  std::map<std::string, JsonValue> members_;
};

}  // namespace qv::node

#endif  // QV_TOOLS_QVNODE_NODE_JSON_H_
