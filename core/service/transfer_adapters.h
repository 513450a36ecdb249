// The transfer server's callbacks into the kernel: the tree agent and the put handler. Until the
// kernel resolves trees for peers they know no tree, so every transfer request is refused.
#ifndef QV_CORE_SERVICE_TRANSFER_ADAPTERS_H_
#define QV_CORE_SERVICE_TRANSFER_ADAPTERS_H_

#include <stdint.h>

#include <string>

#include "core/transfer/tree_agent.h"

namespace qv {

// Thread contract: stateless; safe from any thread.
class SyncTreeAgent : public ITreeAgent {
 public:
  std::string GetTreeRoot(const std::string&) override { return std::string(); }
  std::string GetNewTmpDir(const std::string&) override { return std::string(); }
  int32_t GetTreeId(const std::string&) override { return -1; }
  int32_t GetSyncId(const std::string&) override { return -1; }
  std::string GetTreeUuid(int32_t) override { return std::string(); }
  bool AllowPut(int32_t, int32_t, const std::string&) override { return false; }
  bool TryLock(int32_t, int32_t) override { return false; }
  void Unlock(int32_t, int32_t) override {}
};

class SyncPutHandler : public IPutHandler {
 public:
  err_t OnHandlePut(const std::string&) override { return ERR_GENERAL; }
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_TRANSFER_ADAPTERS_H_
