// A stand-in for the kernel's tree agent until the kernel service exists: trees registered by
// the test, a pair lock, and a permission rule the test sets.
#ifndef QV_TESTS_SUPPORT_TREE_AGENT_DOUBLE_H_
#define QV_TESTS_SUPPORT_TREE_AGENT_DOUBLE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/base/mutex.h"
#include "core/transfer/tree_agent.h"

namespace qv::test {

// Safe from any thread, as the server and the tasks call it at once.
class TreeAgentDouble : public ITreeAgent {
 public:
  // root may be empty for a tree of another device.
  void AddTree(const std::string& uuid, int32_t id, int32_t sync_id, const std::string& root);
  // Decides AllowPut; by default everything is allowed.
  void SetAllowPut(std::function<bool(int32_t, int32_t, const std::string&)> rule);
  int allow_put_calls() const { return allow_put_calls_.load(); }
  // Decides IsKnownPeer; by default every address is known.
  void SetKnownPeers(std::function<bool(const std::string&)> rule);
  // The peer hosts of the GET and PUT requests asked about so far, in order; every request is
  // allowed.
  std::vector<std::string> request_hosts();

  std::string GetTreeRoot(const std::string& tree_uuid) override;
  // root + "/.qvtm" + six random characters, not created.
  std::string GetNewTmpDir(const std::string& tree_uuid) override;
  int32_t GetTreeId(const std::string& tree_uuid) override;
  int32_t GetSyncId(const std::string& tree_uuid) override;
  std::string GetTreeUuid(int32_t tree_id) override;
  bool AllowPut(int32_t tree_id, int32_t peer_tree_id, const std::string& path) override;
  bool IsKnownPeer(const std::string& peer_host) override;
  bool AllowRequest(int32_t tree_id, int32_t peer_tree_id, bool is_put,
                    const std::string& peer_host) override;
  bool TryLock(int32_t tree_id, int32_t peer_tree_id) override;
  void Unlock(int32_t tree_id, int32_t peer_tree_id) override;

 private:
  struct Tree {
    int32_t id;
    int32_t sync_id;
    std::string root;
  };
  Mutex mutex_;
  std::map<std::string, Tree> trees_ GUARDED_BY(mutex_);
  std::set<std::pair<int32_t, int32_t>> locked_ GUARDED_BY(mutex_);
  std::function<bool(int32_t, int32_t, const std::string&)> allow_ GUARDED_BY(mutex_);
  std::function<bool(const std::string&)> known_ GUARDED_BY(mutex_);
  std::vector<std::string> request_hosts_ GUARDED_BY(mutex_);
  std::atomic<int> allow_put_calls_{0};
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_TREE_AGENT_DOUBLE_H_
