// One input line of the node: an operation name and its arguments, separated by blanks. An
// argument may be written in double quotes to hold blanks or to be empty; inside quotes \" \\ \n
// \t and \xHH escape. A bare - is "no value" (a null text for the operations that take one); a
// quoted "-" is the text -. A line that is empty or starts with # is no command.
#ifndef QV_TOOLS_QVNODE_COMMAND_LINE_H_
#define QV_TOOLS_QVNODE_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace qv::node {

struct Token {
  std::string text;
  bool quoted = false;
  // A bare "-".
  bool IsNone() const { return !quoted && text == "-"; }
};

// Splits the line into tokens; false with a reason when a quote is left open or an escape is
// bad. A trailing carriage return is ignored.
bool SplitCommandLine(const std::string& line, std::vector<Token>* tokens, std::string* error);

// Quotes a text so that SplitCommandLine gives it back unchanged (used by the test drivers).
std::string QuoteArgument(const std::string& text);

}  // namespace qv::node

#endif  // QV_TOOLS_QVNODE_COMMAND_LINE_H_
