// Table DeviceIP of the main database: the known addresses of each device.
#ifndef QV_CORE_STORE_CONTENT_TABLE_DEVICE_IP_H_
#define QV_CORE_STORE_CONTENT_TABLE_DEVICE_IP_H_

#include <stdint.h>

#include "core/store/sqlite/uri.h"

namespace qv {

class TableDeviceIP {
 public:
  static constexpr const char* NAME = "DeviceIP";
  static constexpr const char* PATH = "/DeviceIP";
  // Built during static initialisation: not for use by other static initialisers.
  static const Uri URI;

  static constexpr const char* COLUMN_ID = "id";
  static constexpr const char* COLUMN_DEVICE_ID = "device_id";
  static constexpr const char* COLUMN_IP = "ip";
  static constexpr const char* COLUMN_IS_IPV6 = "is_ipv6";
  static constexpr const char* COLUMN_EARLIEST_NO_RESP_TIME = "earliest_no_response_time";

  // The address answered when last asked.
  static constexpr int64_t EARLIEST_NO_RESP_TIME_NONE = -1;

  static constexpr const char* CREATE_TABLE =
      "CREATE TABLE IF NOT EXISTS DeviceIP(id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "device_id INTEGER NOT NULL, ip TEXT NOT NULL, is_ipv6 INTEGER NOT NULL, "
      "earliest_no_response_time INTEGER NOT NULL, "
      "FOREIGN KEY(device_id) REFERENCES Device(id) ON DELETE CASCADE, UNIQUE(ip));";
  static constexpr const char* CREATE_EARLIEST_NO_RESP_TIME_INDEX =
      "CREATE INDEX IF NOT EXISTS EarliestNoRespTimeIndex ON DeviceIP(earliest_no_response_time);";
  static constexpr const char* CREATE_DEVICE_ID_INDEX =
      "CREATE INDEX IF NOT EXISTS DeviceIdIndex ON DeviceIP(device_id);";
  static constexpr const char* DROP_TABLE = "DROP TABLE IF EXISTS DeviceIP;";
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_TABLE_DEVICE_IP_H_
