/*
 * Checks the line splitter and the quoting function against fixed tables and against each other.
 * One test compares tokens and their quoted flags, one pins down the bare dash, one feeds lines
 * that must be refused, and the last sends texts through QuoteArgument and back.
 */
#include "tools/qvnode/command_line.h"

#include <gtest/gtest.h>

namespace qv::node {
namespace {

TEST(CommandLineTest, SplitsBlanksQuotesAndEscapes) {
  struct Case {
    const char* line;
    std::vector<std::pair<std::string, bool>> tokens;  // text, quoted
  };
  // The \x00 case needs std::string with a length of 3, as a plain literal would end at the NUL.
  // Backslashes are doubled so that the splitter, not C++, reads the escape.
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"GetVersion", {{"GetVersion", false}}},
      {"  AddFavorite  3\t/docs  ", {{"AddFavorite", false}, {"3", false}, {"/docs", false}}},
      {"CreateTree 1 \"/tmp/a b\"", {{"CreateTree", false}, {"1", false}, {"/tmp/a b", true}}},
      {"X \"\"", {{"X", false}, {"", true}}},
      {"X \"a\\\"b\\\\c\\nd\\te\"", {{"X", false}, {"a\"b\\c\nd\te", true}}},
      {"X \"\\x00\\x7f\\xfF\"", {{"X", false}, {std::string("\0\x7f\xff", 3), true}}},
      {"X - \"-\"", {{"X", false}, {"-", false}, {"-", true}}},
      {"X /a/\xe6\x96\x87\r", {{"X", false}, {"/a/\xe6\x96\x87", false}}},
      {"X a\"b", {{"X", false}, {"a\"b", false}}},  // a quote inside a bare word is plain text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Token> tokens;
    std::string error;
    ASSERT_TRUE(SplitCommandLine(c.line, &tokens, &error)) << error;
    ASSERT_EQ(tokens.size(), c.tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_EQ(tokens[i].text, c.tokens[i].first);
      EXPECT_EQ(tokens[i].quoted, c.tokens[i].second);
    }
  }
}

TEST(CommandLineTest, BareDashIsNoneQuotedDashIsText) {
  std::vector<Token> tokens;
  std::string error;
  ASSERT_TRUE(SplitCommandLine("Initialize - \"-\" --", &tokens, &error));
  EXPECT_TRUE(tokens[1].IsNone());
  EXPECT_FALSE(tokens[2].IsNone());
  // Two dashes are ordinary text; just the single bare one means no value.
  EXPECT_FALSE(tokens[3].IsNone());
}

TEST(CommandLineTest, RefusesBrokenQuotes) {
  // In order: no closing quote, a backslash at the end, an unknown escape, one hex digit where two
  // are needed, and text touching a closing quote.
  const char* bad[] = {"X \"open", "X \"a\\", "X \"bad\\q\"", "X \"\\x1\"", "X \"a\"b"};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    std::vector<Token> tokens;
    std::string error;
    EXPECT_FALSE(SplitCommandLine(line, &tokens, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(CommandLineTest, QuoteArgumentRoundTrips) {
  const std::string texts[] = {
      "", "-", "plain", "a b", "q\"uote", "back\\", "nl\nt\t", "\x01\x1f\x7f", "/\xe4\xb8\xad/x y"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::vector<Token> tokens;
    std::string error;
    ASSERT_TRUE(SplitCommandLine("Op " + QuoteArgument(text), &tokens, &error)) << error;
    // Two tokens show that blanks inside a text did not split it and that the empty text was not
    // lost.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[1].text, text);
    EXPECT_TRUE(tokens[1].quoted);
  }
}

}  // namespace
}  // namespace qv::node
