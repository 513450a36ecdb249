// The transfer server's callbacks into the kernel: tree lookups, temporary folders, per-file and
// per-request permission and the tree-pair lock (SyncTreeAgent), and applying a received push
// through an inner worker (SyncPutHandler).
#ifndef QV_CORE_SERVICE_TRANSFER_ADAPTERS_H_
#define QV_CORE_SERVICE_TRANSFER_ADAPTERS_H_

#include <stdint.h>

#include <string>

#include "core/transfer/tree_agent.h"

namespace qv {

// Thread contract: stateless; safe from any thread, several calls at once.
class SyncTreeAgent : public ITreeAgent {
 public:
  // Only this device's own normal trees have a root or a temporary folder for peers.
  std::string GetTreeRoot(const std::string& tree_uuid) override;
  std::string GetNewTmpDir(const std::string& tree_uuid) override;
  // Any tree, whatever its status and device.
  int32_t GetTreeId(const std::string& tree_uuid) override;
  int32_t GetSyncId(const std::string& tree_uuid) override;
  std::string GetTreeUuid(int32_t tree_id) override;
  bool AllowPut(int32_t tree_id, int32_t peer_tree_id, const std::string& path) override;
  // GET needs read access of the asking device, PUT write access (see peer_rights.h). The asking
  // device is the peer tree's, or the one recorded for peer_host when no peer tree is named.
  bool AllowRequest(int32_t tree_id, int32_t peer_tree_id, bool is_put,
                    const std::string& peer_host) override;
  // Loopback, or an address recorded for a device of this account or one that shares a sync
  // with this device; an address recorded only for a row any host may add is not known.
  bool IsKnownPeer(const std::string& peer_host) override;
  bool TryLock(int32_t tree_id, int32_t peer_tree_id) override;
  void Unlock(int32_t tree_id, int32_t peer_tree_id) override;
};

// Thread contract: stateless; each call uses a socket of its own.
class SyncPutHandler : public IPutHandler {
 public:
  // Hands the folder to an inner worker and waits for the push to be applied, reading the abort
  // flag at least once a second (ERR_TIMEOUT when it is raised). The push's own error otherwise.
  err_t OnHandlePut(const std::string& tmp_dir) override;
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_TRANSFER_ADAPTERS_H_
