// Table DHTPeer of the main database: peers found by discovery, by the hash they announced.
#ifndef QV_CORE_STORE_CONTENT_TABLE_DHT_PEER_H_
#define QV_CORE_STORE_CONTENT_TABLE_DHT_PEER_H_

#include "core/store/sqlite/uri.h"

namespace qv {

class TableDHTPeer {
 public:
  static constexpr const char* NAME = "DHTPeer";
  static constexpr const char* PATH = "/DHTPeer";
  // Built during static initialisation: not for use by other static initialisers.
  static const Uri URI;

  static constexpr const char* COLUMN_INFO_HASH = "info_hash";
  static constexpr const char* COLUMN_PEER_HOST = "peer_host";
  static constexpr const char* COLUMN_PEER_PORT = "peer_port";
  static constexpr const char* COLUMN_PEER_IS_LAN = "peer_is_lan";
  static constexpr const char* COLUMN_PEER_IS_IPV6 = "peer_is_ipv6";

  static constexpr const char* INFO_HASH_STRANGER = "STRANGER";

  static constexpr const char* CREATE_TABLE =
      "CREATE TABLE IF NOT EXISTS DHTPeer(info_hash VARCHAR(40) NOT NULL, "
      "peer_host VARCHAR(40) NOT NULL, peer_port INTEGER NOT NULL, "
      "peer_is_lan INTEGER NOT NULL, peer_is_ipv6 INTEGER NOT NULL, "
      "PRIMARY KEY(info_hash, peer_host, peer_port, peer_is_lan));";
  static constexpr const char* DROP_TABLE = "DROP TABLE IF EXISTS DHTPeer;";
};

}  // namespace qv

#endif  // QV_CORE_STORE_CONTENT_TABLE_DHT_PEER_H_
