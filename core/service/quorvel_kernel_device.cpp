// The API slots of one area: Device, account and settings.
#include "core/foundation/config.h"
#include "core/foundation/errors.h"
#include "core/service/quorvel_kernel.h"

namespace qv {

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
  return Unavailable("SetDeviceName");
}

int QuorvelKernel::SetAccount(const char* username, const char* passwd) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetAccount")) return ERR_KERNEL_NOT_STARTUP;
  if (NullArgument("SetAccount", username, passwd)) return ERR_GENERAL;
  return Unavailable("SetAccount");
}

int QuorvelKernel::SetDiscoverPort(int port) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetDiscoverPort")) return ERR_KERNEL_NOT_STARTUP;
  (void)port;
  return Unavailable("SetDiscoverPort");
}

int QuorvelKernel::SetRoutePort(int port) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetRoutePort")) return ERR_KERNEL_NOT_STARTUP;
  (void)port;
  return Unavailable("SetRoutePort");
}

int QuorvelKernel::SetDataPort(int port) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetDataPort")) return ERR_KERNEL_NOT_STARTUP;
  (void)port;
  return Unavailable("SetDataPort");
}

int QuorvelKernel::SetSyncInterval(int seconds) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetSyncInterval")) return ERR_KERNEL_NOT_STARTUP;
  (void)seconds;
  return Unavailable("SetSyncInterval");
}

int QuorvelKernel::SetBackupRoot(const std::string& root) {
  RwLockRdAuto lock(&api_lock_);
  if (NotStarted("SetBackupRoot")) return ERR_KERNEL_NOT_STARTUP;
  (void)root;
  return Unavailable("SetBackupRoot");
}

}  // namespace qv
