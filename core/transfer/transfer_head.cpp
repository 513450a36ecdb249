/*
 * Reads and writes the text that opens a transfer connection. FormatTransferHead builds the head
 * that ReadTransferHead takes apart, through ParseRequestLine for the first line and
 * ParseHeaderLine for the rest. ReadTransferStatus reads the answer. Both readers draw on
 * ReadLimitedLine and stop right after the empty line, so what follows it stays in the stream.
 */
#include "core/transfer/transfer_head.h"

#include <stdio.h>

#include <charconv>
#include <cstring>

namespace qv {

namespace {

constexpr size_t kMaxToken = 4;
constexpr size_t kMaxHeaderName = 30;
constexpr size_t kMaxHeaderValue = 256;
constexpr size_t kMaxUuid = 40;

// The carriage return counts as blank, so the one ReadLimitedLine keeps does not end up in a
// format or value.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

// Text after the digits is ignored, so "12ab" gives 12; text that starts with no number, or one
// too large for T, gives 0.
template <typename T>
T ParseNumber(const std::string& text) {
  T value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  return ec == std::errc() ? value : 0;
}

}  // namespace

bool ReadLimitedLine(std::istream& in, std::string* line, size_t max) {
  line->clear();
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr || !in.good()) return false;
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      // Reading from the buffer directly leaves the stream's state alone, so the bit is set here
      // to make the next call fail at once.
      in.setstate(std::ios::eofbit);
      return !line->empty();
    }
    if (c == '\n') return true;
    // A line of exactly max bytes, carriage return included, still passes. A longer one fails with
    // max bytes left in line, which is how ReadTransferHead tells it from the end of input.
    if (line->size() >= max) {
      in.setstate(std::ios::failbit);
      return false;
    }
    line->push_back(static_cast<char>(c));
  }
}

void ParseRequestLine(const std::string& line, TransferHead* head) {
  size_t space = line.find(' ');
  head->method = line.substr(0, std::min(space, kMaxToken));
  head->format.clear();
  if (space == std::string::npos) return;
  size_t pos = space + 1;
  while (pos < line.size() && !IsBlank(line[pos]) && head->format.size() < kMaxToken) {
    head->format.push_back(line[pos++]);
  }
}

void ParseHeaderLine(const std::string& line, TransferHead* head) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = line.substr(0, std::min(colon, kMaxHeaderName));
  size_t pos = colon + 1;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  std::string value;
  while (pos < line.size() && !IsBlank(line[pos]) && value.size() < kMaxHeaderValue) {
    value.push_back(line[pos++]);
  }
  if (StartsWith(name, "Quorvel-Remote-Tree-Uuid") || StartsWith(name, "Quorvel-Tree-Uuid")) {
    head->remote_tree_uuid = value.substr(0, kMaxUuid);
  } else if (StartsWith(name, "Quorvel-Local-Tree-Uuid")) {
    head->local_tree_uuid = value.substr(0, kMaxUuid);
  } else if (StartsWith(name, "Quorvel-Total-Size")) {
    head->total_size = ParseNumber<int64_t>(value);
  } else if (StartsWith(name, "Quorvel-Total-Files")) {
    head->total_files = ParseNumber<int32_t>(value);
  }
}

err_t ReadTransferHead(std::istream& in, TransferHead* head) {
  std::string line;
  if (!ReadLimitedLine(in, &line)) {
    return line.size() >= kTransferMaxLine ? ERR_INVALID_MSG : ERR_OS_IO;
  }
  ParseRequestLine(line, head);
  for (int count = 0;; ++count) {
    if (!ReadLimitedLine(in, &line)) {
      // The end of input ends the head as an empty line would; an overlong line refuses it.
      return line.size() >= kTransferMaxLine ? ERR_INVALID_MSG : ERR_OK;
    }
    if (line == "\r") return ERR_OK;
    // Tested after the empty line, so 32 header lines pass and a 33rd is refused; ignored headers
    // count too.
    if (count >= kTransferMaxHeaderLines) return ERR_INVALID_MSG;
    ParseHeaderLine(line, head);
  }
}

std::string FormatTransferHead(const char* method, const std::string& remote_tree_uuid,
                               const std::string& local_tree_uuid, int64_t total_size,
                               int32_t total_files) {
  std::string head = std::string(method) + " tar HTTP/1.1\r\n";
  char buf[512];
  // An empty local uuid still sends its header, which ParseHeaderLine reads back as an empty
  // value.
  snprintf(
      buf, sizeof(buf),
      "Quorvel-Remote-Tree-Uuid:%s\r\nQuorvel-Local-Tree-Uuid:%s\r\nQuorvel-Total-Size:%lld\r\n"
      "Quorvel-Total-Files:%d\r\n\r\n",
      remote_tree_uuid.c_str(), local_tree_uuid.c_str(), static_cast<long long>(total_size),
      total_files);
  return head + buf;
}

err_t ReadTransferStatus(std::istream& in, std::string* status_line) {
  if (!ReadLimitedLine(in, status_line) || status_line->empty()) return ERR_OS_IO;
  err_t rc = status_line->find("200") != std::string::npos ? ERR_OK : ERR_REFUSED;
  std::string line;
  // Allows 32 header lines and the empty line. The result is already settled, so input that ends
  // early does not change it.
  for (int i = 0; i <= kTransferMaxHeaderLines; ++i) {
    if (!ReadLimitedLine(in, &line) || line == "\r") break;
  }
  return rc;
}

}  // namespace qv
