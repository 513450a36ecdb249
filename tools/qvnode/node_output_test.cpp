#include "tools/qvnode/node_output.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::node {
namespace {

class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvnode_log_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/node.log";
  }
  void TearDown() override {
    unlink(path_.c_str());
    unlink((path_ + ".1").c_str());
    rmdir(dir_.c_str());
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
  }
  static void Log(FileLogger* logger, const std::string& msg) {
    logger->AppendToLog(0, "scan.cpp", 7, "10:00:00", 1, msg.data(), msg.size());
  }
  // The line as the logger writes it, without its newline.
  static std::string Written(const std::string& msg) { return "[I 10:00:00 1 scan.cpp:7] " + msg; }

  std::string dir_;
  std::string path_;
};

// A device that logs a line per file at every refresh: however many lines, the file and its one
// older copy stay within the bound, and together they hold the newest lines whole and in order.
TEST_F(FileLoggerTest, FileAndItsOlderCopyStayWithinTheBoundAndKeepTheNewestLinesWhole) {
  const uint64_t bound = 4096;
  {
    FileLogger logger;
    ASSERT_TRUE(logger.Open(path_, bound));
    for (int i = 0; i < 5000; ++i) Log(&logger, "Visit file (/photos/" + std::to_string(i) + ")");
  }
  std::string current = Read(path_);
  std::string older = Read(path_ + ".1");
  EXPECT_LE(current.size(), bound);
  EXPECT_LE(older.size(), bound);
  ASSERT_FALSE(older.empty());
  ASSERT_EQ(current.back(), '\n');
  ASSERT_EQ(older.back(), '\n');
  std::vector<std::string> lines = Lines(older);
  for (const std::string& l : Lines(current)) lines.push_back(l);
  // Together the two files end with line 4999 and run back without a gap.
  ASSERT_GT(lines.size(), 2u);
  for (size_t k = 0; k < lines.size(); ++k) {
    int i = 5000 - static_cast<int>(lines.size()) + static_cast<int>(k);
    ASSERT_EQ(lines[k], Written("Visit file (/photos/" + std::to_string(i) + ")")) << k;
  }
  // The older copy is full: it was moved only when the next line would not fit.
  EXPECT_GT(older.size() + Written("Visit file (/photos/4999)").size() + 1, bound);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The bound holds across restarts and for lines longer than the bound, and a line is never cut.
TEST_F(FileLoggerTest, ReopenedFullFileAndOverlongLine) {
  struct Case {
    const char* name;
    std::string before;  // already in the file when the logger opens it
    std::string line;
    std::string want_current;
    std::string want_older;
  };
  const uint64_t bound = 64;
  std::string full = std::string(60, 'x') + "\n";
  std::string longer = std::string(200, 'y');
  const Case cases[] = {
      {"reopened file that is full", full, "next", Written("next") + "\n", full},
      {"reopened file with room", "old\n", "a", "old\n" + Written("a") + "\n", ""},
      {"line longer than the bound", "", longer, Written(longer) + "\n", ""},
      {"line longer than the bound after others", "old\n", longer, Written(longer) + "\n", "old\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((path_ + ".1").c_str());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.before;
    {
      FileLogger logger;
      ASSERT_TRUE(logger.Open(path_, bound));
      Log(&logger, c.line);
    }
    EXPECT_EQ(Read(path_), c.want_current);
    EXPECT_EQ(Read(path_ + ".1"), c.want_older);
  }
}

// The core logs from many threads at once: the count of bytes and the move stay in step.
TEST_F(FileLoggerTest, ThreadsLoggingAtOnceKeepTheBoundAndWholeLines) {
  const uint64_t bound = 8192;
  {
    FileLogger logger;
    ASSERT_TRUE(logger.Open(path_, bound));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 2000; ++i) Log(&logger, "thread " + std::to_string(t) + " line");
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (const std::string& path : {path_, path_ + ".1"}) {
    std::string text = Read(path);
    EXPECT_LE(text.size(), bound);
    for (const std::string& l : Lines(text)) {
      EXPECT_EQ(l.rfind("[I 10:00:00 1 scan.cpp:7] thread ", 0), 0u) << l;
      EXPECT_EQ(l.substr(l.size() - 5), " line") << l;
    }
  }
}

}  // namespace
}  // namespace qv::node
