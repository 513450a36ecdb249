// What the discover worker needs from persistent state and from the rest of the core: the
// discovery port, this node's id, the info hashes this device announces, and a place for every
// peer it finds (the table DHTPeer), with new peers of this account or of a shared sync handed
// to the inner worker.
#ifndef QV_CORE_DISCOVER_DISCOVER_DATA_STORE_H_
#define QV_CORE_DISCOVER_DISCOVER_DATA_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"

namespace qv {

class ZmqSocket;

// The DHTPeer key of peers whose hash is none of this device's: the hex of "STRANGER".
inline constexpr const char* kStrangerInfoHashHex = "535452414e474552";
// The Config row that holds this node's id as 40 lower-case hex digits.
inline constexpr const char* kConfigNameDhtId = "dhtid";
// Where the unused supernode lookup would ask. Empty: no lookup is made and nothing is sent.
inline constexpr const char* kTrackerUri = "";

class IDiscoverDataStore {
 public:
  virtual ~IDiscoverDataStore() = default;
  [[nodiscard]] virtual err_t Initialize() = 0;
  // The configured discovery port.
  virtual int GetPort() = 0;
  // This node's 20-byte id.
  virtual std::string GetMyNodeId() = 0;
  [[nodiscard]] virtual err_t GetSuperNodes(std::vector<std::string>* list) = 0;
  // Appends the 20-byte hashes this device announces: the account's first.
  [[nodiscard]] virtual err_t GetInfoHashes(std::vector<std::string>* list) = 0;
  [[nodiscard]] virtual err_t StorePort(int port) = 0;
  // Records one peer seen under a hash (40 hex digits, or kStrangerInfoHashHex).
  virtual void StorePeer(const std::string& info_hash_hex, const std::string& host, int port,
                         bool is_lan, bool is_ipv6) = 0;
};

// Thread contract: Initialize runs on the thread that starts discovery, before the worker thread
// exists; every other call, and the PUSH socket, belong to the discover worker's thread. The
// database is reached through the resolver's own locking.
class DiscoverDataStore : public IDiscoverDataStore {
 public:
  DiscoverDataStore();
  ~DiscoverDataStore() override;

  // Connects the hand-off socket to "inproc://inner_pull_fronter" and empties DHTPeer. Returns 0.
  [[nodiscard]] err_t Initialize() override;
  int GetPort() override;
  // The stored "dhtid" row; made from the SHA-1 of this device's uuid text and stored when absent.
  std::string GetMyNodeId() override;
  // The configured supernodes, then those a tracker names. Always 0.
  [[nodiscard]] err_t GetSuperNodes(std::vector<std::string>* list) override;
  [[nodiscard]] err_t GetInfoHashes(std::vector<std::string>* list) override;
  [[nodiscard]] err_t StorePort(int port) override;
  void StorePeer(const std::string& info_hash_hex, const std::string& host, int port, bool is_lan,
                 bool is_ipv6) override;

  // Appends the uuids of the live shared syncs.
  [[nodiscard]] err_t GetShareSyncs(std::vector<std::string>* list);
  // Asks the inner worker to contact host:port (about one shared sync when sync_uuid is given).
  void IssueDeviceInfo(const std::string& host, int port, const std::string* sync_uuid,
                       bool is_ipv6);

  // Settings of the supernode lookup (nothing in the system calls it).
  void set_tracker_uri(const std::string& uri) { tracker_uri_ = uri; }
  void set_dht_super_nodes(std::vector<std::string> nodes) { dht_super_nodes_ = std::move(nodes); }

 private:
  std::unique_ptr<ZmqSocket> push_;  // to the inner worker; null before Initialize
  std::string tracker_uri_ = kTrackerUri;
  std::vector<std::string> dht_super_nodes_;
};

}  // namespace qv

#endif  // QV_CORE_DISCOVER_DISCOVER_DATA_STORE_H_
