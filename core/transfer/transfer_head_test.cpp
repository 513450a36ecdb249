/*
 * Checks the head and status readers on in-memory streams. One test sends a formatted head back
 * through the parser, one runs a table of raw heads against the limits, and one reads status
 * answers as a client does. Text placed after the empty line shows that the readers take no byte
 * beyond it.
 */
#include "core/transfer/transfer_head.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qv {
namespace {

// The two differ only in the last character, so the round trip would show the remote and local
// uuids being swapped.
const std::string kUuidA = "0a1b2c3d-0000-4000-8000-00000000000a";
const std::string kUuidB = "0a1b2c3d-0000-4000-8000-00000000000b";

TEST(TransferHeadTest, RoundTripsWhatClientsSend) {
  // The size does not fit in 32 bits, so a narrower type on the way would change it.
  std::istringstream in(FormatTransferHead("PUT", kUuidA, kUuidB, 123456789012LL, 42) + "rest");
  TransferHead head;
  ASSERT_EQ(ReadTransferHead(in, &head), ERR_OK);
  EXPECT_EQ(head.method, "PUT");
  EXPECT_EQ(head.format, "tar");
  EXPECT_EQ(head.remote_tree_uuid, kUuidA);
  EXPECT_EQ(head.local_tree_uuid, kUuidB);
  EXPECT_EQ(head.total_size, 123456789012LL);
  EXPECT_EQ(head.total_files, 42);
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "rest");
}

TEST(TransferHeadTest, ParsesWithTheServerLimits) {
  // The expected fields are checked for refused heads too: a failed request line leaves them at
  // their defaults, while an endless header line leaves the "PUT" and "tar" parsed before it.
  struct Case {
    const char* label;
    std::string text;
    err_t rc;
    std::string method, format, remote, local;
    int64_t size;
    int32_t files;
  } cases[] = {
      {"alias of the remote header", "GET tar HTTP/1.1\r\nQuorvel-Tree-Uuid:" + kUuidA + "\r\n\r\n",
       ERR_OK, "GET", "tar", kUuidA, "", 0, 0},
      {"uuid kept to 40 bytes",
       "PUT tar HTTP/1.1\r\nQuorvel-Remote-Tree-Uuid:" + std::string(50, 'u') + "\r\n\r\n", ERR_OK,
       "PUT", "tar", std::string(40, 'u'), "", 0, 0},
      {"long method and format are cut", "DELETE tarball HTTP/1.1\r\n\r\n", ERR_OK, "DELE", "tarb",
       "", "", 0, 0},
      {"blanks before a value, others ignored, last repeat counts",
       "PUT zip HTTP/1.1\r\nX-Other:1\r\nQuorvel-Total-Size:  77 junk\r\nQuorvel-Total-Files:x\r\n"
       "Quorvel-Total-Size:88\r\n\r\n",
       ERR_OK, "PUT", "zip", "", "", 88, 0},
      {"end of input ends the head", "PUT tar HTTP/1.1\r\nQuorvel-Total-Files:2\r\n", ERR_OK, "PUT",
       "tar", "", "", 0, 2},
      {"no request line", "", ERR_OS_IO, "", "", "", "", 0, 0},
      {"endless request line", std::string(5000, 'A'), ERR_INVALID_MSG, "", "", "", "", 0, 0},
      {"endless header line", "PUT tar HTTP/1.1\r\nX:" + std::string(5000, 'v'), ERR_INVALID_MSG,
       "PUT", "tar", "", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::istringstream in(c.text);
    TransferHead head;
    EXPECT_EQ(ReadTransferHead(in, &head), c.rc);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.format, c.format);
    EXPECT_EQ(head.remote_tree_uuid, c.remote);
    EXPECT_EQ(head.local_tree_uuid, c.local);
    EXPECT_EQ(head.total_size, c.size);
    EXPECT_EQ(head.total_files, c.files);
  }
  // Makes 33 header lines. The reader counts from 0, so the last one arrives at count 32 and is
  // refused before the empty line is reached.
  std::string many = "PUT tar HTTP/1.1\r\n";
  for (int i = 0; i < kTransferMaxHeaderLines + 1; ++i) many += "X:1\r\n";
  std::istringstream in(many + "\r\n");
  TransferHead head;
  EXPECT_EQ(ReadTransferHead(in, &head), ERR_INVALID_MSG);
}

TEST(TransferHeadTest, ClientReadsTheStatus) {
  struct Case {
    std::string text;
    err_t rc;
  } cases[] = {
      {kStatusOk, ERR_OK},
      {kStatusBadRequest, ERR_REFUSED},
      {kStatusServerError, ERR_REFUSED},
      {"", ERR_OS_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The empty case gets no "next" after it, since that would be read as a status line without
    // "200" and give ERR_REFUSED.
    std::istringstream in(c.rc == ERR_OS_IO ? c.text : c.text + "next");
    std::string line;
    EXPECT_EQ(ReadTransferStatus(in, &line), c.rc);
    if (c.rc != ERR_OS_IO) {
      std::string rest;
      in >> rest;
      EXPECT_EQ(rest, "next");  // the empty line after the status was consumed
    }
  }
}

}  // namespace
}  // namespace qv
