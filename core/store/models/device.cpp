/*
 * Loads devices and converts them for peers and for API callers. A lookup builds a Device from its
 * database row, except that id 0, this device, is built from Config without a query. The To
 * methods then copy its fields into a message or an API record, translating the type between the
 * stored, message and API codes. The free functions at the end update the online status and the
 * no-response times of device addresses, retrying writes that fail.
 */
#include "core/store/models/device.h"

#include <stdarg.h>
#include <unistd.h>

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/platform_device_type.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/models/api_records.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/cursor.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// Positions in full_projs. Both lists run from 0 to 9 in the same order, so a new column must take
// the same place in each; otherwise ParseFromCursor reads the wrong column.
enum {
  kColId = 0,
  kColUuid,
  kColName,
  kColRoutePort,
  kColDataPort,
  kColType,
  kColIsMine,
  kColStatus,
  kColBackupDstRoot,
  kColVersion,
};

}  // namespace

const char* const Device::full_projs[] = {
    TableDevice::COLUMN_ID,
    TableDevice::COLUMN_UUID,
    TableDevice::COLUMN_NAME,
    TableDevice::COLUMN_ROUTE_PORT,
    TableDevice::COLUMN_DATA_PORT,
    TableDevice::COLUMN_TYPE,
    TableDevice::COLUMN_IS_MINE,
    TableDevice::COLUMN_STATUS,
    TableDevice::COLUMN_BACKUP_DST_ROOT,
    TableDevice::COLUMN_VERSION,
};
const int Device::full_projs_count = sizeof(Device::full_projs) / sizeof(Device::full_projs[0]);

// The filter is only formatted and nothing is bound to it, so a filter containing ? has to use the
// Selection overload.
std::unique_ptr<Device> Device::GetBy(const char* fmt, ...) {
  Selection selection;
  va_list args;
  va_start(args, fmt);
  selection.SetWhereV(fmt, args);
  va_end(args);
  return GetBy(selection);
}

std::unique_ptr<Device> Device::GetBy(const Selection& selection) {
  std::unique_ptr<ICursor2> cursor = GetContentResolver()->sQuery(
      TableDevice::URI, full_projs, full_projs_count, &selection, nullptr);
  // No match gives null. With several matches only the first row is used, so the filter should
  // pick out a single device.
  if (!cursor->MoveToNext()) return nullptr;
  auto device = std::make_unique<Device>();
  device->ParseFromCursor(cursor.get());
  return device;
}

std::unique_ptr<Device> Device::GetById(int id) {
  // Config answers for this device, so the result is never null, even before row 0 exists. It may
  // differ from the stored row, for example after SaveRoutePort; GetBy with id 0 reads the row
  // itself.
  if (id == TableDevice::LOCAL_DEVICE_ID) {
    auto device = std::make_unique<Device>();
    device->ParseFromConfig(id);
    return device;
  }
  return GetBy("%s = %d", TableDevice::COLUMN_ID, id);
}

std::unique_ptr<Device> Device::GetByIdWhereStatusOnline(int id) {
  // This device counts as online without a look at its stored status.
  if (id == TableDevice::LOCAL_DEVICE_ID) return GetById(id);
  return GetBy("%s = %d AND %s = %d", TableDevice::COLUMN_ID, id, TableDevice::COLUMN_STATUS,
               TableDevice::STATUS_ONLINE);
}

bool Device::IsMyDevice(int id) {
  // An unknown id falls back to 0 and is not mine. Both fixed rows are written as mine, so ids 0
  // and -1 give true after DatabaseInit.
  return GetContentResolver()->QueryInt32(TableDevice::URI, TableDevice::COLUMN_IS_MINE, 0,
                                          "%s = %d", TableDevice::COLUMN_ID, id) == 1;
}

// The cursor must already stand on a row and have been queried with full_projs, since the columns
// are read by position.
void Device::ParseFromCursor(ICursor2* cursor) {
  id_ = cursor->GetInt32(kColId);
  uuid_ = cursor->GetString(kColUuid);
  name_ = cursor->GetString(kColName);
  route_port_ = cursor->GetInt32(kColRoutePort);
  data_port_ = cursor->GetInt32(kColDataPort);
  type_ = cursor->GetInt32(kColType);
  is_mine_ = cursor->GetInt32(kColIsMine) == 1;
  online_ = cursor->GetInt32(kColStatus) == TableDevice::STATUS_ONLINE;
  // An SQL NULL reads as "", which is what an unset backup root is.
  backup_dst_root_ = cursor->GetString(kColBackupDstRoot);
  version_ = cursor->GetInt32(kColVersion);
}

void Device::ParseFromConfig(int id) {
  id_ = id;
  uuid_ = Config::device_uuid();
  name_ = Config::device_name();
  route_port_ = Config::route_port();
  data_port_ = Config::data_port();
  type_ = OwnStoredType();
  is_mine_ = true;
  online_ = true;
  backup_dst_root_.clear();
  version_ = Config::version();
}

// Version and backup root count only when the message carries them: a peer that leaves out its
// version is not seen as changed, whatever version is stored. The uuid and the online state are
// not compared.
bool Device::HasChanged(const MsgDevice& msg) const {
  if (msg.name() != name_) return true;
  if (MsgTypeToStoredType(msg.type()) != type_) return true;
  if (msg.has_version() && msg.version() != version_) return true;
  if (msg.data_port() != data_port_) return true;
  if (msg.route_port() != route_port_) return true;
  if (msg.has_backup_root() && msg.backup_root() != backup_dst_root_) return true;
  return false;
}

// The backup root is not set, so a receiver's HasChanged does not compare it.
void Device::ToMsgDevice(MsgDevice* msg) const {
  msg->set_uuid(uuid_);
  msg->set_name(name_);
  msg->set_type(StoredTypeToMsgType(type_));
  msg->set_route_port(route_port_);
  msg->set_data_port(data_port_);
  msg->set_version(version_);
}

void Device::ToDeviceInfo(DeviceInfo* info) const {
  info->device_id = id_;
  info->device_name = name_;
  info->device_type = StoredTypeToApiType(type_);
  info->is_mine = is_mine_;
  // A Device does not know this flag or is_shared; both are false here, and host is left
  // untouched.
  info->is_backup = false;
  info->is_online = online_;
  info->is_shared = false;
  info->backup_root = backup_dst_root_;
  info->version = version_;
}

int32_t Device::MsgTypeToStoredType(int msg_type) {
  switch (msg_type) {
    case DT_LINUX:
      return kTypeLinux;
    case DT_ANDROID:
      return kTypeAndroid;
    case DT_WINDOWS:
      return kTypeWindows;
    case DT_MAC:
      return kTypeMac;
    // Every other code, unknown ones included, is stored as iOS. HasChanged maps codes the same
    // way, so an unknown type matches a row stored from it.
    default:
      return kTypeIos;
  }
}

MsgDeviceType Device::StoredTypeToMsgType(int32_t stored_type) {
  switch (stored_type) {
    case kTypeMac:
      return DT_MAC;
    case kTypeLinux:
      return DT_LINUX;
    case kTypeWindows:
      return DT_WINDOWS;
    case kTypeAndroid:
      return DT_ANDROID;
    default:
      return DT_IOS;
  }
}

int32_t Device::StoredTypeToApiType(int32_t stored_type) {
  switch (stored_type) {
    case kTypeMac:
    case kTypeLinux:
      // Mac and Linux share one API code, so the stored type cannot be recovered from it.
      return API_DEVICE_MAC_LINUX;
    case kTypeWindows:
      return API_DEVICE_WINDOWS;
    case kTypeAndroid:
      return API_DEVICE_ANDROID;
    default:
      return API_DEVICE_IOS;
  }
}

int32_t Device::OwnStoredType() { return MsgTypeToStoredType(kOsDeviceType); }

void InitDeviceStatus() {
  IContentResolver* resolver = GetContentResolver();
  ContentValues offline;
  // Every device except this one goes offline, the placeholder included. The second update has no
  // filter and clears the no-response time of every address.
  offline.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_OFFLINE);
  (void)resolver->Update(TableDevice::URI, offline, "%s != %d", TableDevice::COLUMN_ID,
                         TableDevice::LOCAL_DEVICE_ID);
  ContentValues answered;
  answered.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME,
               TableDeviceIP::EARLIEST_NO_RESP_TIME_NONE);
  (void)resolver->Update(TableDeviceIP::URI, answered, nullptr);
}

// Runs write until it succeeds, blocking the calling thread between tries. The pause starts at 50
// ms and doubles, so four tries would wait 50 + 100 + 200 = 350 ms in all.
bool WriteDeviceIPRows(const std::string& what, const std::function<bool()>& write) {
  int wait_ms = 50;
  for (int tried = 1;; ++tried) {
    if (write()) return true;
    // Checked before the pause, so there is no wait after the last try or once an abort is seen.
    if (tried == kDeviceIPWriteTries || IsAborted()) break;
    usleep(static_cast<useconds_t>(wait_ms) * 1000);
    wait_ms *= 2;
  }
  QV_LOG_E("Write of %s lost after %d tries", what.c_str(), kDeviceIPWriteTries);
  return false;
}

void UpdateEarliestNoRespTimeInDatabase(const char* ip, int64_t time) {
  QV_LOG_I("Update device_ip(%s) to NO_RESP_TIME(%lld)", ip, static_cast<long long>(time));
  ContentValues values;
  values.Put(TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME, time);
  // Clearing the time applies to every row of the address. Setting one applies only where none is
  // recorded, which keeps the earliest: after time 100, a call with 160 matches no row and 100
  // stays.
  Selection selection =
      time == TableDeviceIP::EARLIEST_NO_RESP_TIME_NONE
          ? Selection("%s = ?", TableDeviceIP::COLUMN_IP)
          : Selection("%s = ? AND %s = %lld", TableDeviceIP::COLUMN_IP,
                      TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME,
                      static_cast<long long>(TableDeviceIP::EARLIEST_NO_RESP_TIME_NONE));
  selection.Put(ip);
  (void)WriteDeviceIPRows(std::string("no-response time of device_ip(") + ip + ")", [&] {
    // Zero changed rows is a success, since a time already recorded matches nothing. Only a
    // negative result is retried.
    return GetContentResolver()->sUpdate(TableDeviceIP::URI, values, selection) >= 0;
  });
}

}  // namespace qv
