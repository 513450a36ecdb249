/*
 * Checks the file-backed socket through one table of addresses, each either failing to connect or
 * naming the output file and the answer expected. The fixture moves the process into a temporary
 * folder, because the socket looks for its answers under a relative path. Each working case sends,
 * receives, closes the socket and then reads the output back.
 */
#include "core/foundation/os/file_dumy_tcp_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace qv {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Runs in a temporary working folder holding "transfer/src" with two answer files.
class FileDumyTcpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    ASSERT_EQ(mkdir("transfer", 0700), 0);
    ASSERT_EQ(mkdir("transfer/src", 0700), 0);
    std::ofstream("transfer/src/put_response") << "HTTP/1.1 200 OK\r\n";
    std::ofstream("transfer/src/get_answer") << "other answer";
  }
  // Runs before dir_ is destroyed, so the process has left the folder by then.
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_.c_str()), 0); }

  test::TempDir dir_;
  std::string old_cwd_;
};

TEST_F(FileDumyTcpSocketTest, SendsIntoTheFileAndAnswersFromTheResponseFile) {
  struct Case {
    std::string address;
    std::string out_path;  // empty: Connect fails
    std::string answer;
  };
  const std::string d = dir_.path();
  // The failing rows lack, in order, an answer file, a parent folder for the output, a path, a
  // scheme and a separator.
  const Case cases[] = {
      {"file://" + d + "/out", d + "/out", "HTTP/1.1 200 OK\r\n"},
      {"file://" + d + "/tmp_get_answer", d + "/tmp_get_answer", "other answer"},
      {"file://" + d + "/tmp_missing", "", ""},
      {"file://" + d + "/no/such/folder", "", ""},
      {"file://", "", ""},
      {"://" + d + "/out2", "", ""},
      {d + "/out3", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    {
      // The inner scope destroys the socket before the output is read, since stdio may hold sent
      // bytes until fclose.
      FileDumyTcpSocket socket(c.address);
      EXPECT_EQ(socket.Bind(), 0);
      EXPECT_EQ(socket.Listen(4), 0);
      EXPECT_EQ(socket.Shutdown("x"), 0);
      if (c.out_path.empty()) {
        EXPECT_EQ(socket.Connect(), -1);
        continue;
      }
      ASSERT_EQ(socket.Connect(), 0);
      EXPECT_EQ(socket.Send("PUT tar HTTP/1.1\r\n", 0), 18);
      // The leading zero byte shows that the length is used, not a terminator; 18 + 5 gives the 23
      // bytes compared below.
      EXPECT_EQ(socket.Send(std::string("\0body", 5), 0), 5);
      char buf[64];
      ssize_t n = socket.Recv(buf, sizeof(buf), 0);
      ASSERT_GE(n, 0);
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.answer);
      std::string text = "unchanged";
      EXPECT_EQ(socket.Recv(&text, 0), 0);
    }
    EXPECT_EQ(ReadFile(c.out_path), std::string("PUT tar HTTP/1.1\r\n\0body", 23));
  }
}

}  // namespace
}  // namespace qv
