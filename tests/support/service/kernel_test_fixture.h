// A core started in the test's own process and network namespace, with helpers that write the
// rows a peer's reports would have written, and a raw peer that asks the core's route port.
#ifndef QV_TESTS_SUPPORT_SERVICE_KERNEL_TEST_FIXTURE_H_
#define QV_TESTS_SUPPORT_SERVICE_KERNEL_TEST_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/messaging/message.h"
#include "core/service/quorvel_kernel.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace qv::test {

// One row of a tree's file table.
struct FileSpec {
  FileSpec(std::string p, int64_t u, bool dir = false, bool gone = false, int64_t len = 0,
           int32_t local = 1, std::vector<int32_t> remote = {})
      : path(std::move(p)),
        usn(u),
        is_dir(dir),
        removed(gone),
        length(len),
        local_vclock(local),
        remote_vclock(std::move(remote)) {}
  std::string path;
  int64_t usn = 0;
  bool is_dir = false;
  bool removed = false;
  int64_t length = 0;
  int32_t local_vclock = 1;
  std::vector<int32_t> remote_vclock;
};

class StartedKernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs after the account exists and before the core starts.
  virtual void BeforeStartup() {}

  static void InsertDevice(int id, const std::string& uuid, bool is_mine, bool online,
                           int route_port);
  static void InsertIp(int device_id, const std::string& ip);
  // Gives the namespace one more address (not a loopback one), so that a request sent to it
  // comes from it: a second sender on the same machine. False outside the test's namespace.
  static bool AddLinkAddress(const std::string& ip);
  // A Sync row; its id.
  static int InsertSync(const std::string& uuid, int type, int creator, int perm, int status = 1);
  // A local tree with its database and favourites list under the test's folder; its id.
  int CreateLocalTree(int sync_id, const std::string& name, std::string* uuid);
  // A Tree row only; its id.
  static int InsertTree(int sync_id, int device_id, const std::string& uuid, int status);
  static void SetShare(int device_id, int sync_id, int perm);
  static void InsertFiles(const std::string& tree_uuid, const std::vector<FileSpec>& files);
  static void AddFavorite(int tree_id, const std::string& path);

  QuorvelKernel* kernel_ = nullptr;
  TempDir dir_;
  LogCapture log_;
  std::string app_data_;
  bool started_ = false;
};

// Sends request to host:port at level 0 (or 2 with encrypt) from a REQ socket of its own and
// waits at most timeout_ms for the answer; the status the answer carries, or the receive error.
err_t AskPeer(const std::string& host, int port, Message* request, Message* response,
              bool encrypt = false, int timeout_ms = 10000);

// A Device row (type as stored: 1 Mac, 2 Linux, 3 Windows, 4 Android) with data port 9525,
// replacing any row with the id.
void PutDevice(int id, const std::string& uuid, const std::string& name, bool is_mine, bool online,
               int type, int route_port);
// One IPv4 address of a device, never found unanswering.
void PutDeviceIp(int device_id, const std::string& ip);

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_SERVICE_KERNEL_TEST_FIXTURE_H_
