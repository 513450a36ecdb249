/*
 * Starts a kernel over a temporary folder for each test, puts process-wide settings back
 * afterwards, and writes rows straight through the content resolver. SetUp goes from defaults and
 * log capture to Initialize, then BeforeStartup, then Startup; TearDown stops the kernel before it
 * resets what the kernel was using. The row helpers are tied together by ids: the one InsertSync
 * returns is what the tree helpers and SetShare take, and a tree's uuid picks the file table
 * InsertFiles writes to. AskPeer stands apart from the rows and talks to a port over a socket.
 */
#include "tests/support/service/kernel_test_fixture.h"

#include <stdlib.h>
#include <unistd.h>
#include <zmq.h>

#include <functional>
#include <memory>

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/messaging/worker.h"
#include "core/foundation/os/os_file.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/service/kernel_settings.h"
#include "core/service/local_work_hooks.h"
#include "core/service/worker_pools.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/sync.h"
#include "core/store/models/sync_list.h"
#include "core/store/models/tree.h"
#include "core/store/sqlite/content_values.h"
#include "tests/support/private_netns.h"

namespace qv::test {

void StartedKernelTest::SetUp() {
  QV_ASSERT_PRIVATE_NETNS();
  kernel_ = static_cast<QuorvelKernel*>(GetQuorvelKernel("actual"));
  ASSERT_NE(nullptr, kernel_);
  Config::ResetToDefaults();
  LogInitialize(&log_);
  // Cases make File rows by hand for folders that do not hold the files: no scan may undo them.
  // A case that wants the refresh pool registers its own factory in BeforeStartup.
  RegisterWorkerFactory(WORKER_REFRESH, [] { return std::unique_ptr<Worker>(); });
  app_data_ = dir_.Sub("quorvel");
  ASSERT_EQ(0, OsCreateDirectory(app_data_, false));
  ASSERT_EQ(0, kernel_->Initialize(app_data_.c_str(), "user", "passwd1234", nullptr));
  // The last point at which a case can register worker factories, hooks or settings before Startup
  // runs.
  BeforeStartup();
  ASSERT_EQ(0, kernel_->Startup(app_data_.c_str(), -1, nullptr, nullptr));
  // A failed assertion above returns early and leaves this false; googletest still runs TearDown,
  // which then skips Shutdown.
  started_ = true;
}

void StartedKernelTest::TearDown() {
  // Dumped before Shutdown, so the lines logged while stopping are not in the output.
  if (getenv("QV_DUMP_LOG") != nullptr) log_.Dump();
  if (started_) kernel_->Shutdown();
  // These registrations outlive the fixture object, so they are put back here for the next case in
  // the process. This comes after Shutdown, so that the running kernel does not have them changed
  // under it.
  RegisterWorkerFactory(WORKER_SYNC, nullptr);
  RegisterWorkerFactory(WORKER_REFRESH, nullptr);
  SetLocalWorkHooks(LocalWorkHooks());
  SetKernelSettings(KernelSettings());
  // log_ is a member and dies with the fixture, so the logger has to let go of it here. Being
  // last, this keeps the shutdown lines in the capture.
  LogInitialize(nullptr);
}

void StartedKernelTest::InsertDevice(int id, const std::string& uuid, bool is_mine, bool online,
                                     int route_port) {
  // Type 2 is Linux; the name is fixed because cases tell devices apart by id and uuid.
  PutDevice(id, uuid, "peer", is_mine, online, 2, route_port);
}

void StartedKernelTest::InsertIp(int device_id, const std::string& ip) {
  PutDeviceIp(device_id, ip);
}

bool StartedKernelTest::AddLinkAddress(const std::string& ip) {
  const char* in_netns = getenv("QV_IN_NETNS");
  // The variable has to be exactly 1, so that a run outside the test's namespace does not change
  // the machine's own loopback device.
  if (in_netns == nullptr || std::string(in_netns) != "1") return false;
  // On the loopback device each /32 is the first of its own subnet, so that a connection to it
  // leaves from it (a second address of qv0's subnet would send from qv0's first one).
  const std::string command = "ip addr replace " + ip + "/32 dev lo";
  // With replace rather than add, giving the same address twice still succeeds. Zero means that
  // the shell ran and the ip command reported success.
  return system(command.c_str()) == 0;
}

int StartedKernelTest::InsertSync(const std::string& uuid, int type, int creator, int perm,
                                  int status) {
  ContentValues v;
  v.Put(TableSync::COLUMN_UUID, uuid);
  v.Put(TableSync::COLUMN_NAME, "sync");
  v.Put(TableSync::COLUMN_LAST_SYNC, static_cast<int64_t>(-1));
  v.Put(TableSync::COLUMN_TYPE, static_cast<int32_t>(type));
  v.Put(TableSync::COLUMN_STATUS, static_cast<int32_t>(status));
  v.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(creator));
  v.Put(TableSync::COLUMN_PERM, static_cast<int32_t>(perm));
  const int32_t id = GetContentResolver()->Insert(TableSync::URI, v, OP_ON_CONFLICT_NONE);
  // An EXPECT, since googletest's ASSERT macros cannot be used in a function that returns a value.
  // A failed insert is recorded and the bad id still goes back to the caller.
  EXPECT_GT(id, 0);
  return id;
}

int StartedKernelTest::CreateLocalTree(int sync_id, const std::string& name, std::string* uuid) {
  const std::string root = dir_.Sub(name);
  EXPECT_EQ(0, OsCreateDirectory(root, false));
  SyncTree tree;
  EXPECT_EQ(ERR_OK, tree.Create(sync_id, root));
  // The uuid is read back from the created tree, unlike in InsertTree, where the caller picks it.
  // Pass null when it is not needed.
  if (uuid != nullptr) *uuid = tree.uuid();
  return tree.id();
}

int StartedKernelTest::InsertTree(int sync_id, int device_id, const std::string& uuid, int status) {
  ContentValues v;
  v.Put(TableTree::COLUMN_UUID, uuid);
  // A made-up root that is not created on disk: uuid t1 gives /remote/t1.
  v.Put(TableTree::COLUMN_ROOT, "/remote/" + uuid);
  v.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
  v.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
  v.Put(TableTree::COLUMN_STATUS, static_cast<int32_t>(status));
  v.Put(TableTree::COLUMN_LAST_FIND, static_cast<int64_t>(-1));
  const int32_t id = GetContentResolver()->Insert(TableTree::URI, v, OP_ON_CONFLICT_NONE);
  EXPECT_GT(id, 0);
  return id;
}

void StartedKernelTest::SetShare(int device_id, int sync_id, int perm) {
  // An ASSERT in a helper returns from the helper only, so the calling test goes on after a
  // failure unless it checks for one.
  ASSERT_EQ(ERR_OK, SetShareSyncPerm(device_id, sync_id, perm));
}

void StartedKernelTest::InsertFiles(const std::string& tree_uuid,
                                    const std::vector<FileSpec>& files) {
  // rows owns the values and pointers is the plain array BulkInsert takes. Each value lives on the
  // heap, so its address stays good while rows grows; rows must outlive the call.
  std::vector<std::unique_ptr<ContentValues>> rows;
  std::vector<const ContentValues*> pointers;
  for (const FileSpec& f : files) {
    auto v = std::make_unique<ContentValues>();
    // Stored types: 2 for a folder, 1 for a file.
    v->Put(TableFile::COLUMN_TYPE, static_cast<int32_t>(f.is_dir ? 2 : 1));
    v->Put(TableFile::COLUMN_STATUS,
           f.removed ? TableFile::STATUS_REMOVE : TableFile::STATUS_NORMAL);
    v->Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1000));
    v->Put(TableFile::COLUMN_LENGTH, f.length);
    v->Put(TableFile::COLUMN_USN, f.usn);
    // A placeholder shared by the rows, as are the mtime and attributes; rows differ only in what
    // FileSpec carries.
    v->Put(TableFile::COLUMN_SHA1, "sha");
    v->Put(TableFile::COLUMN_UNIX_ATTR, static_cast<int32_t>(0644));
    v->Put(TableFile::COLUMN_ANDROID_ATTR, static_cast<int32_t>(0));
    v->Put(TableFile::COLUMN_WIN_ATTR, static_cast<int32_t>(0));
    v->Put(TableFile::COLUMN_LOCAL_VCLOCK, f.local_vclock);
    std::string blob;
    // Each clock goes in as its four bytes in the machine's own order. On a little-endian machine
    // {1, 2} becomes the eight bytes 01 00 00 00 02 00 00 00; an empty list gives a blob of length
    // 0.
    for (int32_t c : f.remote_vclock) blob.append(reinterpret_cast<const char*>(&c), 4);
    v->Put(TableFile::COLUMN_REMOTE_VCLOCK, blob.data(), static_cast<int32_t>(blob.size()));
    v->Put(TableFile::COLUMN_PATH, f.path);
    pointers.push_back(v.get());
    rows.push_back(std::move(v));
  }
  // The count has to match exactly: with three specs, a result of 2 or an error code fails the
  // case.
  ASSERT_EQ(
      static_cast<int32_t>(files.size()),
      GetContentResolver()->BulkInsert(TableFile::GenUri(tree_uuid), pointers.data(),
                                       static_cast<int>(pointers.size()), OP_ON_CONFLICT_NONE));
}

void StartedKernelTest::AddFavorite(int tree_id, const std::string& path) {
  ASSERT_EQ(ERR_OK, SyncList::Insert(tree_id, path.c_str()));
}

err_t AskPeer(const std::string& host, int port, Message* request, Message* response, bool encrypt,
              int timeout_ms) {
  ZmqSocket socket(GetGlobalContext(), ZMQ_REQ, 0);
  // The host goes in as given, without the brackets RouteEndpoint would add to an IPv6 literal.
  if (err_t rc = socket.Connect("tcp://" + host + ":" + std::to_string(port)); rc != ERR_OK) {
    return rc;
  }
  // encrypt chooses both how the request is sent and the level expected of the answer, so the two
  // stay matched.
  err_t rc = encrypt ? request->SendToWithAccountEncrypt(socket) : request->SendTo(socket);
  if (rc != ERR_OK) return rc;
  return response->RecvFrom(socket, encrypt ? EL_ENCRYPT_WITH_ACCOUNT : EL_NONE, timeout_ms,
                            nullptr);
}

void PutDevice(int id, const std::string& uuid, const std::string& name, bool is_mine, bool online,
               int type, int route_port) {
  ContentValues v;
  // The caller chooses the id, which lets a case refer to a device by a known number; Sync and
  // Tree rows get theirs from the insert.
  v.Put(TableDevice::COLUMN_ID, static_cast<int32_t>(id));
  v.Put(TableDevice::COLUMN_UUID, uuid);
  v.Put(TableDevice::COLUMN_NAME, name);
  v.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(route_port));
  v.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(9525));
  v.Put(TableDevice::COLUMN_STATUS,
        online ? TableDevice::STATUS_ONLINE : TableDevice::STATUS_OFFLINE);
  v.Put(TableDevice::COLUMN_TYPE, static_cast<int32_t>(type));
  v.Put(TableDevice::COLUMN_IS_MINE, is_mine);
  // Conflicts replace the old row, so a case can call this again with the same id to change a
  // device's state or port.
  ASSERT_TRUE(GetContentResolver()->InsertEx(TableDevice::URI, v, OP_ON_CONFLICT_REPLACE).ok);
}

void PutDeviceIp(int device_id, const std::string& ip) {
  ContentValues v;
  v.Put(TableDeviceIP::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
  v.Put(TableDeviceIP::COLUMN_IP, ip);
  v.Put(TableDeviceIP::COLUMN_IS_IPV6, false);
  v.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, static_cast<int64_t>(-1));
  // Inserted without replacing, unlike the Device row: a further address is another row for the
  // same device_id.
  ASSERT_GE(GetContentResolver()->Insert(TableDeviceIP::URI, v, OP_ON_CONFLICT_NONE), 0);
}

}  // namespace qv::test
