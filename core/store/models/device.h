// The device model over the table Device: this device (row 0, always built from Config), the
// placeholder creator (row -1) and every peer device, with the device-type codes in their three
// forms and the bookkeeping of device status and unanswered addresses.
#ifndef QV_CORE_STORE_MODELS_DEVICE_H_
#define QV_CORE_STORE_MODELS_DEVICE_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "kernel.pb.h"

namespace qv {

class ICursor2;
class Selection;
struct DeviceInfo;

// One row of the table Device. Objects are made by the queries below and belong to the caller.
//
// Thread contract: the static queries run on any thread (statements are serialised by the main
// database's connection mutex); an object is used by one thread at a time.
class Device {
 public:
  // Stored platform codes of the column type.
  static constexpr int32_t kTypeMac = 1;
  static constexpr int32_t kTypeLinux = 2;
  static constexpr int32_t kTypeWindows = 3;
  static constexpr int32_t kTypeAndroid = 4;
  static constexpr int32_t kTypeIos = 5;

  // The ten columns every query reads, in the order ParseFromCursor expects.
  static const char* const full_projs[];
  static const int full_projs_count;

  Device() = default;

  // The first row matching a condition that formats only column names and integers.
  static std::unique_ptr<Device> GetBy(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // The first row matching selection (text values bound as its arguments).
  static std::unique_ptr<Device> GetBy(const Selection& selection);
  // Id 0 is built from Config and never read from the table; any other id reads its row.
  static std::unique_ptr<Device> GetById(int id);
  // As GetById (this device always counts as online); other ids only with status online.
  static std::unique_ptr<Device> GetByIdWhereStatusOnline(int id);
  // The is_mine column of the row (read from the table for id 0 too); false with no row.
  static bool IsMyDevice(int id);

  void ParseFromCursor(ICursor2* cursor);
  void ParseFromConfig(int id);

  // True when the report differs from the row in a field it carries: name, type (as a stored
  // code), data and route ports, and version and backup_root when present.
  bool HasChanged(const MsgDevice& msg) const;
  // uuid, name, type, ports and version; backup_root is never sent.
  void ToMsgDevice(MsgDevice* msg) const;
  void ToDeviceInfo(DeviceInfo* info) const;

  // Message type to stored code: unknown values (DT_IOS included) store as iOS.
  static int32_t MsgTypeToStoredType(int msg_type);
  // Stored code to message type: unknown codes go out as DT_IOS.
  static MsgDeviceType StoredTypeToMsgType(int32_t stored_type);
  // Stored code to the API code: Mac and Linux share 4, iOS and unknown codes give 2.
  static int32_t StoredTypeToApiType(int32_t stored_type);
  // The stored code of this device's own platform.
  static int32_t OwnStoredType();

  int32_t id() const { return id_; }
  const std::string& uuid() const { return uuid_; }
  const std::string& name() const { return name_; }
  int32_t route_port() const { return route_port_; }
  int32_t data_port() const { return data_port_; }
  int32_t type() const { return type_; }
  bool is_mine() const { return is_mine_; }
  bool online() const { return online_; }
  const std::string& backup_dst_root() const { return backup_dst_root_; }
  int32_t version() const { return version_; }

 private:
  int32_t id_ = 0;
  std::string uuid_;
  std::string name_;
  int32_t route_port_ = 0;
  int32_t data_port_ = 0;
  int32_t type_ = 0;
  bool is_mine_ = false;
  bool online_ = false;
  std::string backup_dst_root_;
  int32_t version_ = 0;
};

// Marks every device but this one offline and clears every address's no-response time. Run at
// every start of the core, before the configuration is read.
void InitDeviceStatus();

// Runs write, one write of DeviceIP rows that returns false when it failed, and again when it
// fails: a lost address leaves its device refused or unasked until it answers again. Each step
// already waits out a lock or a shortage of descriptors for up to 10 s; what fails beyond that is
// tried up to kDeviceIPWriteTries times in all, 50 ms then 100 ms apart (no more once the core
// aborts), and a write that still fails is logged at error as what. True when it succeeded.
constexpr int kDeviceIPWriteTries = 3;
bool WriteDeviceIPRows(const std::string& what, const std::function<bool()>& write);

// time -1: the address answered. Any other time (seconds) is kept only when the address had
// answered until now, so the first silent moment stays recorded.
void UpdateEarliestNoRespTimeInDatabase(const char* ip, int64_t time);

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_DEVICE_H_
