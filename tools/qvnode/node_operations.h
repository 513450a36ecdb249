// The node's dispatcher: one row per operation of the core's API, each with its parameters and a
// body that calls the operation and writes its result. An input line names the operation and
// gives its arguments; the output is one JSON object with the time the call began, the
// operation's name, its result ("rc" for status results, "value" for getters), the records it
// filled and the call's length in milliseconds ("ms").
#ifndef QV_TOOLS_QVNODE_NODE_OPERATIONS_H_
#define QV_TOOLS_QVNODE_NODE_OPERATIONS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/qvnode/command_line.h"
#include "tools/qvnode/node_json.h"

namespace qv {
class IQuorvelKernel;
class IEventListener;
}  // namespace qv

namespace qv::node {

// What every operation of one node shares: the device's data folder (the app_data of Initialize
// and Startup) and the listener that Startup installs. Both outlive the dispatcher's calls.
struct NodeContext {
  std::string app_data;
  IEventListener* listener = nullptr;
};

// The checked arguments of one call, in parameter order. Absent optional arguments read as
// none: Text() null, Int() the given fallback.
class Arguments {
 public:
  explicit Arguments(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
  bool Given(size_t i) const { return i < tokens_.size(); }
  int Int(size_t i, int fallback = 0) const;
  int64_t Int64(size_t i) const;
  // Null for a bare - and for an absent argument; the text otherwise.
  const char* Text(size_t i) const;
  // The text as given (a bare - is the text -); empty when absent.
  const std::string& Bytes(size_t i) const;

 private:
  std::vector<Token> tokens_;
};

using OperationBody = void (*)(IQuorvelKernel* kernel, const NodeContext& context,
                               const Arguments& args, JsonWriter* out);

struct NodeOperation {
  const char* name;
  // Blank-separated "name:type", type one of int, int64, text (a bare - gives null), bytes
  // (taken as given), hex (bytes written as hexadecimal digits); a trailing ? marks an optional
  // parameter, and only the last ones may be optional.
  const char* params;
  OperationBody body;
};

// Every operation, in the API's slot order; an overloaded operation has one row per overload,
// told apart by the number of arguments.
const std::vector<NodeOperation>& NodeOperations();

// Runs one input line against the kernel. *output receives the JSON object (no newline); false
// when the line holds no command (empty or a # comment), and *output is then empty. *name receives
// the operation's name when the line named one.
bool RunLine(IQuorvelKernel* kernel, const NodeContext& context, const std::string& line,
             std::string* output, std::string* name = nullptr);

// "2024-05-01T10:20:30.123Z": the time member of every output line.
std::string NowText();

}  // namespace qv::node

#endif  // QV_TOOLS_QVNODE_NODE_OPERATIONS_H_
