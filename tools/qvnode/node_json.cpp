/*
 * Writes JSON text through JsonWriter and reads it back into JsonValue trees through JsonParser.
 * The writer appends to one string and uses a stack with one entry per open container to place
 * commas; AppendJsonString does the escaping. JsonValue::Parse runs a recursive descent whose
 * methods advance one shared position and report failure through Fail. Reader and writer share a
 * convention for bytes that are not UTF-8, so the two sides must change together. Numbers are
 * limited to signed 64-bit integers.
 */
#include "tools/qvnode/node_json.h"

#include <stdio.h>

namespace qv::node {

namespace {

// The length of the well-formed UTF-8 sequence that starts at text[pos], or 0 when the byte there
// starts none (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
size_t Utf8SequenceAt(const std::string& text, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the range of the first continuation byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // The range is narrowed so that overlong forms (e0, f0), surrogates (ed) and values past
    // U+10FFFF (f4) fail: f4 8f is allowed, f4 90 is not.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read; a sequence cut off by the end of the text
  // counts as malformed.
  if (pos + length > text.size()) return 0;
  if (at(pos + 1) < low || at(pos + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (at(pos + i) < 0x80 || at(pos + i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

void AppendJsonString(const std::string& value, std::string* out) {
  out->push_back('"');
  for (size_t pos = 0; pos < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[pos]);
    if (c >= 0x80) {
      if (size_t n = Utf8SequenceAt(value, pos); n > 0) {
        out->append(value, pos, n);
        pos += n;
        continue;
      }
      // A byte that is not UTF-8 (a name from an archive in a legacy code page, say) becomes the
      // lone surrogate U+DC00 plus the byte (U+DC80 to U+DCFF): the line stays JSON, no UTF-8 text
      // can hold a surrogate, so the exact bytes come back (the reader here, or Python's
      // "surrogateescape").
      char buf[8];
      snprintf(buf, sizeof(buf), "\\udc%02x", c);
      out->append(buf);
      ++pos;
      continue;
    }
    ++pos;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          snprintf(buf, sizeof(buf), "\\u%04x", c);
          out->append(buf);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// Runs ahead of each value and key to place the comma. Tracing {"a":1,"b":2}: key a finds its
// entry in first_ true and writes none, the 1 only clears after_key_, key b writes the comma. With
// no open container nothing is added.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) text_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  text_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  text_.push_back('}');
  // The container was already counted in its parent by BeforeValue when it was opened, so closing
  // only drops its own entry.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  text_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  text_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(const std::string& key) {
  BeforeValue();
  AppendJsonString(key, &text_);
  text_.push_back(':');
  // Makes the next BeforeValue skip the comma, since that value belongs to this key.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(const std::string& value) {
  BeforeValue();
  AppendJsonString(value, &text_);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  text_.append(std::to_string(value));
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  text_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  text_.append("null");
  return *this;
}

namespace {
// One shared value that lives on after the call, so the operators below can return a reference
// even for a missing entry, and lookups can be chained: v["a"]["b"] works when a is absent.
const JsonValue& NullValue() {
  static const JsonValue null_value;
  return null_value;
}
}  // namespace

const JsonValue& JsonValue::operator[](const std::string& key) const {
  auto it = members_.find(key);
  return it == members_.end() ? NullValue() : it->second;
}

const JsonValue& JsonValue::operator[](size_t index) const {
  return index < elements_.size() ? elements_[index] : NullValue();
}

size_t JsonValue::size() const {
  if (type_ == kArray) return elements_.size();
  if (type_ == kObject) return members_.size();
  return 0;
}

// Recursive descent over one text; depth is bounded so a hostile line cannot exhaust the stack.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : text_(text) {}

  // The offset in the error is where parsing stopped, which may be just past the offending
  // character.
  bool ParseAll(JsonValue* out, std::string* error) {
    SkipSpace();
    if (!ParseValue(out, 0)) {
      *error = error_ + " at offset " + std::to_string(pos_);
      return false;
    }
    SkipSpace();
    if (pos_ != text_.size()) {
      *error = "trailing text at offset " + std::to_string(pos_);
      return false;
    }
    return true;
  }

 private:
  // The outermost value has depth 0, so 65 nested arrays pass and the 66th is refused.
  static constexpr int kMaxDepth = 64;

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Fail(const char* why) {
    error_ = why;
    return false;
  }

  bool Literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    // compare stops at the end of the text, so a short tail such as tr is simply a mismatch.
    if (text_.compare(pos_, n, word) != 0) return Fail("unknown literal");
    pos_ += n;
    return true;
  }

  bool ParseValue(JsonValue* out, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    if (pos_ >= text_.size()) return Fail("unexpected end");
    char c = text_[pos_];
    if (c == '{') return ParseObject(out, depth);
    if (c == '[') return ParseArray(out, depth);
    if (c == '"') {
      out->type_ = JsonValue::kString;
      return ParseString(&out->string_);
    }
    if (c == 't' || c == 'f') {
      out->type_ = JsonValue::kBool;
      out->bool_ = c == 't';
      return Literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out->type_ = JsonValue::kNull;
      return Literal("null");
    }
    // Whatever starts no other kind is tried as a number, so a stray character ends as "expected a
    // value".
    return ParseInt(out);
  }

  bool ParseInt(JsonValue* out) {
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') {
      return Fail("expected a value");
    }
    uint64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      uint64_t digit = static_cast<uint64_t>(text_[pos_] - '0');
      // Tests for overflow before it happens: after 1844674407370955161 a further 5 just reaches
      // UINT64_MAX, while a 6 is refused.
      if (value > (UINT64_MAX - digit) / 10) return Fail("number too large");
      value = value * 10 + digit;
      ++pos_;
    }
    // The negative side reaches one further: -9223372036854775808 passes, 9223372036854775808 does
    // not.
    uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (value > limit) return Fail("number too large");
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return Fail("only integers are supported");
    }
    out->type_ = JsonValue::kInt;
    // The subtraction is done unsigned, where it wraps, because negating the smallest int64_t as a
    // signed number would overflow.
    out->int_ = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Picks the length by range and puts six bits in each trailing byte. In hex, e9 becomes c3 a9:
  // c0 | 3, then 80 | 29.
  static void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  bool ParseHex4(uint32_t* cp) {
    if (pos_ + 4 > text_.size()) return Fail("short \\u escape");
    *cp = 0;
    for (int i = 0; i < 4; ++i) {
      int d = HexDigit(text_[pos_++]);
      if (d < 0) return Fail("bad \\u escape");
      *cp = *cp * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  // Expects pos_ at the opening quote and appends to out without clearing it, so callers pass an
  // empty string. Bytes from 0x80 up are copied as they are.
  bool ParseString(std::string* out) {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control byte in string");
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!ParseHex4(&cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00 && text_.compare(pos_, 2, "\\u") == 0) {
            pos_ += 2;
            uint32_t low;
            if (!ParseHex4(&low)) return false;
            if (low < 0xdc00 || low >= 0xe000) return Fail("bad surrogate pair");
            // Each half carries ten bits: d83d de00 gives 10000 + f400 + 200 = 1f600 in hex.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          } else if (cp >= 0xdc80 && cp <= 0xdcff) {
            // The writer's form of a byte that is not UTF-8: the byte itself again.
            out->push_back(static_cast<char>(cp - 0xdc00));
            // Leaves the switch before AppendUtf8, which would turn the byte into a multi-byte
            // sequence.
            break;
          }
          AppendUtf8(cp, out);
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
    return Fail("unterminated string");
  }

  bool ParseArray(JsonValue* out, int depth) {
    out->type_ = JsonValue::kArray;
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      out->elements_.emplace_back();
      // The pointer to the new element stays valid during the call, as nested values grow their
      // own vectors. After a comma a value is required, so [1,] fails.
      if (!ParseValue(&out->elements_.back(), depth + 1)) return false;
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("unterminated array");
      char c = text_[pos_++];
      if (c == ']') return true;
      if (c != ',') return Fail("expected , or ]");
    }
  }

  bool ParseObject(JsonValue* out, int depth) {
    out->type_ = JsonValue::kObject;
    ++pos_;
    SkipSpace();
    // The empty object is handled here, since the loop demands a key each time round; that also
    // makes {"a":1,} fail.
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("expected a key");
      std::string key;
      if (!ParseString(&key)) return false;
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return Fail("expected :");
      ++pos_;
      SkipSpace();
      JsonValue value;
      if (!ParseValue(&value, depth + 1)) return false;
      // A repeated key keeps its last value.
      out->members_[key] = std::move(value);
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("unterminated object");
      char c = text_[pos_++];
      if (c == '}') return true;
      if (c != ',') return Fail("expected , or }");
    }
  }

  // Held by reference, so the text must outlive the parser.
  const std::string& text_;
  size_t pos_ = 0;
  std::string error_;
};

// On failure out is left as a default value and not half filled. It is also reset before parsing,
// so text must not be a string held inside out. error may be null.
bool JsonValue::Parse(const std::string& text, JsonValue* out, std::string* error) {
  *out = JsonValue();
  JsonParser parser(text);
  std::string why;
  if (!parser.ParseAll(out, &why)) {
    if (error != nullptr) *error = why;
    *out = JsonValue();
    return false;
  }
  return true;
}

}  // namespace qv::node
