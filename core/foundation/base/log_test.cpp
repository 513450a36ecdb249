/*
 * Checks the path of a log line from RawLog or the macros to the installed logger, and the small
 * text helpers beside it. The logging tests share a fixture whose logger keeps a copy of each line
 * under a mutex: a test installs it, logs, then compares the copies. The remaining tests install
 * no logger and compare process ids, time texts and human-readable sizes, speeds and durations.
 */
#include "core/foundation/base/log.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// One AppendToLog call. The texts are held as strings because the buffers RawLog passes end with
// its call.
struct Line {
  int level;
  std::string file;
  int line;
  std::string time;
  int thread_id;
  std::string msg;
  size_t len;
};

class RecordingLogger : public ILogger {
 public:
  void AppendToLog(int level, const char* file, int line, const char* time, int thread_id,
                   const char* msg, size_t len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, file, line, time, thread_id, std::string(msg, len), len});
  }
  // Returns a copy, so the caller reads it without holding the lock.
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

class LogTest : public ::testing::Test {
 protected:
  // The installed logger is global, so it is removed here, before logger_ is destroyed with the
  // fixture.
  void TearDown() override { LogInitialize(nullptr); }
  RecordingLogger logger_;
};

TEST_F(LogTest, RawLogHandsOneFormattedLineToTheLogger) {
  LogInitialize(&logger_);
  // With the 18 bytes in front of it the message has 318 bytes, more than the formatter's first
  // reserve of 200, so it needs a second pass.
  std::string long_arg(300, 'y');
  RawLog(LOG_WARNING, "sync_task.cpp", 42, "tree %s: %d rows, %s", "abc", 7, long_arg.c_str());

  auto lines = logger_.lines();
  ASSERT_EQ(lines.size(), 1u);
  const Line& l = lines[0];
  EXPECT_EQ(l.level, LOG_WARNING);
  EXPECT_EQ(l.file, "sync_task.cpp");
  EXPECT_EQ(l.line, 42);
  EXPECT_EQ(l.msg, "tree abc: 7 rows, " + long_arg);
  EXPECT_EQ(l.len, l.msg.size());
  EXPECT_EQ(l.thread_id, static_cast<int>(getpid()));
  EXPECT_TRUE(std::regex_match(l.time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << l.time;
}

TEST_F(LogTest, NothingReachesARemovedLogger) {
  LogInitialize(&logger_);
  LogCleanUp();  // leaves the logger installed
  QV_LOG_I("kept %d", 1);
  LogInitialize(nullptr);
  QV_LOG_E("dropped %d", 2);
  auto lines = logger_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].msg, "kept 1");
  EXPECT_EQ(lines[0].level, LOG_INFO);
  // The bare name comes from __FILE_NAME__, which QV_LOG_FILE prefers to __FILE__.
  EXPECT_EQ(lines[0].file, "log_test.cpp");
}

// Lines from many threads while the logger is swapped: every line reaches one of the two loggers
// whole (the sanitizer builds catch a racy logger pointer).
TEST_F(LogTest, ConcurrentLinesWhileTheLoggerChanges) {
  RecordingLogger other;
  LogInitialize(&logger_);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) QV_LOG_I("thread %d line %d", t, i);
    });
  }
  // Even rounds install other, odd ones logger_. The last round, 49, leaves logger_ installed, so
  // the global pointer does not refer to the local other once that is gone.
  for (int i = 0; i < 50; ++i) LogInitialize(i % 2 ? &logger_ : &other);
  for (auto& th : threads) th.join();
  auto a = logger_.lines();
  auto b = other.lines();
  // The split between the loggers depends on timing; only the sum, 4 * 200 = 800, is fixed.
  EXPECT_EQ(a.size() + b.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : a) EXPECT_TRUE(std::regex_match(l.msg, std::regex("thread \\d line \\d+")));
}

// Log lines carry the process id; a child made by fork reports its own, not its parent's.
TEST(OsGetThreadIdTest, IsTheProcessIdAlsoAfterFork) {
  // This first call also stores the parent's id and registers the fork hook, so the child below
  // starts with a stored id that the hook must clear.
  EXPECT_EQ(OsGetThreadId(), static_cast<int>(getpid()));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, and _exit ends it without running the rest of the
  // test program.
  if (child == 0) _exit(OsGetThreadId() == static_cast<int>(getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(OsGetThreadId(), static_cast<int>(getpid()));
}

TEST(OsGetTimeStringTest, RefusesShortBuffers) {
  char buf[25];
  memset(buf, 'z', sizeof(buf));
  // One below the smallest accepted size, 18; the untouched 'z' shows that nothing was written.
  EXPECT_FALSE(OsGetTimeString(buf, 17));
  EXPECT_EQ(buf[0], 'z');
  EXPECT_TRUE(OsGetTimeString(buf, 25));
  // Ten characters of date, a space and eight of time.
  EXPECT_EQ(strlen(buf), 19u);
}

// Values up to 1023, negative ones included, print as plain integers without a unit. T is the last
// unit, so larger values keep growing in it, as 2048.0T shows.
TEST(HumanTest, FileSize) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-5, "-5"},
      {1023, "1023"},
      {1024, "1.0K"},
      {1536, "1.5K"},
      {1048575, "1024.0K"},  // just below 1024 K, rounded by the printer
      {1048576, "1.0M"},
      {1073741824, "1.0G"},
      {1099511627776LL, "1.0T"},
      {1099511627776LL * 2048, "2048.0T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string out;
    EXPECT_STREQ(HumanFileSize(c.bytes, &out), c.text);
    EXPECT_EQ(out, c.text);
  }
}

// Unlike sizes, speeds below 1024 also carry a decimal and a unit.
TEST(HumanTest, Speed) {
  struct Case {
    double bps;
    const char* text;
  } cases[] = {
      {0, "0.0B/s"},
      {1023, "1023.0B/s"},
      {1024, "1.0KB/s"},
      {1048576, "1.0MB/s"},
      {1.5 * 1073741824, "1.5GB/s"},
      {1099511627776.0, "1.0TB/s"},
      {1099511627776.0 * 4096, "4096.0TB/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bps);
    std::string out;
    EXPECT_STREQ(HumanSpeed(c.bps, &out), c.text);
  }
}

// From an hour on the seconds are dropped: 3661 gives 1h1m. Negative values and those from 86400
// up match no branch.
TEST(HumanTest, TimeAndTheValuesThatLeaveTheTextAlone) {
  struct Case {
    int seconds;
    const char* text;  // what out holds afterwards; it starts as "old"
  } cases[] = {
      {0, "0s"},      {59, "59s"},       {60, "1m0s"},   {3599, "59m59s"}, {3600, "1h0m"},
      {3661, "1h1m"}, {86399, "23h59m"}, {86400, "old"}, {-1, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::string out = "old";
    EXPECT_STREQ(HumanTime(c.seconds, &out), c.text);
  }
}

// Without out the text lives in a string of the calling thread: another thread's call does not
// overwrite it.
TEST(HumanTest, NullOutIsPerThread) {
  // Points into this thread's string, so it holds only until this thread calls HumanFileSize with
  // a null out again.
  const char* mine = HumanFileSize(1536, nullptr);
  std::string theirs;
  // The result is copied into theirs inside the thread, because the thread's own string is
  // destroyed when it ends.
  std::thread([&theirs] { theirs = HumanFileSize(2048, nullptr); }).join();
  EXPECT_STREQ(mine, "1.5K");
  EXPECT_EQ(theirs, "2.0K");
  // A value that leaves the text alone returns the previous text of this thread.
  HumanTime(5, nullptr);
  EXPECT_STREQ(HumanTime(-3, nullptr), "5s");
}

}  // namespace
}  // namespace qv
