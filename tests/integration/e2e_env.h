// What the end-to-end stories share: three namespaces on one bridge, a qvnode device in each (A
// and B of one account, C of another), short timer settings, and helpers over the devices' JSON
// answers and their tree folders on disk.
#ifndef QV_TESTS_INTEGRATION_E2E_ENV_H_
#define QV_TESTS_INTEGRATION_E2E_ENV_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/lan.h"
#include "tests/support/node_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged_self.h"
#include "tests/support/wait_until.h"
#include "tools/qvnode/node_json.h"

namespace qv::test {

using node::JsonValue;

// Bounds of the waits: generous, so that only a hang fails.
constexpr int kPairMs = 90000;   // discovery and the first device exchange
constexpr int kSyncMs = 120000;  // a change reaching the other device
constexpr int kQuietMs = 15000;  // watching that something does not happen
// Each poll of a node asks it a whole command (or writes a file): poll at a calm pace.
constexpr int kNodePollMs = 250;

constexpr const char* kAccountAB = "alice";
constexpr const char* kAccountC = "bob";
constexpr const char* kPassword = "qvnode-e2e";

// One device of a story: its node process, data folder and tree folder.
struct Device {
  int index = 0;
  std::string name;
  std::string account;
  std::string data;
  std::string root;
  std::vector<std::string> extra_args;
  // Set by RunAsNobody: the device runs as the nobody user from this copy of qvnode.
  const UnprivilegedSelf* nobody = nullptr;
  std::unique_ptr<NodeProcess> node;
  NodeProcess& operator*() { return *node; }
  NodeProcess* operator->() { return node.get(); }
};

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts device i (0 A, 1 B, 2 C) for the first time: Startup answers 3, Initialize and a second
  // Startup 0; the device is named A, B or C.
  Device& FirstRun(int i, const std::string& account);
  // A new process on the same data folder; Startup 0. before_startup, when given, is called with
  // the new process's id before Startup (to set its limits, say).
  void Relaunch(Device& d, const std::function<void(pid_t)>& before_startup = nullptr);
  // Shutdown through the end of input, then a new process.
  void Restart(Device& d);
  // A new node process on d's data folder, the short timers and d's own arguments given; not
  // started up.
  void Launch(Device& d);
  // Before its first run: device d runs as the nobody user, an ordinary user whom file modes
  // bind, from node (a copy of qvnode), with its data folder and tree folder in a folder of that
  // user's. Fails the test when that cannot be made.
  void RunAsNobody(Device& d, const UnprivilegedSelf& node);
  // Gives path and everything below it to the nobody user, as files that user made.
  static void GiveToNobody(const std::string& path);

  // A sync named name on d with a local tree over d.root; skips the story when the core does not
  // provide the operations yet. The sync id and tree id.
  bool CreateSyncWithTree(Device& d, const std::string& name, int* sync_id, int* tree_id);
  // On d, the sync with the uuid, once it is listed (waits up to timeout_ms); 0 when it never is.
  int WaitSyncByUuid(Device& d, const std::string& uuid, int timeout_ms);
  // d's local tree in the sync (CreateTree over d.root); its id or 0.
  int AddTree(Device& d, int sync_id);
  // AddTree, then "/" as favourite: the device keeps the whole folder, and so offers all of it to
  // its peers (a tree lends only the paths it keeps). Its id or 0.
  int AddKeptTree(Device& d, int sync_id);
  // A and B of one account, both started and online: A creates a sync over its whole root with
  // "/" kept, B adds a tree in it that keeps every file. A's sync and tree ids (fails the test
  // when a step fails); the caller waits for the two folders it expects.
  void ShareAllOfAWithB(int* a_sync, int* a_tree);
  // a finds the device named name by device discovery for its sync_id, looking again while a
  // discovery ends without it (on_miss, when given, is called after each such discovery), and
  // shares the sync with it with permission perm (1 read-only, 2 write-only, 3 read-write); fails
  // the test when no discovery lists it within kPairMs.
  void ShareByDiscovery(Device& a, int sync_id, const std::string& name, int perm,
                        const std::function<void()>& on_miss = nullptr);
  // The SyncInfo record of sync_id on d (waiting a little for the core's cached list).
  JsonValue SyncInfo(Device& d, int sync_id);
  std::string SyncUuid(Device& d, int sync_id) { return SyncInfo(d, sync_id)["sync_uuid"].Str(); }
  // The uuid of d's local tree in sync_id.
  std::string LocalTreeUuid(Device& d, int sync_id);
  // True when d's sync lists a tree with that uuid.
  bool ListsTree(Device& d, int sync_id, const std::string& tree_uuid);
  // True when d lists another device of its account as online under that name.
  bool SeesOnline(Device& d, const std::string& name);
  // Waits until SeesOnline(d, name) equals online: 0 when it does, 1 after timeout_ms or when the
  // core refuses the listing.
  int WaitOnline(Device& d, const std::string& name, bool online, int timeout_ms);

  // Waits until the two trees hold the same files with the same bytes.
  ::testing::AssertionResult WaitTreesEqual(const std::string& a, const std::string& b,
                                            int timeout_ms = kSyncMs);
  // Path (tree-relative) -> hex SHA-1 of every regular file beneath root, outside the temporary
  // ".qvtm" folders and the ".quorvel.meta" of a push under way; folders as path -> "/".
  static std::map<std::string, std::string> Snapshot(const std::string& root);
  // The tree-relative paths of the regular files beneath root, in order.
  static std::vector<std::string> Files(const std::string& root);
  // Watches B's folder for kQuietMs: true when some file of kept (path -> SHA-1) left it.
  bool BLosesAny(const std::map<std::string, std::string>& kept);
  // The core's log of device A.
  std::string LogOfA() { return ReadFile(A().data + ".log"); }
  static std::string Sha1OfFile(const std::string& path);
  static void WriteFile(const std::string& path, const std::string& content);
  static std::string ReadFile(const std::string& path);
  static ino_t Inode(const std::string& path);
  // Files in nested folders under root: n files of size bytes each, names depend on seed.
  static void MakeSample(const std::string& root, int n, size_t size, int seed);

  // What failure messages show about every device.
  std::string Transcripts();

  std::unique_ptr<Lan> lan_;
  std::unique_ptr<TempDir> dir_;
  Device devices_[3];
  Device& A() { return devices_[0]; }
  Device& B() { return devices_[1]; }
  Device& C() { return devices_[2]; }
};

// Runs fn on a new thread inside network namespace ns (network namespaces are per thread, and
// sockets keep the namespace they were made in); waits for it.
void InNamespace(const std::string& ns, const std::function<void()>& fn);

}  // namespace qv::test

#endif  // QV_TESTS_INTEGRATION_E2E_ENV_H_
