// The request head of a transfer connection and the status lines that answer it.
//
// Head: "PUT tar HTTP/1.1" or "GET tar HTTP/1.1", then header lines "Name:value", then an empty
// line, every line ended by CR LF. Everything here reads from a peer, so every line, field and
// count is bounded.
#ifndef QV_CORE_TRANSFER_TRANSFER_HEAD_H_
#define QV_CORE_TRANSFER_TRANSFER_HEAD_H_

#include <stdint.h>

#include <istream>
#include <string>

#include "core/foundation/base/errors.h"

namespace qv {

inline constexpr size_t kTransferMaxLine = 1024;
inline constexpr int kTransferMaxHeaderLines = 32;

inline constexpr char kStatusOk[] = "HTTP/1.1 200 OK\r\n\r\n";
inline constexpr char kStatusBadRequest[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
inline constexpr char kStatusUnsupported[] = "HTTP/1.1 401 unsupported\r\n\r\n";
inline constexpr char kStatusServerError[] = "HTTP/1.1 500 Internal Server Error\r\n\r\n";

struct TransferHead {
  std::string method;            // at most 4 characters
  std::string format;            // at most 4 characters
  std::string remote_tree_uuid;  // the server's tree; at most 40 bytes
  std::string local_tree_uuid;   // the client's tree, may be empty; at most 40 bytes
  int64_t total_size = 0;
  int32_t total_files = 0;
};

// Reads one line up to the line feed (not kept; a carriage return before it is kept). False at
// the end of input before any byte, or when the line runs past max bytes.
bool ReadLimitedLine(std::istream& in, std::string* line, size_t max = kTransferMaxLine);

// The method ends at the first space, the format at white space, each kept to 4 characters.
void ParseRequestLine(const std::string& line, TransferHead* head);
// Recognises the five header names by prefix (remote, alias, local, size, files); others are
// ignored; a repeated header overwrites.
void ParseHeaderLine(const std::string& line, TransferHead* head);

// Reads the request line and the header lines up to a line that is exactly "\r".
// ERR_OS_IO when the request line cannot be read; ERR_INVALID_MSG when a line is too long or
// there are more than 32 header lines.
[[nodiscard]] err_t ReadTransferHead(std::istream& in, TransferHead* head);

// The head a client sends.
std::string FormatTransferHead(const char* method, const std::string& remote_tree_uuid,
                               const std::string& local_tree_uuid, int64_t total_size,
                               int32_t total_files);

// The client's side of the answer: reads the status line and skips the further lines up to the
// empty line. ERR_OS_IO when no line arrives, ERR_REFUSED when it lacks "200", else ERR_OK.
[[nodiscard]] err_t ReadTransferStatus(std::istream& in, std::string* status_line);

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TRANSFER_HEAD_H_
