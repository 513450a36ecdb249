// Log lines of the core and of the user interface, the composer of log texts, error texts and
// the length-limited path join.
#include "app/shell/qu_debug_utils.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/shell/platform_log.h"
#include "app/shell/qu_ns_logger.h"
#include "core/foundation/base/errors.h"
#include "core/foundation/base/log.h"

namespace qv::shell {
namespace {

// Each row pairs a format and its arguments with the exact text expected. The rows also pin which
// conversions consume an argument: in "%ld" the unknown "l" takes none and the "d" is plain text,
// so 7 is never printed.
TEST(QuDebugUtilsTest, ComposesOnlyItsOwnConversions) {
  struct Case {
    const char* format;
    std::vector<FmtArg> args;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"count %d of %s", {3, "x"}, "count 3 of x"},
      {"rate %f", {1.5}, "rate 1.500000"},
      {"50%", {}, "50%"},
      {"a%qb", {}, "ab"},
      {"%ld", {7}, "d"},
      {"100%%", {}, "100"},
      {"%@ and %@", {QVariant(QStringLiteral("obj")), QVariant(QString())}, "obj and "},
      {"%d", {static_cast<long long>(0x100000001LL)}, "1"},
      {"no conversions", {}, "no conversions"},
      {"%s%d", {std::string("ab"), -4}, "ab-4"},
      // Missing arguments and arguments of another kind append nothing (and never crash).
      {"%d %s %f", {}, "  "},
      {"%d|%s", {"text", 5}, "|"},
      {"name %s", {QStringLiteral("照片")}, "name 照片"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::string composed;
    // An initializer_list cannot be built from a vector at run time, so each argument count is
    // spelled out.
    switch (c.args.size()) {
      case 0:
        composed = QuDebugUtils::parseFmtString2Cstring(c.format);
        break;
      case 1:
        composed = QuDebugUtils::parseFmtString2Cstring(c.format, {c.args[0]});
        break;
      // Passes exactly two arguments; a row with three would lose its last one here, so such a row
      // needs a case of its own.
      default:
        composed = QuDebugUtils::parseFmtString2Cstring(c.format, {c.args[0], c.args[1]});
        break;
    }
    EXPECT_EQ(c.expected, composed);
  }
}

TEST(QuDebugUtilsTest, PathJoinKeepsWithin1024Characters) {
  struct Case {
    int path_length;
    int name_length;
    qint64 reserved;
    int expected_name_length;  // -1: no path
  };
  // The length check adds 2 to path and name while the join adds one slash, so a name of 23 after
  // a path of 1000 enters the cutting branch, where keep is 1023 - 1000 = 23 and nothing is lost.
  // With 124 reserved, a path of 900 fails at once, since 901 >= 900.
  const Case cases[] = {
      {1023, 1, 0, -1},      // the path alone leaves no room
      {1022, 1, 0, 1},       // exactly 1024 in all
      {1000, 100, 0, 23},    // cut to 1023 - 1000
      {1000, 21, 0, 21},     // 1000 + 21 + 2 = 1023 fits
      {1000, 22, 0, 22},     // 1024 in all still fits
      {1000, 23, 0, 23},     // 1025 would not: cut to 23 = unchanged
      {10, 2000, 0, 1013},   // a 2000-character name: 1024 in all
      {500, 600, 100, 423},  // reserved room
      {900, 10, 124, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.path_length) + "/" + std::to_string(c.name_length));
    // The leading slash counts towards path_length, which must therefore be at least 1. For the
    // lengths used here the path ends in "p", so the join has to add its own slash.
    const QString path = QLatin1Char('/') + QString(c.path_length - 1, QLatin1Char('p'));
    const QString name(c.name_length, QLatin1Char('n'));
    const QString joined = QuDebugUtils::composeValidPathNameWithPath(path, name, c.reserved);
    if (c.expected_name_length < 0) {
      // Null, not merely empty, is the signal that no path could be made.
      EXPECT_TRUE(joined.isNull());
      continue;
    }
    EXPECT_EQ(path + QLatin1Char('/') + QString(c.expected_name_length, QLatin1Char('n')), joined);
    // Reserved characters must stay free: 500 + 1 + 423 = 924, which is 1024 - 100.
    EXPECT_LE(joined.size(), 1024 - c.reserved);
  }
}

TEST(QuDebugUtilsTest, PathCutNeverSplitsACharacter) {
  // U+1F600 is two UTF-16 units; a cut between them would leave half a character.
  const QString path = QLatin1Char('/') + QString(999, QLatin1Char('p'));
  // After a path of 1000 the cut would keep 23 units, and unit 23 is the first half of the emoji.
  // The cut must step back to 22, leaving just the run of "n" and a joined length of 1023.
  QString name = QString(22, QLatin1Char('n')) + QString::fromUcs4(U"\U0001F600") + "tail";
  const QString joined = QuDebugUtils::composeValidPathNameWithPath(path, name, 0);
  EXPECT_TRUE(joined.endsWith(QString(22, QLatin1Char('n'))));
  // A lone surrogate does not survive conversion to UTF-8 and back, so equality shows that no half
  // character is left.
  EXPECT_EQ(joined, QString::fromUtf8(joined.toUtf8()));
}

TEST(QuDebugUtilsTest, ErrorTextsAreTheCoresTable) {
  // A sample of codes, compared with the core's own function rather than with copied texts, so
  // rewording a text there does not break this test.
  for (int code : {0, 3, 31, 65}) {
    EXPECT_EQ(QString::fromUtf8(quorvel_strerror(static_cast<err_t>(code))),
              QuDebugUtils::enum2str(code));
  }
  // Without this, the loop would also pass if both sides were empty.
  EXPECT_FALSE(QuDebugUtils::enum2str(3).isEmpty());
}

TEST(QuNSLoggerTest, PrintsLevelLetterFileNameAndLine) {
  struct Case {
    int level;
    const char* file;
    int line;
    const char* msg;
    const char* expected;
  };
  // Directories are dropped, and shorter names are padded on the left so that they end in the same
  // column. A name longer than that column is printed whole after a single space. Levels outside 0
  // to 3, here 7 and -1, get the letter "I".
  const Case cases[] = {
      {2, "kernel/kernel.cc", 42, "boom", "[E            kernel.cc:42] boom"},
      {0, "a.cc", 1, "info", "[I                 a.cc:1] info"},
      {1, "/x/y/warn.cpp", 7, "w", "[W             warn.cpp:7] w"},
      {3, "f.cc", 9, "fatal", "[F                 f.cc:9] fatal"},
      {7, "kernel/kernel.cc", 42, "odd", "[I            kernel.cc:42] odd"},
      {-1, "kernel.cc", 2, "neg", "[I            kernel.cc:2] neg"},
      {0, "a_very_long_source_file_name.cpp", 3, "m", "[I a_very_long_source_file_name.cpp:3] m"},
      {0, "u.cc", 5, "照片", "[I                 u.cc:5] 照片"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(QString::fromUtf8(c.expected), FormatLogLine(c.level, c.file, c.line, c.msg));
  }
}

TEST(QuNSLoggerTest, CoreLinesReachThePlatformLogThroughTheLogger) {
  QuNSLogger logger;
  LogInitialize(&logger);
  StartCapturingPlatformLog();
  RawLog(LOG_ERROR, "kernel/kernel.cc", 42, "failed %d", 5);
  // The lines are fetched while capturing is still on, then capturing and the logger are both
  // undone before the first assertion. A failed ASSERT returns from the test, and would otherwise
  // leave the core holding a pointer to a destroyed local logger.
  const QStringList lines = CapturedPlatformLog();
  StopCapturingPlatformLog();
  LogInitialize(nullptr);
  ASSERT_EQ(1, lines.size());
  EXPECT_EQ(QStringLiteral("[E            kernel.cc:42] failed 5"), lines[0]);
}

// The user interface writes its own lines into the core's log at level 0.
class RecordingLogger : public ILogger {
 public:
  void AppendToLog(int level, const char* file, int line, const char*, int, const char* msg,
                   size_t len) override {
    // Guards the four vectors together, so lines logged from several threads cannot mix their
    // entries.
    std::lock_guard<std::mutex> lock(mutex_);
    levels.push_back(level);
    files.push_back(file);
    lines.push_back(line);
    // Copies exactly len bytes, so the record neither depends on a terminator nor on the buffer
    // outliving the call.
    messages.emplace_back(msg, len);
  }
  std::mutex mutex_;
  // The vectors grow in step: the same index in each describes one log line. The test reads them
  // without the lock, after the logger has been detached.
  std::vector<int> levels;
  std::vector<std::string> files;
  std::vector<int> lines;
  std::vector<std::string> messages;
};

TEST(QuDebugUtilsTest, UiLinesGoToTheCoresLogAtLevelZero) {
  RecordingLogger logger;
  LogInitialize(&logger);
  // The macro call must stay on the very next line, or the expected number no longer matches; put
  // nothing between the two.
  const int line = __LINE__ + 1;
  QU_UI_LOG("opened %s with %d files, 100%", {"照片", 3});
  LogInitialize(nullptr);
  ASSERT_EQ(1u, logger.messages.size());
  EXPECT_EQ(0, logger.levels[0]);
  // The name has no directories because the macro uses __FILE_NAME__ where the compiler defines
  // it.
  EXPECT_EQ("qu_debug_utils_test.cpp", logger.files[0]);
  EXPECT_EQ(line, logger.lines[0]);
  // The closing "%" passes two formatters: the composer keeps a percent sign at the very end, and
  // RawLog receives the text as an argument rather than as its format.
  EXPECT_EQ("[PRINT FROM UI :~]  opened 照片 with 3 files, 100%", logger.messages[0]);
}

}  // namespace
}  // namespace qv::shell
