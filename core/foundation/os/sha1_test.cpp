#include "core/foundation/os/sha1.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/foundation/base/abort.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

TEST(Sha1Test, PublishedVectors) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    std::string hex = "old";
    EXPECT_EQ(Sha1Hex(c.in, &hex), 0);
    EXPECT_EQ(hex, c.hex);
  }
  std::string bin;
  EXPECT_EQ(Sha1Bin("abc", &bin), 0);
  EXPECT_EQ(bin, std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c"
                             "\x9c\xd0\xd8\x9d",
                             20));
}

// Fed in pieces of any size, the stream gives the one-shot digest; Reset starts afresh.
TEST(Sha1StreamTest, PiecesMatchTheOneShotDigest) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) & 0xff);
  std::string expected;
  ASSERT_EQ(Sha1Hex(data, &expected), 0);
  Sha1Stream stream;
  for (size_t piece : {1u, 63u, 64u, 4096u, 65536u, 100000u}) {
    SCOPED_TRACE(piece);
    ASSERT_TRUE(stream.Reset());
    for (size_t at = 0; at < data.size(); at += piece) {
      stream.Update(data.data() + at, std::min(piece, data.size() - at));
    }
    std::string got;
    ASSERT_TRUE(stream.HexDigest(&got));
    EXPECT_EQ(got, expected);
  }
  ASSERT_TRUE(stream.Reset());
  std::string empty;
  ASSERT_TRUE(stream.HexDigest(&empty));
  EXPECT_EQ(empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // A digest taken twice without a Reset is refused rather than made up.
  EXPECT_FALSE(stream.HexDigest(&empty));
}

class FileSha1Test : public ::testing::Test {
 protected:
  void TearDown() override { ResetAbortFlag(); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_.Sub(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + i / 7) & 0xff);
    return s;
  }

  test::TempDir dir_;
};

// Sizes around the 32 KiB block: empty, one byte short, exactly one block (a final empty block),
// one over, several blocks with a tail.
TEST_F(FileSha1Test, MatchesTheStringDigestAtBlockBoundaries) {
  for (size_t size : {0u, 32767u, 32768u, 32769u, 3u * 32768u + 5u}) {
    SCOPED_TRACE(size);
    std::string content = Pattern(size);
    std::string path = Write(std::string("f").append(std::to_string(size)), content);
    std::string expected, got;
    ASSERT_EQ(Sha1Hex(content, &expected), 0);
    EXPECT_EQ(FileSha1(path, &got), ERR_OK);
    EXPECT_EQ(got, expected);
  }
}

TEST_F(FileSha1Test, UnreadablePathsFailWithoutTouchingOut) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing", dir_.Sub("missing")}, {"directory", dir_.path()},  // opens, but every read fails
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "untouched";
    EXPECT_EQ(FileSha1(c.path, &out), ERR_OS_IO);
    EXPECT_EQ(out, "untouched");
  }
}

// The flag is polled after every full block and only then: a file shorter than one block still
// hashes with the flag raised, a file of exactly one block does not.
TEST_F(FileSha1Test, RaisedFlagStopsAtTheFirstFullBlock) {
  std::string small = Write("small", Pattern(100));
  std::string one_block = Write("block", Pattern(32768));
  Abort();
  std::string out = "untouched";
  EXPECT_EQ(FileSha1(one_block, &out), ERR_OS_IO);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(FileSha1(small, &out), ERR_OK);
  EXPECT_EQ(out.size(), 40u);
}

// A stream that never ends (a pipe whose writer stays open) ends once the flag is raised mid-way.
// Without the poll the hash would wait for the writer, which only gives up after ten seconds and
// then closes, turning the fault into ERR_OK.
TEST_F(FileSha1Test, AbortEndsAHashMidFile) {
  std::string fifo = dir_.Sub("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::promise<void> hashed;
  std::future<void> hashed_future = hashed.get_future();
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    std::string block = Pattern(32768);
    bool ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    Abort();
    ok = ok && write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    (void)ok;
    hashed_future.wait_for(std::chrono::seconds(10));
    close(fd);
  });
  std::string out = "untouched";
  err_t rc = FileSha1(fifo, &out);
  hashed.set_value();
  writer.join();
  EXPECT_EQ(rc, ERR_OS_IO);
  EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace qv
