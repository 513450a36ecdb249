// What the transfer server needs from the kernel service: tree lookups, temporary folders,
// per-file permission and tree-pair locking (ITreeAgent), applying a received push
// (IPutHandler), and the TLS files (ISslAgent).
//
// The server calls these from its connection threads and tasks call them from their own threads,
// all at once: implementations are safe from any thread.
#ifndef QV_CORE_TRANSFER_TREE_AGENT_H_
#define QV_CORE_TRANSFER_TREE_AGENT_H_

#include <stdint.h>

#include <string>

#include "core/foundation/base/errors.h"

namespace qv {

class ITreeAgent {
 public:
  virtual ~ITreeAgent() = default;
  // The tree's root folder; empty when the tree is unknown.
  virtual std::string GetTreeRoot(const std::string& tree_uuid) = 0;
  // A new temporary folder path under the tree's root, not yet created; empty when unknown.
  virtual std::string GetNewTmpDir(const std::string& tree_uuid) = 0;
  // -1 when unknown.
  virtual int32_t GetTreeId(const std::string& tree_uuid) = 0;
  virtual int32_t GetSyncId(const std::string& tree_uuid) = 0;
  // Empty when unknown.
  virtual std::string GetTreeUuid(int32_t tree_id) = 0;
  // Whether the file at path may be written to, or sent from, this tree for that peer tree
  // (-2 when the request named no peer tree).
  virtual bool AllowPut(int32_t tree_id, int32_t peer_tree_id, const std::string& path) = 0;
  // Asked once per GET or PUT request, after its tree ids are known (peer_tree_id -2 when the
  // request named no peer tree): whether the device behind peer_host may read (GET) or write
  // (PUT) the tree at all. peer_host is the connection's numeric address.
  virtual bool AllowRequest(int32_t /*tree_id*/, int32_t /*peer_tree_id*/, bool /*is_put*/,
                            const std::string& /*peer_host*/) {
    return true;
  }
  // Whether peer_host (a connection's numeric address) is this device's own or one recorded for
  // a device this device syncs with. Asked by the listen thread for every connection it accepts:
  // the slots kept for such devices are never given to other addresses.
  virtual bool IsKnownPeer(const std::string& peer_host) = 0;
  // True when the pair was free and is now held; never waits.
  virtual bool TryLock(int32_t tree_id, int32_t peer_tree_id) = 0;
  virtual void Unlock(int32_t tree_id, int32_t peer_tree_id) = 0;
};

// Holds a pair through the agent from a successful try until the end of its scope. Thread
// contract: the thread that made it; the agent outlives it.
class TreeAgentLock {
 public:
  TreeAgentLock(ITreeAgent* agent, int32_t tree_id, int32_t peer_tree_id)
      : agent_(agent),
        tree_id_(tree_id),
        peer_tree_id_(peer_tree_id),
        held_(agent->TryLock(tree_id, peer_tree_id)) {}
  ~TreeAgentLock() {
    if (held_) agent_->Unlock(tree_id_, peer_tree_id_);
  }
  TreeAgentLock(const TreeAgentLock&) = delete;
  TreeAgentLock& operator=(const TreeAgentLock&) = delete;

  // False when the try found the pair held: this guard then releases nothing.
  bool held() const { return held_; }

 private:
  ITreeAgent* const agent_;
  const int32_t tree_id_;
  const int32_t peer_tree_id_;
  const bool held_;
};

// The ids of the trees a transfer request names: its tree, and the peer's tree when the request
// names one (-2 when it does not). ERR_TREE_NOENT, logged, when either is unknown.
[[nodiscard]] err_t GetRequestTreeIds(ITreeAgent* agent, const std::string& tree_uuid,
                                      const std::string& peer_tree_uuid, int32_t* tree_id,
                                      int32_t* peer_tree_id);

class IPutHandler {
 public:
  virtual ~IPutHandler() = default;
  // Applies a received push whose files lie in tmp_dir; the result becomes the PUT's status.
  [[nodiscard]] virtual err_t OnHandlePut(const std::string& tmp_dir) = 0;
};

class ISslAgent {
 public:
  virtual ~ISslAgent() = default;
  // Each the path of that file, empty when there is none.
  virtual std::string GetPrivateKeyPath() = 0;
  virtual std::string GetCertificatePath() = 0;
  virtual std::string GetCaCertificatePath() = 0;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TREE_AGENT_H_
