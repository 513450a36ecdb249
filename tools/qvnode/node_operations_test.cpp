/*
 * Checks the table that turns input lines into calls on the core, mostly by running a line and
 * reading the JSON back. RunText sends a line through RunLine to the real kernel and parses the
 * answer, while SampleLine builds a valid line from a row's own parameter text, so new rows are
 * exercised without a new case. The tests on the real kernel rely on the core never starting:
 * their data folder is relative or already locked, so Startup is refused and the answers stay
 * predictable. One test passes its own kernel to RunLine instead, to control the records returned.
 */
#include "tools/qvnode/node_operations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/os/folder_lock.h"
#include "core/service/i_quorvel_kernel.h"
#include "core/service/quorvel_kernel.h"
#include "tests/support/temp_dir.h"

namespace qv::node {
namespace {

// The line must hold a command; a malformed one still qualifies, because it is answered with an
// error object. The checks are EXPECT because gtest's ASSERT macros return without a value and
// cannot be used in a function that returns one, so after a failure the caller still gets v.
JsonValue RunText(const std::string& line, const NodeContext& context) {
  std::string output;
  EXPECT_TRUE(RunLine(GetQuorvelKernel("actual"), context, line, &output)) << line;
  JsonValue v;
  std::string error;
  EXPECT_TRUE(JsonValue::Parse(output, &v, &error)) << output << ": " << error;
  EXPECT_FALSE(v["time"].Str().empty()) << output;
  return v;
}

// A line that fits the row: every parameter given a value of its type.
std::string SampleLine(const NodeOperation& op) {
  std::string line = op.name;
  std::string params = op.params;
  size_t pos = 0;
  while ((pos = params.find(':', pos)) != std::string::npos) {
    // A type ends at a blank, at the ? of an optional parameter or at the end of the text. For
    // "sync_id:int" no end is found and the type is "int", which adds " 1" to the line. Optional
    // parameters get a value too.
    size_t end = params.find_first_of(" ?", pos);
    std::string type = params.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
    line += type == "hex" ? " 0a0b" : (type == "int" || type == "int64") ? " 1" : " /x";
    // Resuming at the end of the type finds the next parameter's colon; for the last parameter it
    // is the text's size, where the search fails and the loop stops.
    pos = end == std::string::npos ? params.size() : end;
  }
  return line;
}

TEST(NodeOperationsTest, TableHasEveryOperationOnceInSlotOrder) {
  const auto& ops = NodeOperations();
  ASSERT_EQ(ops.size(), 70u);
  EXPECT_STREQ(ops.front().name, "Initialize");
  // The two overloads sit next to each other, and the fixed indexes pin the order: a row inserted
  // or removed earlier in the table shifts these names and fails here.
  EXPECT_STREQ(ops[22].name, "QuerySyncInfo");
  EXPECT_STREQ(ops[23].name, "QuerySyncInfo");
  EXPECT_STREQ(ops[52].name, "QueryBackupInfo");
  EXPECT_STREQ(ops[68].name, "GetVersion");
  EXPECT_STREQ(ops.back().name, "QueryFoldersWaitingForDisk");
  // Rows of one name differ in their number of arguments, so a call picks exactly one.
  std::set<std::pair<std::string, size_t>> seen;
  for (const NodeOperation& op : ops) {
    std::string params = op.params;
    // One blank separates two parameters, so the count is blanks plus one, with empty text handled
    // apart since it would otherwise count as 1. Optional parameters are included.
    size_t count = params.empty() ? 0 : std::count(params.begin(), params.end(), ' ') + 1;
    EXPECT_TRUE(seen.insert({op.name, count}).second) << op.name;
  }
}

// Every row reaches its operation: on a core that has not started, each answers with the value
// the API gives before Startup, which shows the right operation ran with the right output shape.
TEST(NodeOperationsTest, EveryRowCallsItsOperationOnAStoppedCore) {
  NodeContext context{"data", nullptr};  // relative: Initialize and Startup refuse it with 57
  const std::set<std::string> strings = {"GetDeviceUuid", "GetDeviceName", "GetAccountName",
                                         "GetBackupRoot"};
  const std::map<std::string, int> values = {
      {"GetDiscoverPort", 1},  {"GetRoutePort", 1},           {"GetDataPort", 1},
      {"GetSyncInterval", 1},  {"GetTransferThreadCount", 1}, {"GetUploadLimit", 1},
      {"GetDownloadLimit", 1}, {"GetFavoriteStatus", 1},      {"GetVersion", 12}};
  // Status operations not listed here are expected to answer 1.
  const std::map<std::string, int> codes = {{"Initialize", 57}, {"Startup", 57}, {"ListSync", 7}};
  const std::map<std::string, std::string> filled = {{"QuerySyncInfo", ""},
                                                     {"CreateSync", "info"},
                                                     {"ImportSync", "info"},
                                                     {"ExportSync", "blob"},
                                                     {"CreateTree", "info"},
                                                     {"QueryTreeInfo", "info"},
                                                     {"QueryTreeStatus", "status"},
                                                     {"QueryTreePairStatus", "status"},
                                                     {"StartupDiscoverDevice", "discover_id"},
                                                     {"GetDiscoveredDevice", "result"},
                                                     {"GetShareSyncPerm", "sync_perm"},
                                                     {"ListSync", "result"},
                                                     {"StartupDownload", "task_id"},
                                                     {"QueryDownloadStatus", "status"},
                                                     {"QueryBackupInfo", ""},
                                                     {"CreateBackup", "info"},
                                                     {"AddBackupTargetDevice", "info"},
                                                     {"AddBackupTarget", "info"},
                                                     {"ListBackupTargetDevice", "result"},
                                                     {"GetSyncMode", "sync_mode"},
                                                     {"QueryFoldersWaitingForDisk", "folders"}};
  // Rows run in table order on the same core, Shutdown included, so a Startup that succeeded would
  // change what the later rows answer.
  for (const NodeOperation& op : NodeOperations()) {
    std::string line = SampleLine(op);
    SCOPED_TRACE(line);
    JsonValue v = RunText(line, context);
    EXPECT_EQ(v["op"].Str(), op.name);
    EXPECT_FALSE(v.Has("error"));
    std::string name = op.name;
    if (name == "Shutdown") {
      EXPECT_FALSE(v.Has("rc"));
      EXPECT_FALSE(v.Has("value"));
    } else if (strings.count(name)) {
      // The type is checked first so that the empty text is known to come from a JSON string and
      // not from another kind of value.
      ASSERT_EQ(v["value"].type(), JsonValue::kString);
      EXPECT_EQ(v["value"].Str(), "");
    } else if (values.count(name)) {
      EXPECT_EQ(v["value"].Int(), values.at(name));
    } else {
      ASSERT_EQ(v["rc"].type(), JsonValue::kInt);
      EXPECT_EQ(v["rc"].Int(), codes.count(name) ? codes.at(name) : 1);
    }
    auto f = filled.find(name);
    if (f != filled.end()) {
      // An empty entry marks an overloaded name, whose key depends on the row: without parameters
      // it writes "result", with an id it writes "info".
      std::string key =
          f->second.empty() ? (std::string(op.params).empty() ? "result" : "info") : f->second;
      // The record is expected even when rc reports a failure, so a reader of the output can rely
      // on the member being there.
      EXPECT_TRUE(v.Has(key)) << key;
    }
  }
}

TEST(NodeOperationsTest, BadLinesGetAnErrorAndNoCall) {
  NodeContext context{"data", nullptr};
  struct Case {
    const char* line;
    const char* error;
  };
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits, and the limit of twenty nines is
  // past the int64 maximum. The hex cases are an odd number of digits and two characters that are
  // not digits.
  const Case cases[] = {
      {"NoSuchOperation 1", "unknown operation"},
      {"getversion", "unknown operation"},
      {"AddFavorite 1", "wrong number of arguments"},
      {"AddFavorite 1 /a /b", "wrong number of arguments"},
      {"AddFavorite x /a", "tree_id is not a valid int"},
      {"AddFavorite 1.5 /a", "tree_id is not a valid int"},
      {"SetDataPort 4294967296", "port is not a valid int"},
      {"SetUploadLimit 99999999999999999999", "limit is not a valid int64"},
      {"ImportSync abc", "blob is not a valid hex"},
      {"ImportSync zz", "blob is not a valid hex"},
      {"QuerySyncInfo 1 2", "wrong number of arguments"},
      {"CreateTree 1 \"open", "unterminated quoted argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    JsonValue v = RunText(c.line, context);
    EXPECT_EQ(v["error"].Str(), c.error);
    EXPECT_FALSE(v.Has("rc"));
  }
  // A usage text names the parameters of every overload.
  JsonValue v = RunText("QuerySyncInfo a", context);
  // One argument selects the sync_id overload, where "a" fails as an int; the usage still joins
  // both rows.
  EXPECT_EQ(v["usage"].Str(), "QuerySyncInfo | QuerySyncInfo sync_id:int");
}

TEST(NodeOperationsTest, OverloadsAreChosenByArgumentCount) {
  NodeContext context{"data", nullptr};
  JsonValue all = RunText("QuerySyncInfo", context);
  EXPECT_TRUE(all.Has("result"));
  EXPECT_TRUE(all["result"].Has("sync_infos"));
  JsonValue one = RunText("QuerySyncInfo 3", context);
  EXPECT_TRUE(one.Has("info"));
  EXPECT_EQ(one["info"]["last_sync"].Int(), -1);
  JsonValue backups = RunText("QueryBackupInfo", context);
  EXPECT_TRUE(backups["result"].Has("backup_infos"));
  // Optional arguments may be left out or given.
  EXPECT_EQ(RunText("Startup", context)["rc"].Int(), 57);
  // The bare - takes the place of the second optional argument. The 57 comes from the relative
  // folder, so it shows the arguments were accepted.
  EXPECT_EQ(RunText("Startup 8848 -", context)["rc"].Int(), 57);
  EXPECT_EQ(RunText("Initialize u p", context)["rc"].Int(), 57);
}

// A data folder another holder has: the answer names it, and the start made nothing in it.
TEST(NodeOperationsTest, StartupOnAFolderInUseNamesTheFolder) {
  test::TempDir dir;
  const std::string data = dir.Sub("data");
  FolderLock holder;
  int err = 0;
  // The holder keeps the lock until the test ends, and as it is declared after dir it is released
  // before the folder object is destroyed.
  ASSERT_EQ(FolderLock::kTaken, holder.Take(data, &err));
  NodeContext context{data, nullptr};
  const JsonValue v = RunText("Startup", context);
  EXPECT_EQ(v["rc"].Int(), ERR_DATA_FOLDER_IN_USE);
  EXPECT_EQ(v["in_use"].Str(), data);
  EXPECT_FALSE(v.Has("damaged"));
  EXPECT_NE(0, access((data + "/Database").c_str(), F_OK));
}

// The folders that wait for their disk are written as the core names them, a name that is not
// UTF-8 included: the line stays JSON and reads back to the same bytes.
TEST(NodeOperationsTest, FoldersWaitingForTheirDiskComeBackByteForByte) {
  class NamingKernel : public QuorvelKernel {
   public:
    int QueryFoldersWaitingForDisk(int tree_id, std::vector<std::string>* folders) override {
      // Returns without touching the list, so the second case shows that a failed call still
      // writes "folders" as an empty array.
      if (tree_id != 7) return ERR_TREE_NOENT;
      *folders = {"/sub", "/\xff\xfe disk", "/照片"};
      return ERR_OK;
    }
  } kernel;
  NodeContext context{"data", nullptr};
  for (const auto& [line, rc, names] :
       {std::tuple<std::string, int, std::vector<std::string>>{
            "QueryFoldersWaitingForDisk 7", ERR_OK, {"/sub", "/\xff\xfe disk", "/照片"}},
        {"QueryFoldersWaitingForDisk 8", ERR_TREE_NOENT, {}}}) {
    SCOPED_TRACE(line);
    std::string output;
    // Calls RunLine directly because RunText uses the real kernel.
    ASSERT_TRUE(RunLine(&kernel, context, line, &output));
    JsonValue v;
    std::string error;
    ASSERT_TRUE(JsonValue::Parse(output, &v, &error)) << output << ": " << error;
    EXPECT_EQ(v["rc"].Int(), rc);
    ASSERT_EQ(v["folders"].type(), JsonValue::kArray);
    std::vector<std::string> read;
    for (size_t i = 0; i < v["folders"].size(); ++i) read.push_back(v["folders"][i].Str());
    EXPECT_EQ(read, names);
  }
}

TEST(NodeOperationsTest, CommentsAndBlankLinesAreNoCommands) {
  NodeContext context{"data", nullptr};
  for (const char* line : {"", "   ", "# GetVersion", "#"}) {
    // Starts non-empty so that the check below proves RunLine cleared it.
    std::string output = "x";
    EXPECT_FALSE(RunLine(GetQuorvelKernel("actual"), context, line, &output)) << line;
    EXPECT_TRUE(output.empty());
  }
}

}  // namespace
}  // namespace qv::node
