/*
 * Answers tree lookups, permission questions and pair locking from tables in memory that a test
 * fills. AddTree feeds the map that the getters search; the two rule setters store callables that
 * AllowPut and IsKnownPeer consult. One mutex guards this state, while the put counter is atomic
 * and stays outside it.
 */
#include "tests/support/tree_agent_double.h"

#include <stdlib.h>
#include <unistd.h>

namespace qv::test {

void TreeAgentDouble::AddTree(const std::string& uuid, int32_t id, int32_t sync_id,
                              const std::string& root) {
  MutexAuto lock(&mutex_);
  // Registering the same uuid again replaces its entry.
  trees_[uuid] = Tree{id, sync_id, root};
}

void TreeAgentDouble::SetAllowPut(std::function<bool(int32_t, int32_t, const std::string&)> rule) {
  MutexAuto lock(&mutex_);
  allow_ = std::move(rule);
}

void TreeAgentDouble::SetKnownPeers(std::function<bool(const std::string&)> rule) {
  MutexAuto lock(&mutex_);
  known_ = std::move(rule);
}

std::string TreeAgentDouble::GetTreeRoot(const std::string& tree_uuid) {
  MutexAuto lock(&mutex_);
  auto it = trees_.find(tree_uuid);
  return it == trees_.end() ? "" : it->second.root;
}

std::string TreeAgentDouble::GetNewTmpDir(const std::string& tree_uuid) {
  // GetTreeRoot takes and releases the mutex itself, so the disk checks below run without it.
  std::string root = GetTreeRoot(tree_uuid);
  if (root.empty()) return "";
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (;;) {
    std::string path = root + "/.qvtm";
    // The - 1 leaves out the terminating NUL: 62 characters, indexes 0 to 61.
    for (int i = 0; i < 6; ++i) path += kChars[arc4random_uniform(sizeof(kChars) - 1)];
    if (access(path.c_str(), F_OK) != 0) return path;
  }
}

int32_t TreeAgentDouble::GetTreeId(const std::string& tree_uuid) {
  MutexAuto lock(&mutex_);
  auto it = trees_.find(tree_uuid);
  return it == trees_.end() ? -1 : it->second.id;
}

int32_t TreeAgentDouble::GetSyncId(const std::string& tree_uuid) {
  MutexAuto lock(&mutex_);
  auto it = trees_.find(tree_uuid);
  return it == trees_.end() ? -1 : it->second.sync_id;
}

std::string TreeAgentDouble::GetTreeUuid(int32_t tree_id) {
  MutexAuto lock(&mutex_);
  // Scans in uuid order, so when two trees share an id the smaller uuid wins.
  for (const auto& [uuid, tree] : trees_) {
    if (tree.id == tree_id) return uuid;
  }
  return "";
}

std::vector<std::string> TreeAgentDouble::request_hosts() {
  MutexAuto lock(&mutex_);
  return request_hosts_;
}

bool TreeAgentDouble::AllowRequest(int32_t, int32_t, bool, const std::string& peer_host) {
  MutexAuto lock(&mutex_);
  request_hosts_.push_back(peer_host);
  return true;
}

bool TreeAgentDouble::AllowPut(int32_t tree_id, int32_t peer_tree_id, const std::string& path) {
  allow_put_calls_.fetch_add(1);
  // The rule is copied under the mutex and called after its release, so it may call back into this
  // object or even replace itself.
  std::function<bool(int32_t, int32_t, const std::string&)> rule;
  {
    MutexAuto lock(&mutex_);
    rule = allow_;
  }
  return rule ? rule(tree_id, peer_tree_id, path) : true;
}

bool TreeAgentDouble::IsKnownPeer(const std::string& peer_host) {
  std::function<bool(const std::string&)> rule;
  {
    MutexAuto lock(&mutex_);
    rule = known_;
  }
  return rule ? rule(peer_host) : true;
}

bool TreeAgentDouble::TryLock(int32_t tree_id, int32_t peer_tree_id) {
  MutexAuto lock(&mutex_);
  // insert reports false when the pair is already held. Order counts: (1, 2) and (2, 1) are
  // separate locks.
  return locked_.insert({tree_id, peer_tree_id}).second;
}

void TreeAgentDouble::Unlock(int32_t tree_id, int32_t peer_tree_id) {
  MutexAuto lock(&mutex_);
  locked_.erase({tree_id, peer_tree_id});
}

}  // namespace qv::test
