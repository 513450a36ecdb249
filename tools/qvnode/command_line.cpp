/*
 * Turns one line of text into tokens and quotes text for the way back. SplitCommandLine walks the
 * line once, reading a token either as a bare word up to the next blank or as a quoted argument
 * with escapes. QuoteArgument writes only escapes that the splitter reads, so the two must change
 * together.
 */
#include "tools/qvnode/command_line.h"

#include <stdio.h>

namespace qv::node {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool SplitCommandLine(const std::string& line, std::vector<Token>* tokens, std::string* error) {
  tokens->clear();
  size_t end = line.size();
  // end bounds the reads below, so a dropped carriage return is not seen as text.
  if (end > 0 && line[end - 1] == '\r') --end;
  size_t pos = 0;
  while (true) {
    while (pos < end && IsBlank(line[pos])) ++pos;
    if (pos >= end) return true;
    Token token;
    if (line[pos] != '"') {
      while (pos < end && !IsBlank(line[pos])) token.text.push_back(line[pos++]);
      tokens->push_back(std::move(token));
      continue;
    }
    token.quoted = true;
    ++pos;
    bool closed = false;
    while (pos < end) {
      char c = line[pos++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\') {
        token.text.push_back(c);
        continue;
      }
      // A backslash as the last character leaves closed false and is reported as an unterminated
      // quote.
      if (pos >= end) break;
      char e = line[pos++];
      if (e == '"' || e == '\\') {
        token.text.push_back(e);
      } else if (e == 'n') {
        token.text.push_back('\n');
      } else if (e == 't') {
        token.text.push_back('\t');
      } else if (e == 'x' && pos + 2 <= end && HexValue(line[pos]) >= 0 &&
                 HexValue(line[pos + 1]) >= 0) {
        // Exactly two hex digits are read: \x7f gives 7 * 16 + 15 = 127.
        token.text.push_back(static_cast<char>(HexValue(line[pos]) * 16 + HexValue(line[pos + 1])));
        pos += 2;
      } else {
        *error = "bad escape in quoted argument";
        return false;
      }
    }
    if (!closed) {
      *error = "unterminated quoted argument";
      return false;
    }
    if (pos < end && !IsBlank(line[pos])) {
      *error = "text right after a closing quote";
      return false;
    }
    tokens->push_back(std::move(token));
  }
}

std::string QuoteArgument(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      // Two digits every time, so a hex digit that follows in the text is not taken into the
      // escape.
      snprintf(buf, sizeof(buf), "\\x%02x", c);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qv::node
