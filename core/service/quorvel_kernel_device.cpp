// The API slots of one area: device, account and settings.
#include <zmq.h>

#include <memory>
#include <string>
#include <vector>

#include "core/discover/discover_requests.h"
#include "core/discover/discover_worker.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/errors.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/os/os_tcp_socket.h"
#include "core/foundation/os/os_udp_socket.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/foundation/zmq/zmq_context.h"
#include "core/foundation/zmq/zmq_socket.h"
#include "core/service/api_paths.h"
#include "core/service/kernel_messages.h"
#include "core/service/quorvel_kernel.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_config.h"
#include "core/store/content/table_device.h"
#include "core/store/models/database_init.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"
#include "core/transfer/transfer_server.h"

namespace qv {
namespace {

// The value of a row of the table Config, empty when there is none.
std::string StoredConfigValue(const char* name) {
  // The column name is formatted into the condition, while the value searched for is bound to the
  // ?, so quotes in it cannot change the query. A missing row and a stored empty string give the
  // same answer, and callers cannot tell them apart.
  Selection selection("%s = ?", TableConfig::COLUMN_NAME);
  selection.Put(name);
  return GetContentResolver()
      ->sQueryString(TableConfig::URI, TableConfig::COLUMN_VALUE, selection)
      .value_or(std::string());
}

// The checks a port setter makes before it moves anything: the range, then a test bind of a
// socket of the setter's kind (address format "udp://*:%d" or "tcp://*:%d"), closed at once.
err_t CheckNewPort(int port, const char* address_format) {
  // Both ends are allowed: 1024 and 65535 pass, 1023 and 65536 are refused before any socket is
  // opened.
  if (port < 1024 || port > 65535) {
    QV_LOG_E("Invalid port(%d)", port);
    return ERR_INVALID_PORT;
  }
  std::string address;
  StringFormat(&address, address_format, port);
  int bound;
  if (address.compare(0, 4, "udp:") == 0) {
    // The probe lives in this block only. Keep it so: a probe still open when the setter goes on
    // would hold the very port that the core is about to bind.
    OsUdpSocket probe(address);
    bound = probe.Bind();
  } else {
    OsTcpSocket probe(address);
    bound = probe.Bind();
  }
  // A failed bind is answered as ERR_ADDRINUSE whatever its cause was.
  if (bound != 0) {
    QV_LOG_E("Port(%d) has been used.", port);
    return ERR_ADDRINUSE;
  }
  return ERR_OK;
}

// One command to another thread of the core and its answer, within the bound every in-process
// wait has, reading the abort flag meanwhile. name is the request's name for the lines.
err_t AskAndWait(const char* endpoint, const char* name, Message* request, Message* response) {
  // A REQ socket has to alternate strictly between one send and one receive. Making a new one for
  // each command means that a request left without an answer cannot block the next command, as it
  // would on a shared socket.
  ZmqSocket socket(GetGlobalContext(), ZMQ_REQ, 0);
  if (err_t rc = socket.Connect(endpoint); rc != ERR_OK) {
    QV_LOG_E("Connet to inner fronter fail : %s", quorvel_strerror(rc));
    return rc;
  }
  if (err_t rc = request->SendTo(socket); rc != ERR_OK) {
    QV_LOG_E("Send %sRequest fail : %s", name, quorvel_strerror(rc));
    return rc;
  }
  // The request is already out at this point. A timeout says only that no answer came in time, not
  // that the other thread left things as they were.
  if (err_t rc = response->RecvFrom(socket, EL_NONE, kIssueReplyTimeoutMs, nullptr); rc != ERR_OK) {
    QV_LOG_E("%s fail : %s", name, quorvel_strerror(rc));
    return rc;
  }
  return ERR_OK;
}

}  // namespace

// A string has no room for an error code, so a core that is not started answers with an empty one,
// as do the three getters below. The result is returned by value and stays valid after the lock is
// released.
std::string QuorvelKernel::GetDeviceUuid() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetDeviceUuid")) return std::string();
  return Config::device_uuid();
}

std::string QuorvelKernel::GetDeviceName() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetDeviceName")) return std::string();
  return Config::device_name();
}

std::string QuorvelKernel::GetAccountName() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetAccountName")) return std::string();
  return Config::account_name();
}

std::string QuorvelKernel::GetBackupRoot() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetBackupRoot")) return std::string();
  return Config::backup_root();
}

// The 1 stands for a core that is not started. It cannot be mistaken for a port set through
// SetDiscoverPort, since CheckNewPort refuses everything under 1024; the same holds for the route
// and data ports.
int QuorvelKernel::GetDiscoverPort() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetDiscoverPort")) return 1;
  return Config::discover_port();
}

int QuorvelKernel::GetRoutePort() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetRoutePort")) return 1;
  return Config::route_port();
}

int QuorvelKernel::GetDataPort() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetDataPort")) return 1;
  return Config::data_port();
}

int QuorvelKernel::GetSyncInterval() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetSyncInterval")) return 1;
  return Config::sync_interval();
}

// Placeholders: they keep nothing.
int QuorvelKernel::GetTransferThreadCount() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetTransferThreadCount")) return ERR_KERNEL_NOT_STARTUP;
  return 0;
}

int QuorvelKernel::SetTransferThreadCount(int) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetTransferThreadCount")) return ERR_KERNEL_NOT_STARTUP;
  return 0;
}

int64_t QuorvelKernel::GetUploadLimit() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetUploadLimit")) return ERR_KERNEL_NOT_STARTUP;
  return 0;
}

int64_t QuorvelKernel::GetDownloadLimit() {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("GetDownloadLimit")) return ERR_KERNEL_NOT_STARTUP;
  return 0;
}

int QuorvelKernel::SetUploadLimit(int64_t) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetUploadLimit")) return ERR_KERNEL_NOT_STARTUP;
  return 0;
}

int QuorvelKernel::SetDownloadLimit(int64_t) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetDownloadLimit")) return ERR_KERNEL_NOT_STARTUP;
  return 0;
}

int QuorvelKernel::SetDeviceName(const char* name) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetDeviceName")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("SetDeviceName", name)) return ERR_GENERAL;
  err_t rc = SaveDeviceName(name);
  // Issued only once the name is saved, so that a failed save announces nothing.
  if (rc == ERR_OK) IssuePushDeviceMeta(-1);
  return rc;
}

int QuorvelKernel::SetAccount(const char* username, const char* passwd) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetAccount")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("SetAccount", username, passwd)) return ERR_GENERAL;
  QV_LOG_I("Begin SetAccount");
  // Compared with what is stored, not with the password held in memory: that one is empty after
  // a restart, and committing the same account again must not look like a change to the other
  // devices.
  const std::string origin_name = StoredConfigValue(TableConfig::NAME_USERNAME);
  std::string passwd_hash;
  (void)Sha1Hex(passwd, &passwd_hash);
  // Both stored values have to be read before SaveAccount runs; afterwards they would be the new
  // ones and no change would ever be found. The password is compared in its hashed form. A new
  // name or a new password is enough to count as a change, and so is a first account, because with
  // no row the stored name is empty and differs from any name that is not.
  const bool changed =
      origin_name != username || StoredConfigValue(TableConfig::NAME_PASSWD) != passwd_hash;
  if (err_t rc = SaveAccount(username, passwd); rc != ERR_OK) {
    QV_LOG_E("SaveAccount fail.");
    return rc;
  }
  // The former name goes along because the table no longer holds it after the save.
  if (changed) IssueTokenChanged(origin_name);
  QV_LOG_I("SetAccount OK");
  return ERR_OK;
}

int QuorvelKernel::SetDiscoverPort(int port) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetDiscoverPort")) return ERR_KERNEL_NOT_STARTUP;
  // Has to come before CheckNewPort: where the core itself is bound to this port, the test bind
  // could fail, and setting the same port again would be answered with ERR_ADDRINUSE.
  if (port == Config::discover_port()) return ERR_OK;
  if (err_t rc = CheckNewPort(port, "udp://*:%d"); rc != ERR_OK) return rc;
  // The discover worker is asked through its command endpoint to take the new port. Neither its
  // socket nor the value in Config is touched here; this thread only waits for the answer.
  SetDiscoverPortRequest request;
  request.mutable_msg()->set_new_port(port);
  SetDiscoverPortResponse response;
  if (err_t rc = AskAndWait(IDiscoverWorker::cmd_uri, "SetDiscoverPort", &request, &response);
      rc != ERR_OK) {
    return rc;
  }
  // Reached only after the worker has answered without an error, so a port that was refused is not
  // broadcast.
  IssueDiscoverBroadcast();
  return ERR_OK;
}

// Goes the way of SetDiscoverPort, with two differences: the probe is a TCP one and the command
// goes to the router's endpoint. Success is followed by a push of the device's data instead of a
// discover broadcast.
int QuorvelKernel::SetRoutePort(int port) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetRoutePort")) return ERR_KERNEL_NOT_STARTUP;
  if (port == Config::route_port()) return ERR_OK;
  if (err_t rc = CheckNewPort(port, "tcp://*:%d"); rc != ERR_OK) return rc;
  SetRoutePortRequest request;
  request.mutable_msg()->set_new_port(port);
  SetRoutePortResponse response;
  if (err_t rc = AskAndWait(router_cmd_uri, "SetRoutePort", &request, &response); rc != ERR_OK) {
    return rc;
  }
  IssuePushDeviceMeta(-1);
  return ERR_OK;
}

int QuorvelKernel::SetDataPort(int port) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetDataPort")) return ERR_KERNEL_NOT_STARTUP;
  if (port == Config::data_port()) return ERR_OK;
  if (err_t rc = CheckNewPort(port, "tcp://*:%d"); rc != ERR_OK) return rc;
  // The transfer server is called directly, with no message to another thread. It goes first: when
  // it cannot take the port, the Device row and Config are still untouched and keep the old one.
  if (err_t rc = GetTransferServer()->SetPort(port); rc != ERR_OK) {
    QV_LOG_E("SetDataPort(%d) fail : %s", port, quorvel_strerror(rc));
    return rc;
  }
  ContentValues values;
  values.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(port));
  (void)GetContentResolver()->Update(TableDevice::URI, values, "%s = %d", TableDevice::COLUMN_ID,
                                     TableDevice::LOCAL_DEVICE_ID);
  Config::set_data_port(port);
  // Comes last, after the local device's row and Config have been written, so that the push is not
  // issued ahead of the new port.
  IssuePushDeviceMeta(-1);
  return ERR_OK;
}

int QuorvelKernel::SetSyncInterval(int seconds) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetSyncInterval")) return ERR_KERNEL_NOT_STARTUP;
  // The table Config keeps its values as text, so 600 is stored as "600".
  std::string text;
  StringFormat(&text, "%d", seconds);
  ContentValues row;
  row.Put(TableConfig::COLUMN_NAME, TableConfig::NAME_SYNC_INTERVAL);
  row.Put(TableConfig::COLUMN_VALUE, text);
  // With the replace rule one call serves both cases: the first setting creates the row and a
  // later one overwrites it. A negative result means that nothing was stored, and the method
  // leaves before Config is changed, so the value in memory does not run ahead of the table.
  if (GetContentResolver()->Insert(TableConfig::URI, row, OP_ON_CONFLICT_REPLACE) < 0) {
    QV_LOG_E("Insert sync_interval into Provider fail. Maybe you have not initialized database.");
    return ERR_CONTENT;
  }
  Config::set_sync_interval(seconds);
  return ERR_OK;
}

int QuorvelKernel::SetBackupRoot(const std::string& root) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetBackupRoot")) return ERR_KERNEL_NOT_STARTUP;
  std::string normal;
  if (!NormalizeApiRoot(root, &normal)) {
    QV_LOG_E("Invalid root of root(%s)", root.c_str());
    return ERR_INVALID_PATH;
  }
  // Compared after normalising, so another spelling of the current root counts as no change and
  // the Device rows are left alone.
  if (normal == Config::backup_root()) return ERR_OK;
  // Must stay ahead of the loop below: GenDeviceRootForBackup is given a device's name but not the
  // new root, so the root has to be in place by then.
  if (err_t rc = SaveBackupRoot(normal.c_str()); rc != ERR_OK) {
    QV_LOG_E("SaveBackupRoot(%s) fail : %s", normal.c_str(), quorvel_strerror(rc));
    return rc;
  }
  struct Row {
    int32_t id;
    std::string name;
  };
  // The rows are copied out first, and the cursor is gone at the end of the inner block. The
  // updates below therefore do not write to the table while a query on it is still open. Without a
  // cursor the list stays empty and no row is updated.
  std::vector<Row> rows;
  {
    const char* columns[] = {TableDevice::COLUMN_ID, TableDevice::COLUMN_NAME};
    std::unique_ptr<ICursor2> cursor =
        GetContentResolver()->Query(TableDevice::URI, columns, 2, nullptr);
    while (cursor && cursor->MoveToNext())
      rows.push_back({cursor->GetInt32(0), cursor->GetString(1)});
  }
  // Each device has its own folder, worked out from its name, so a new root means a new
  // backup_root in every row read above.
  for (const Row& row : rows) {
    std::string folder;
    if (err_t rc = Config::GenDeviceRootForBackup(row.name, &folder); rc != ERR_OK) {
      QV_LOG_E("GenDeviceRootForBackup(%s) fail : %s", row.name.c_str(), quorvel_strerror(rc));
      return rc;
    }
    ContentValues values;
    values.Put(TableDevice::COLUMN_BACKUP_ROOT, folder);
    // The id selects a single row, so exactly 1 is expected. Anything else means that the row has
    // gone since the query or that the write failed.
    if (GetContentResolver()->Update(TableDevice::URI, values, "%s = %d", TableDevice::COLUMN_ID,
                                     row.id) != 1) {
      QV_LOG_E("Update Device(%d) backup_root fail.", row.id);
      return ERR_CONTENT;
    }
  }
  IssuePushDeviceMeta(-1);
  return ERR_OK;
}

}  // namespace qv
