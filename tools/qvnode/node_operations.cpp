/*
 * Runs one text command against the kernel and answers with one line of JSON. The table
 * kOperations pairs an operation name and a typed parameter list with a body that makes the kernel
 * call. RunLine splits the line, takes the first row whose name matches and whose parameters
 * accept the arguments, and runs its body, which adds members to the object RunLine has already
 * opened. The checks come before the body, so the bodies and the Arguments accessors convert
 * tokens without reporting errors. A new operation therefore needs a row whose parameter types
 * match the accessors its body uses.
 */
#include "tools/qvnode/node_operations.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include "core/foundation/base/errors.h"
#include "core/service/i_quorvel_kernel.h"
#include "core/store/sqlite/damage_mark.h"
#include "tools/qvnode/record_json.h"

namespace qv::node {

// Cannot tell a bad number from 0, so it relies on CheckArguments having accepted the token as
// "int"; that range check is also what keeps the cast from losing bits.
int Arguments::Int(size_t i, int fallback) const {
  return Given(i) ? static_cast<int>(strtol(tokens_[i].text.c_str(), nullptr, 10)) : fallback;
}

// An argument that was not given reads as 0; the text of a given one was already checked against
// the int64 range.
int64_t Arguments::Int64(size_t i) const {
  return Given(i) ? strtoll(tokens_[i].text.c_str(), nullptr, 10) : 0;
}

// Null stands for both an argument left out and a token whose IsNone() holds, which keeps "no
// value" distinct from an empty string. The pointer reaches into the stored token, so it must not
// be used after this object is gone.
const char* Arguments::Text(size_t i) const {
  if (!Given(i) || tokens_[i].IsNone()) return nullptr;
  return tokens_[i].text.c_str();
}

// Unlike Text, this never yields null and does not look at IsNone(). It hands over the whole
// string, including any zero bytes, and the empty fallback is static so that the returned
// reference stays valid.
const std::string& Arguments::Bytes(size_t i) const {
  static const std::string empty;
  return Given(i) ? tokens_[i].text : empty;
}

// Gives the current time in UTC with milliseconds, in the form 2001-02-03T04:05:06.007Z.
std::string NowText() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  // The text ends in Z, so the fields must come from gmtime_r; local time would make the stamp
  // wrong by the zone's offset.
  gmtime_r(&tv.tv_sec, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  // Continues at buf + n, over the terminator strftime left. Microseconds are cut down, not
  // rounded: 7999 gives 7, padded to ".007Z", so the value cannot reach 1000 and spill into a
  // fourth digit.
  snprintf(buf + n, sizeof(buf) - n, ".%03dZ", static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

namespace {

// ---- result writers

void Rc(JsonWriter* out, int rc) { out->Member("rc", rc); }

// Startup's answer; a start refused for a damaged store also names the files found damaged (the
// data folder's "Database" folder holds the store), as the log does, and a start refused because
// another process holds the data folder names the folder.
void StartupRc(JsonWriter* out, const NodeContext& context, int rc) {
  Rc(out, rc);
  if (rc == ERR_DATA_FOLDER_IN_USE) out->Member("in_use", context.app_data);
  if (rc != ERR_DATABASE_DAMAGED) return;
  // Reached only for ERR_DATABASE_DAMAGED. The array is written even if no path is listed, so a
  // reader finds "damaged" with every such answer.
  out->Key("damaged").BeginArray();
  for (const std::string& path : MarkedDamaged(context.app_data + "/Database")) out->String(path);
  out->EndArray();
}

// The record's type selects the WriteRecord overload. Bodies call this whatever the kernel
// returned, so after a failure the member is still present and holds the record's defaults plus
// anything the kernel filled in; a reader has to look at "rc" first.
template <typename Record>
void Filled(JsonWriter* out, const char* key, const Record& record) {
  out->Key(key);
  WriteRecord(record, out);
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type matters: where char is signed, a byte above 7f would be negative and c >> 4
  // would index before the table. Byte af splits into 10 and 15 and gives "af".
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// Reverses ToHex. An odd length is refused before bytes is touched, but a bad pair further on
// leaves the bytes decoded so far, so the output counts only when the result is true. Empty input
// succeeds with empty bytes.
bool FromHex(const std::string& hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    // The third element terminates the pair, which strtol needs to stop there.
    char pair[3] = {hex[i], hex[i + 1], 0};
    char* end = nullptr;
    long v = strtol(pair, &end, 16);
    // Both characters must be consumed: for "4g", end stops after the 4 and the text is refused.
    if (end != pair + 2) return false;
    bytes->push_back(static_cast<char>(v));
  }
  return true;
}

// ---- the table

// Shorthands for the bodies: k kernel, c context, a arguments, o output.
#define QV_BODY                                                                  \
  []([[maybe_unused]] IQuorvelKernel * k, [[maybe_unused]] const NodeContext& c, \
     [[maybe_unused]] const Arguments& a, [[maybe_unused]] JsonWriter* o)

// Laid out by hand: the formatter cannot see that QV_BODY opens a lambda and breaks every row.
// clang-format off
const std::vector<NodeOperation> kOperations = {
    // 1-3: life cycle. app_data is the node's data folder.
    {"Initialize", "username:text passwd:text backup_root:text?",
     QV_BODY { Rc(o, k->Initialize(c.app_data.c_str(), a.Text(0), a.Text(1), a.Text(2))); }},
    {"Startup", "discover_port:int? tree_root_prefix:text?",
     QV_BODY { StartupRc(o, c, k->Startup(c.app_data.c_str(), a.Int(0, -1), c.listener, a.Text(1))); }},
    {"Shutdown", "", QV_BODY { k->Shutdown(); }},

    // 4-22: device, account and settings.
    {"GetDeviceUuid", "", QV_BODY { o->Member("value", k->GetDeviceUuid()); }},
    {"GetDeviceName", "", QV_BODY { o->Member("value", k->GetDeviceName()); }},
    {"SetDeviceName", "name:text", QV_BODY { Rc(o, k->SetDeviceName(a.Text(0))); }},
    {"GetAccountName", "", QV_BODY { o->Member("value", k->GetAccountName()); }},
    {"SetAccount", "username:text passwd:text",
     QV_BODY { Rc(o, k->SetAccount(a.Text(0), a.Text(1))); }},
    {"GetDiscoverPort", "", QV_BODY { o->Member("value", k->GetDiscoverPort()); }},
    {"GetRoutePort", "", QV_BODY { o->Member("value", k->GetRoutePort()); }},
    {"GetDataPort", "", QV_BODY { o->Member("value", k->GetDataPort()); }},
    {"SetDiscoverPort", "port:int", QV_BODY { Rc(o, k->SetDiscoverPort(a.Int(0))); }},
    {"SetRoutePort", "port:int", QV_BODY { Rc(o, k->SetRoutePort(a.Int(0))); }},
    {"SetDataPort", "port:int", QV_BODY { Rc(o, k->SetDataPort(a.Int(0))); }},
    {"GetTransferThreadCount", "", QV_BODY { o->Member("value", k->GetTransferThreadCount()); }},
    {"SetTransferThreadCount", "count:int",
     QV_BODY { Rc(o, k->SetTransferThreadCount(a.Int(0))); }},
    {"GetUploadLimit", "", QV_BODY { o->Member("value", k->GetUploadLimit()); }},
    {"GetDownloadLimit", "", QV_BODY { o->Member("value", k->GetDownloadLimit()); }},
    {"SetUploadLimit", "limit:int64", QV_BODY { Rc(o, k->SetUploadLimit(a.Int64(0))); }},
    {"SetDownloadLimit", "limit:int64", QV_BODY { Rc(o, k->SetDownloadLimit(a.Int64(0))); }},
    {"GetSyncInterval", "", QV_BODY { o->Member("value", k->GetSyncInterval()); }},
    {"SetSyncInterval", "seconds:int", QV_BODY { Rc(o, k->SetSyncInterval(a.Int(0))); }},

    // 23-36: syncs, trees and favourites.
    {"QuerySyncInfo", "", QV_BODY {
       QuerySyncInfoResult result;
       Rc(o, k->QuerySyncInfo(&result));
       Filled(o, "result", result);
     }},
    {"QuerySyncInfo", "sync_id:int", QV_BODY {
       SyncInfo info;
       Rc(o, k->QuerySyncInfo(a.Int(0), &info));
       Filled(o, "info", info);
     }},
    {"CreateSync", "name:text", QV_BODY {
       SyncInfo info;
       Rc(o, k->CreateSync(a.Text(0), &info));
       Filled(o, "info", info);
     }},
    {"DestroySync", "sync_id:int", QV_BODY { Rc(o, k->DestroySync(a.Int(0))); }},
    {"ImportSync", "blob:hex", QV_BODY {
       std::string blob;
       (void)FromHex(a.Bytes(0), &blob);  // checked by the dispatcher
       SyncInfo info;
       Rc(o, k->ImportSync(blob, &info));
       Filled(o, "info", info);
     }},
    {"ExportSync", "sync_id:int", QV_BODY {
       std::string blob;
       Rc(o, k->ExportSync(a.Int(0), &blob));
       o->Member("blob", ToHex(blob));
     }},
    {"CreateTree", "sync_id:int root:text", QV_BODY {
       TreeInfo info;
       Rc(o, k->CreateTree(a.Int(0), a.Text(1), &info));
       Filled(o, "info", info);
     }},
    {"DestroyTree", "tree_id:int", QV_BODY { Rc(o, k->DestroyTree(a.Int(0))); }},
    {"QueryTreeInfo", "tree_id:int", QV_BODY {
       TreeInfo info;
       Rc(o, k->QueryTreeInfo(a.Int(0), &info));
       Filled(o, "info", info);
     }},
    {"SetTreeRoot", "tree_id:int root:text",
     QV_BODY { Rc(o, k->SetTreeRoot(a.Int(0), a.Text(1))); }},
    {"AddFavorite", "tree_id:int path:text",
     QV_BODY { Rc(o, k->AddFavorite(a.Int(0), a.Text(1))); }},
    {"DelFavorite", "tree_id:int path:text",
     QV_BODY { Rc(o, k->DelFavorite(a.Int(0), a.Text(1))); }},
    {"GetFavoriteStatus", "tree_id:int path:text",
     QV_BODY { o->Member("value", k->GetFavoriteStatus(a.Int(0), a.Text(1))); }},
    {"SyncOnce", "sync_id:int", QV_BODY { Rc(o, k->SyncOnce(a.Int(0))); }},

    // 37-50: status, sharing, device discovery, listings and downloads.
    {"QueryTreeStatus", "tree_id:int", QV_BODY {
       TreeStatus status;
       Rc(o, k->QueryTreeStatus(a.Int(0), &status));
       Filled(o, "status", status);
     }},
    {"QueryTreePairStatus", "local_tree_id:int remote_tree_id:int", QV_BODY {
       TreePairStatus status;
       Rc(o, k->QueryTreePairStatus(a.Int(0), a.Int(1), &status));
       Filled(o, "status", status);
     }},
    {"StartupDiscoverDevice", "sync_id:int", QV_BODY {
       int discover_id = 0;
       Rc(o, k->StartupDiscoverDevice(a.Int(0), &discover_id));
       o->Member("discover_id", discover_id);
     }},
    {"GetDiscoveredDevice", "discover_id:int", QV_BODY {
       DiscoverDeviceResult result;
       Rc(o, k->GetDiscoveredDevice(a.Int(0), &result));
       Filled(o, "result", result);
     }},
    {"ShutdownDiscoverDevice", "discover_id:int",
     QV_BODY { Rc(o, k->ShutdownDiscoverDevice(a.Int(0))); }},
    {"ShareSync", "discover_id:int device_index:int sync_perm:int",
     QV_BODY { Rc(o, k->ShareSync(a.Int(0), a.Int(1), a.Int(2))); }},
    {"CancelShareSync", "device_id:int sync_id:int",
     QV_BODY { Rc(o, k->CancelShareSync(a.Int(0), a.Int(1))); }},
    {"DisconnectShareSync", "sync_id:int", QV_BODY { Rc(o, k->DisconnectShareSync(a.Int(0))); }},
    {"SetShareSyncPerm", "device_id:int sync_id:int sync_perm:int",
     QV_BODY { Rc(o, k->SetShareSyncPerm(a.Int(0), a.Int(1), a.Int(2))); }},
    {"GetShareSyncPerm", "device_id:int sync_id:int", QV_BODY {
       int perm = 0;
       Rc(o, k->GetShareSyncPerm(a.Int(0), a.Int(1), &perm));
       o->Member("sync_perm", perm);
     }},
    {"ListSync", "sync_id:int path:bytes", QV_BODY {
       ListSyncResult result;
       Rc(o, k->ListSync(a.Int(0), a.Bytes(1), &result));
       Filled(o, "result", result);
     }},
    {"StartupDownload", "sync_id:int relative_path:bytes target_path:bytes", QV_BODY {
       int task_id = 0;
       Rc(o, k->StartupDownload(a.Int(0), a.Bytes(1), a.Bytes(2), &task_id));
       o->Member("task_id", task_id);
     }},
    {"ShutdownDownload", "task_id:int", QV_BODY { Rc(o, k->ShutdownDownload(a.Int(0))); }},
    {"QueryDownloadStatus", "task_id:int", QV_BODY {
       DownloadStatus status;
       Rc(o, k->QueryDownloadStatus(a.Int(0), &status));
       Filled(o, "status", status);
     }},

    // 51-52: background mode.
    {"SetBackground", "", QV_BODY { Rc(o, k->SetBackground()); }},
    {"SetForeground", "", QV_BODY { Rc(o, k->SetForeground()); }},

    // 53-61: backups.
    {"QueryBackupInfo", "", QV_BODY {
       QueryBackupInfoResult result;
       Rc(o, k->QueryBackupInfo(&result));
       Filled(o, "result", result);
     }},
    {"QueryBackupInfo", "backup_id:int", QV_BODY {
       BackupInfo info;
       Rc(o, k->QueryBackupInfo(a.Int(0), &info));
       Filled(o, "info", info);
     }},
    {"CreateBackup", "name:text root:text", QV_BODY {
       BackupInfo info;
       Rc(o, k->CreateBackup(a.Text(0), a.Text(1), &info));
       Filled(o, "info", info);
     }},
    {"DestroyBackup", "backup_id:int", QV_BODY { Rc(o, k->DestroyBackup(a.Int(0))); }},
    {"AddBackupTargetDevice", "backup_id:int device_id:int backup_root:text?", QV_BODY {
       TreeInfo info;
       Rc(o, k->AddBackupTargetDevice(a.Int(0), a.Int(1), &info, a.Text(2)));
       Filled(o, "info", info);
     }},
    {"DelBackupTargetDevice", "backup_id:int device_id:int",
     QV_BODY { Rc(o, k->DelBackupTargetDevice(a.Int(0), a.Int(1))); }},
    {"AddBackupTarget", "backup_id:int device_id:int backup_root:text?", QV_BODY {
       TreeInfo info;
       Rc(o, k->AddBackupTarget(a.Int(0), a.Int(1), &info, a.Text(2)));
       Filled(o, "info", info);
     }},
    {"DelBackupTarget", "dst_tree_id:int", QV_BODY { Rc(o, k->DelBackupTarget(a.Int(0))); }},
    {"ListBackupTargetDevice", "backup_id:int", QV_BODY {
       ListBackupTargetDeviceResult result;
       Rc(o, k->ListBackupTargetDevice(a.Int(0), &result));
       Filled(o, "result", result);
     }},

    // 62-68.
    {"EnableSync", "tree_id:int", QV_BODY { Rc(o, k->EnableSync(a.Int(0))); }},
    {"DisableSync", "tree_id:int", QV_BODY { Rc(o, k->DisableSync(a.Int(0))); }},
    {"GetBackupRoot", "", QV_BODY { o->Member("value", k->GetBackupRoot()); }},
    {"SetBackupRoot", "root:bytes", QV_BODY { Rc(o, k->SetBackupRoot(a.Bytes(0))); }},
    {"SetSyncMode", "local_tree_id:int remote_tree_id:int sync_mode:int sync_time:int",
     QV_BODY { Rc(o, k->SetSyncMode(a.Int(0), a.Int(1), a.Int(2), a.Int(3))); }},
    {"GetSyncMode", "local_tree_id:int remote_tree_id:int", QV_BODY {
       int mode = 0;
       int time = 0;
       Rc(o, k->GetSyncMode(a.Int(0), a.Int(1), &mode, &time));
       o->Member("sync_mode", mode).Member("sync_time", time);
     }},
    {"SetLocalDeviceAsCreator", "sync_id:int",
     QV_BODY { Rc(o, k->SetLocalDeviceAsCreator(a.Int(0))); }},

    // 69.
    {"GetVersion", "", QV_BODY { o->Member("value", k->GetVersion()); }},

    // 70.
    {"QueryFoldersWaitingForDisk", "tree_id:int", QV_BODY {
       std::vector<std::string> folders;
       Rc(o, k->QueryFoldersWaitingForDisk(a.Int(0), &folders));
       o->Key("folders").BeginArray();
       for (const std::string& folder : folders) o->String(folder);
       o->EndArray();
     }},
};
// clang-format on

#undef QV_BODY

// ---- argument checks

struct Param {
  // Shown to the user in usage lines and in the reason for a refused argument.
  std::string name;
  // CheckArguments tests the contents for "int", "int64" and "hex"; a token for another type, such
  // as "text" or "bytes", is accepted as it is.
  std::string type;
  // Set by a trailing '?'. Arguments are matched by position, so optional parameters have to come
  // after the required ones in a row.
  bool optional = false;
};

// Splits a row's parameter list at spaces: "sync_id:int root:text" gives two entries, and an empty
// list gives none.
std::vector<Param> ParseParams(const char* signature) {
  std::vector<Param> params;
  std::string text(signature);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    // For the last item this lands one past the end of the text, which ends the loop.
    pos = end + 1;
    if (item.empty()) continue;
    Param p;
    // The mark is removed before the type is cut out; otherwise the type would be "int?" and match
    // none of the checks.
    if (item.back() == '?') {
      p.optional = true;
      item.pop_back();
    }
    // Counts on a colon in each item, as the rows have: "port:int" becomes "port" and "int".
    size_t colon = item.find(':');
    p.name = item.substr(0, colon);
    p.type = item.substr(colon + 1);
    params.push_back(p);
  }
  return params;
}

// Optional parameters appear in brackets, so the Startup row reads "Startup [discover_port:int]
// [tree_root_prefix:text]".
std::string Usage(const NodeOperation& op) {
  std::string usage = op.name;
  for (const Param& p : ParseParams(op.params)) {
    usage += p.optional ? " [" + p.name + ":" + p.type + "]" : " " + p.name + ":" + p.type;
  }
  return usage;
}

// Accepts decimal text that strtoll reads to its end and whose value lies within low and high,
// both included.
bool ParseInteger(const std::string& text, int64_t low, int64_t high) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  // The three tests catch different input: errno a number beyond 64 bits, *end trailing text as in
  // "12x", and the limits a number such as 2147483648, which fits a long long but not an int.
  return errno == 0 && *end == '\0' && v >= low && v <= high;
}

// Empty when the arguments fit the row; the reason otherwise.
std::string CheckArguments(const NodeOperation& op, const std::vector<Token>& args) {
  std::vector<Param> params = ParseParams(op.params);
  // The required count is the lower limit and the full list the upper: AddBackupTarget takes two
  // or three arguments, Startup none to two.
  size_t required = 0;
  for (const Param& p : params) required += p.optional ? 0 : 1;
  if (args.size() < required || args.size() > params.size()) return "wrong number of arguments";
  // Runs over the arguments given, not the parameters, so optional ones left out at the end are
  // not checked.
  for (size_t i = 0; i < args.size(); ++i) {
    const Param& p = params[i];
    const Token& t = args[i];
    bool ok = true;
    if (p.type == "int") {
      ok = ParseInteger(t.text, INT_MIN, INT_MAX);
    } else if (p.type == "int64") {
      ok = ParseInteger(t.text, INT64_MIN, INT64_MAX);
    } else if (p.type == "hex") {
      // Decoded here only to test it; the ImportSync body decodes the same text again and ignores
      // the result because this check has passed.
      std::string bytes;
      ok = FromHex(t.text, &bytes);
    }
    if (!ok) return p.name + " is not a valid " + p.type;
  }
  return "";
}

}  // namespace

// Hands out the same table RunLine searches. It is filled during static initialization, so the
// initializer of another static object must not depend on it.
const std::vector<NodeOperation>& NodeOperations() { return kOperations; }

// False means the line asked for nothing, being blank or a comment, and output is empty. In the
// other cases the result is true and output holds one complete JSON object, including for a line
// that cannot be split, an unknown operation or unsuitable arguments; a true result therefore says
// nothing about success.
bool RunLine(IQuorvelKernel* kernel, const NodeContext& context, const std::string& line,
             std::string* output, std::string* name) {
  output->clear();
  std::vector<Token> tokens;
  std::string error;
  bool split = SplitCommandLine(line, &tokens, &error);
  // A quoted first token that begins with '#' is taken as an operation name, not a comment. A line
  // that failed to split is not skipped here but goes on to be answered with its error.
  if (split && (tokens.empty() || (!tokens[0].quoted && tokens[0].text[0] == '#'))) return false;

  JsonWriter out;
  // The object stays open until one of the exits below closes it, so each of them must call
  // EndObject before copying the text. The time is taken before the operation runs.
  out.BeginObject().Member("time", NowText());
  if (!split) {
    out.Member("error", error).EndObject();
    *output = out.text();
    return true;
  }
  const std::string op_name = tokens[0].text;
  // Set before the table is searched, so the caller also gets the name of an unknown operation. It
  // keeps its earlier value when the line is skipped or cannot be split.
  if (name != nullptr) *name = op_name;
  out.Member("op", op_name);
  // Drops the operation name, so index 0 in a body is the first argument after it.
  std::vector<Token> args(tokens.begin() + 1, tokens.end());

  const NodeOperation* chosen = nullptr;
  std::string reason;
  std::string usages;
  // The search goes on after a row that does not fit, because a name can have several rows:
  // QuerySyncInfo exists without arguments and with a sync_id, and the arguments decide between
  // them.
  for (const NodeOperation& op : kOperations) {
    if (op_name != op.name) continue;
    std::string why = CheckArguments(op, args);
    if (why.empty()) {
      chosen = &op;
      break;
    }
    // Keeps the reason from the first row of that name but collects the usage of each.
    // "QuerySyncInfo x" fails the first row on its count and the second on the integer, so it
    // reports "wrong number of arguments" with the usage "QuerySyncInfo | QuerySyncInfo
    // sync_id:int".
    if (reason.empty()) reason = why;
    usages += (usages.empty() ? "" : " | ") + Usage(op);
  }
  if (chosen == nullptr) {
    // Usage text starts with the operation's name and so is not empty; an empty list means that no
    // row had this name.
    if (usages.empty()) {
      out.Member("error", "unknown operation");
    } else {
      out.Member("error", reason).Member("usage", usages);
    }
    out.EndObject();
    *output = out.text();
    return true;
  }
  struct timespec begin, end;
  // The monotonic clock keeps the duration right even if the system time is set while the
  // operation runs.
  clock_gettime(CLOCK_MONOTONIC, &begin);
  // The body writes its members straight into the open object, so it must close any array or
  // object it begins; args has been moved from and must not be used afterwards.
  chosen->body(kernel, context, Arguments(std::move(args)), &out);
  clock_gettime(CLOCK_MONOTONIC, &end);
  // The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s gives 1 *
  // 1000 - 800 = 200 ms.
  int64_t ms = (end.tv_sec - begin.tv_sec) * 1000 + (end.tv_nsec - begin.tv_nsec) / 1000000;
  out.Member("ms", ms).EndObject();
  *output = out.text();
  return true;
}

}  // namespace qv::node
