/*
 * Runs up to three node processes in a test network of network namespaces and steers them with
 * text commands, so that tests can compare the folders the nodes synchronise. SetUp prepares the
 * network and a folder pair for each device but starts nothing; FirstRun or Relaunch brings a node
 * up through Launch, and the sharing helpers need nodes that are already started. The nodes work
 * in the background, so the waiting helpers poll a command or a folder snapshot until a condition
 * holds or a time limit passes. State lives in the device records, and TearDown prints the nodes'
 * transcripts only when the test has failed.
 */
#include "tests/integration/e2e_env.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/foundation/os/sha1.h"
#include "tools/qvnode/command_line.h"

namespace qv::test {

namespace {

// Short periods so that the stories run in seconds: device exchange and address checks every
// two seconds, local changes seen within three, silent addresses forgotten after eight.
const std::vector<std::string> kShortTimers = {
    "--device-info-period-ms", "2000", "--device-info-gate-s", "1", "--refresh-period-ms", "3000",
    "--ip-check-period-ms",    "2000", "--address-expiry-s",   "8", "--sync-gate-s",       "1",
};

const char* const kNames[] = {"A", "B", "C"};

}  // namespace

// Entering a network namespace changes only the calling thread, so the work runs on a short-lived
// thread and the test's own thread stays where it was. The join lets the lambda capture by
// reference. If the namespace cannot be entered, the failure is recorded and fn never runs.
void InNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter namespace " << ns;
      if (fd >= 0) close(fd);
      return;
    }
    // Membership does not depend on the descriptor once setns has succeeded.
    close(fd);
    fn();
  });
  t.join();
}

// A skip or a failed assertion returns from here early, and TearDown still runs, so it has to cope
// with members that were never filled.
void E2eTest::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  lan_ = std::make_unique<Lan>(3, "e");
  ASSERT_TRUE(lan_->ok()) << "could not build the test network";
  dir_ = std::make_unique<TempDir>();
  for (int i = 0; i < 3; ++i) {
    Device& d = devices_[i];
    d.index = i;
    d.name = kNames[i];
    // Only the root folder is created below; the data folder is just a path here.
    d.data = dir_->Sub(std::string("data") + kNames[i]);
    d.root = dir_->Sub(std::string("root") + kNames[i]);
    std::filesystem::create_directories(d.root);
  }
}

// The order matters: transcripts are read while the nodes and their logs still exist, the nodes
// stop before their network goes, and the folder holding data and logs is removed last.
void E2eTest::TearDown() {
  if (HasFailure()) {
    std::string text = Transcripts();
    // Keeps the end of a long text, where the failure is likeliest to show: of 75000 characters
    // the first 15000 are dropped. Setting QV_E2E_FULL_LOG keeps everything.
    if (text.size() > 60000 && getenv("QV_E2E_FULL_LOG") == nullptr) {
      text = "..." + text.substr(text.size() - 60000);
    }
    std::cerr << text;
  }
  for (Device& d : devices_) {
    if (d.node) d.node->Stop(60000);
    d.node.reset();
  }
  lan_.reset();
  dir_.reset();
}

std::string E2eTest::Transcripts() {
  std::string out;
  for (Device& d : devices_) {
    if (!d.node) continue;
    out += "==== device " + d.name + " (log " + d.node->log_path() + ")\n" + d.node->Transcript();
    std::string err = ReadFile(d.node->log_path() + ".err");
    if (!err.empty()) out += "---- stderr\n" + err;
    // The end of the core's log.
    std::string log = ReadFile(d.node->log_path());
    // Walks back from the end, counting newlines, until 60 are found or the start is reached. The
    // cut falls just before the 60th newline from the end, so a log that ends in a newline shows
    // its last 59 lines.
    size_t from = log.size();
    const int keep = getenv("QV_E2E_FULL_LOG") != nullptr ? 1 << 30 : 60;
    for (int lines = 0; from > 0 && lines < keep; --from) lines += log[from - 1] == '\n';
    out += "---- log (end)\n" + log.substr(from);
  }
  return out;
}

// Startup is sent twice on purpose: on a new data folder it must answer 3, and only after
// Initialize has made the account must it answer 0. The checks do not abort, so the device is
// returned even after a failure.
Device& E2eTest::FirstRun(int i, const std::string& account) {
  Device& d = devices_[i];
  d.account = account;
  Launch(d);
  EXPECT_EQ(d->Rc("Startup"), 3) << "a new data folder has no account";
  EXPECT_EQ(d->Rc("Initialize " + account + " " + kPassword), 0);
  EXPECT_EQ(d->Rc("Startup"), 0);
  EXPECT_EQ(d->Rc("SetDeviceName " + d.name), 0);
  return d;
}

// Expects a data folder that already has an account, since Initialize is not sent. The hook gets
// the process id when the process exists but has not yet been told to start up.
void E2eTest::Relaunch(Device& d, const std::function<void(pid_t)>& before_startup) {
  Launch(d);
  if (before_startup) before_startup(d->pid());
  EXPECT_EQ(d->Rc("Startup"), 0);
}

// Starts the process without sending it any command; the callers do that. The log path is the data
// path plus ".log", so it lies beside the data folder and not in it.
void E2eTest::Launch(Device& d) {
  std::vector<std::string> args = kShortTimers;
  args.insert(args.end(), d.extra_args.begin(), d.extra_args.end());
  if (d.nobody == nullptr) {
    d.node =
        std::make_unique<NodeProcess>(QV_NODE, lan_->Node(d.index), d.data, d.data + ".log", args);
    return;
  }
  // The node must still die with the test: the change of user would otherwise clear the signal.
  const std::vector<std::string> wrapper = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups", "--pdeathsig=keep"};
  d.node =
      std::make_unique<NodeProcess>(d.nobody->binary(), lan_->Node(d.index), d.data,
                                    d.data + ".log", args, wrapper, &d.nobody->child_environment());
}

// Call this before the device's first launch: it points data and root at new folders, deletes the
// old root and carries nothing over.
void E2eTest::RunAsNobody(Device& d, const UnprivilegedSelf& node) {
  ASSERT_EQ(node.error(), "");
  // Only the address is kept, and each later Launch reads the binary and environment through it,
  // so the object must outlive those launches.
  d.nobody = &node;
  // The test's folder is root's alone: the user may pass through it to its own folder.
  ASSERT_EQ(chmod(dir_->path().c_str(), 0711), 0);
  const std::string own = dir_->Sub("nobody-" + d.name);
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  std::filesystem::remove_all(d.root);
  d.data = own + "/data";
  d.root = own + "/root";
  std::filesystem::create_directories(d.root);
  // Ownership changes last so that the root just created is included. The data folder and log also
  // have paths under this folder.
  GiveToNobody(own);
}

// Uses lchown and symlink_status so that a symbolic link is itself handed over and never followed
// to a target outside the tree. Anything but a real directory is finished after the first call.
void E2eTest::GiveToNobody(const std::string& path) {
  const struct passwd* user = getpwnam("nobody");
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(lchown(path.c_str(), user->pw_uid, user->pw_gid), 0) << path;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
    ASSERT_EQ(lchown(entry.path().c_str(), user->pw_uid, user->pw_gid), 0) << entry.path();
  }
  ASSERT_FALSE(ec) << ec.message();
}

// The exit must be normal with status 0, so a node killed by a signal fails the test here, though
// the relaunch still goes ahead.
void E2eTest::Restart(Device& d) {
  int status = d->Stop(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  Relaunch(d);
}

// Returns false when either step fails. If CreateSync is refused, neither output is written; if
// only the tree fails, sync_id is already set and tree_id is 0.
bool E2eTest::CreateSyncWithTree(Device& d, const std::string& name, int* sync_id, int* tree_id) {
  JsonValue sync = d->Call("CreateSync " + node::QuoteArgument(name));
  if (sync["rc"].Int() != 0) return false;
  *sync_id = static_cast<int>(sync["info"]["sync_id"].Int());
  *tree_id = AddTree(d, *sync_id);
  return *tree_id != 0;
}

int E2eTest::AddTree(Device& d, int sync_id) {
  JsonValue tree =
      d->Call("CreateTree " + std::to_string(sync_id) + " " + node::QuoteArgument(d.root));
  EXPECT_EQ(tree["rc"].Int(), 0);
  return static_cast<int>(tree["info"]["tree_id"].Int());
}

int E2eTest::AddKeptTree(Device& d, int sync_id) {
  int tree = AddTree(d, sync_id);
  if (tree == 0) return 0;
  EXPECT_EQ(d->Rc("AddFavorite " + std::to_string(tree) + " /"), 0);
  return tree;
}

// No ShareSync is sent: the wait accepts only a B that A lists as its own device, and the sync is
// then expected to reach B by itself. Assertions return early, so the outputs may be unset after a
// failure.
void E2eTest::ShareAllOfAWithB(int* a_sync, int* a_tree) {
  ASSERT_EQ(WaitOnline(A(), "B", true, kPairMs), 0) << "B never online on A";
  JsonValue sync = A()->Call("CreateSync docs");
  ASSERT_EQ(sync["rc"].Int(), 0);
  *a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
  *a_tree = AddKeptTree(A(), *a_sync);
  ASSERT_NE(*a_tree, 0);
  // B's id for the sync is looked up by UUID, because A's number cannot be assumed to hold on B.
  const int b_sync = WaitSyncByUuid(B(), SyncUuid(A(), *a_sync), kPairMs);
  ASSERT_NE(b_sync, 0) << "A's sync never reached B";
  ASSERT_NE(AddKeptTree(B(), b_sync), 0);
}

// Drops directories, which Snapshot marks with "/"; entries marked "?" or "unreadable" stay in the
// list.
std::vector<std::string> E2eTest::Files(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& [path, sha] : Snapshot(root)) {
    if (sha != "/") out.push_back(path);
  }
  return out;
}

// Watches for the whole quiet period and returns true at the first missing path. Only paths are
// compared, so changed content is not a loss but a renamed file is.
bool E2eTest::BLosesAny(const std::map<std::string, std::string>& kept) {
  return WaitUntil(
      [&] {
        const std::map<std::string, std::string> now = Snapshot(B().root);
        for (const auto& [path, sha] : kept) {
          if (now.count(path) == 0) return true;
        }
        return false;
      },
      kQuietMs, kNodePollMs);
}

void E2eTest::ShareByDiscovery(Device& a, int sync_id, const std::string& name, int perm,
                               const std::function<void()>& on_miss) {
  // A discovery asks only the peers a has heard announce themselves when it starts, and gives
  // them a few seconds: a device heard a moment later, or whose answer a busy machine delays, is
  // missing from a discovery that is done. The user then looks again, and so does the story, until
  // one lists the device; a device that never answers still fails it once the bound has passed.
  std::string discover_id;
  // A non-empty failure ends the polling at once by returning true, which is why it is asserted
  // before found is.
  std::string failure;
  std::string listed;
  int index = -1;
  int runs = 0;
  const bool found = WaitUntil(
      [&] {
        ++runs;
        JsonValue started = a->Call("StartupDiscoverDevice " + std::to_string(sync_id));
        if (started["rc"].Int() != 0) {
          failure = "StartupDiscoverDevice answered " + std::to_string(started["rc"].Int());
          return true;
        }
        discover_id = std::to_string(started["discover_id"].Int());
        // The whole list, as a user who looks before choosing sees it: a device that answers at
        // two addresses is listed at each, and any of them will do.
        JsonValue list;
        if (!WaitUntil(
                [&] {
                  list = a->Call("GetDiscoveredDevice " + discover_id)["result"];
                  return list["is_done"].Bool();
                },
                kPairMs, kNodePollMs)) {
          failure = "device discovery " + discover_id + " never ended";
          return true;
        }
        listed.clear();
        for (size_t i = 0; i < list["devices"].size(); ++i) {
          listed += " " + list["devices"][i]["device_name"].Str();
          // With several matches the last one wins. The index is a position in this run's list, so
          // it is valid only together with the same discover_id.
          if (list["devices"][i]["device_name"].Str() == name) index = static_cast<int>(i);
        }
        if (index >= 0) return true;
        // A run that missed is closed before the next begins. The run that found the device stays
        // open, because ShareSync refers to it, and is closed at the end.
        EXPECT_EQ(a->Rc("ShutdownDiscoverDevice " + discover_id), 0);
        if (on_miss) on_miss();
        return false;
      },
      kPairMs, 1000);
  ASSERT_EQ(failure, "");
  ASSERT_TRUE(found) << "device discovery never found " << name << " in " << runs
                     << " runs; the last listed:" << listed;
  ASSERT_EQ(
      a->Rc("ShareSync " + discover_id + " " + std::to_string(index) + " " + std::to_string(perm)),
      0);
  EXPECT_EQ(a->Rc("ShutdownDiscoverDevice " + discover_id), 0);
}

JsonValue E2eTest::SyncInfo(Device& d, int sync_id) {
  // The list is the core's cache, rebuilt shortly after each change: a sync just made may not be
  // in it for a moment.
  JsonValue answer;
  // Only answer 7 is retried; any other code ends the wait at once. After ten seconds the last
  // answer is used as it is, so callers may get no useful info.
  WaitUntil(
      [&] {
        answer = d->Call("QuerySyncInfo " + std::to_string(sync_id));
        return answer["rc"].Int() != 7;
      },
      10000, 100);
  return answer["info"];
}

// Returns this device's own id for the sync, or 0 if it has not appeared in time.
int E2eTest::WaitSyncByUuid(Device& d, const std::string& uuid, int timeout_ms) {
  int found = 0;
  WaitUntil(
      [&] {
        JsonValue all = d->Call("QuerySyncInfo")["result"]["sync_infos"];
        for (const JsonValue& s : all.elements()) {
          if (s["sync_uuid"].Str() == uuid) found = static_cast<int>(s["sync_id"].Int());
        }
        return found != 0;
      },
      timeout_ms, 500);
  return found;
}

// Returns an empty string when no local tree shows up. SyncInfo has a wait of its own inside each
// attempt, so the total can exceed ten seconds.
std::string E2eTest::LocalTreeUuid(Device& d, int sync_id) {
  // Like the sync itself, a tree just made reaches the cached list a moment later.
  std::string uuid;
  WaitUntil(
      [&] {
        JsonValue info = SyncInfo(d, sync_id);
        for (const JsonValue& t : info["trees"].elements()) {
          if (t["is_local"].Bool()) uuid = t["tree_uuid"].Str();
        }
        return !uuid.empty();
      },
      10000, 100);
  return uuid;
}

bool E2eTest::ListsTree(Device& d, int sync_id, const std::string& tree_uuid) {
  JsonValue info = SyncInfo(d, sync_id);
  for (const JsonValue& t : info["trees"].elements()) {
    if (t["tree_uuid"].Str() == tree_uuid) return true;
  }
  return false;
}

bool E2eTest::SeesOnline(Device& d, const std::string& name) {
  // The backup-target listing names every online device of this account, with or without a
  // backup of that id.
  JsonValue devices = d->Call("ListBackupTargetDevice 0")["result"]["devices"];
  for (const JsonValue& dev : devices.elements()) {
    if (dev["device_name"].Str() == name && dev["is_online"].Bool() && dev["is_mine"].Bool()) {
      return true;
    }
  }
  return false;
}

// Returns 0 on success and 1 on failure, the reverse of a bool. The listing is tried once first
// because a refused one names no device, which would otherwise pass for offline when online is
// false.
int E2eTest::WaitOnline(Device& d, const std::string& name, bool online, int timeout_ms) {
  const int64_t rc = d->Call("ListBackupTargetDevice 0")["rc"].Int();
  if (rc != 0) {
    ADD_FAILURE() << d.name << " refused to list its account's devices: " << rc;
    return 1;
  }
  return WaitUntil([&] { return SeesOnline(d, name) == online; }, timeout_ms, kNodePollMs) ? 0 : 1;
}

// Maps each path below root to its SHA-1, to "/" for a directory or to "?" for anything else. A
// root that cannot be opened gives an empty map, not an exception.
std::map<std::string, std::string> E2eTest::Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(root, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(".qvtm", 0) == 0) {
      // Skipping the entry alone would still descend into it, so its contents are excluded here
      // too.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // The metadata a push being sent writes at the root for as long as it runs.
    if (it.depth() == 0 && name == ".quorvel.meta") continue;
    // Cutting off the root's length makes snapshots of different roots comparable: with root
    // "/tmp/r", "/tmp/r/a/b" becomes "/a/b". The root must therefore have no trailing slash.
    std::string rel = it->path().string().substr(root.size());
    if (it->is_directory(ec)) {
      files[rel] = "/";
    } else if (it->is_regular_file(ec)) {
      files[rel] = Sha1OfFile(it->path().string());
    } else {
      files[rel] = "?";
    }
  }
  return files;
}

// A file may vanish between being listed and being hashed, so a failure becomes a marker value and
// polling callers simply look again.
std::string E2eTest::Sha1OfFile(const std::string& path) {
  std::string hex;
  if (FileSha1(path, &hex) != ERR_OK) return "unreadable";
  return hex;
}

void E2eTest::WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A missing file reads as an empty string, which Transcripts relies on to leave out the stderr
// section.
std::string E2eTest::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Follows symbolic links and returns 0 when the path cannot be read. WriteFile truncates in place,
// so rewriting an existing file through it keeps the number.
ino_t E2eTest::Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Paths depend only on i, so a second call with another seed rewrites the same files. For i = 5
// and seed 1 the path is "/d2/sub1/f5.txt", filled with 'g' and ending in "#1/5". That ending
// keeps contents distinct when the letter repeats after 26 files, and adds to size.
void E2eTest::MakeSample(const std::string& root, int n, size_t size, int seed) {
  for (int i = 0; i < n; ++i) {
    std::string folder =
        "/d" + std::to_string(i % 3) + (i % 2 ? "/sub" + std::to_string(i % 4) : "");
    std::string content(size, static_cast<char>('a' + (i + seed) % 26));
    content += "#" + std::to_string(seed) + "/" + std::to_string(i);
    WriteFile(root + folder + "/f" + std::to_string(i) + ".txt", content);
  }
}

::testing::AssertionResult E2eTest::WaitTreesEqual(const std::string& a, const std::string& b,
                                                   int timeout_ms) {
  // Declared outside the lambda so that the failure message describes the very pair compared last.
  std::map<std::string, std::string> sa;
  std::map<std::string, std::string> sb;
  bool equal = WaitUntil(
      [&] {
        sa = Snapshot(a);
        sb = Snapshot(b);
        return sa == sb;
      },
      timeout_ms, 500);
  if (equal) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "trees differ after " << timeout_ms << " ms:";
  // Counts differences found, not lines printed, across both loops. With 5 in the first loop the
  // second may print 35 more; with 50 in the first, 20 are printed and the second prints none.
  int shown = 0;
  for (const auto& [path, sha] : sa) {
    auto it = sb.find(path);
    if ((it == sb.end() || it->second != sha) && shown++ < 20) {
      failure << "\n  " << path << " " << sha << " vs "
              << (it == sb.end() ? "missing" : it->second);
    }
  }
  for (const auto& [path, sha] : sb) {
    if (!sa.count(path) && shown++ < 40) failure << "\n  only in second: " << path;
  }
  return failure;
}

}  // namespace qv::test
