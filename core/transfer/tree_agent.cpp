/*
 * Resolves a request's tree uuids to ids through the agent, stopping at the first unknown one.
 */
#include "core/transfer/tree_agent.h"

#include "core/foundation/base/log.h"

namespace qv {

err_t GetRequestTreeIds(ITreeAgent* agent, const std::string& tree_uuid,
                        const std::string& peer_tree_uuid, int32_t* tree_id,
                        int32_t* peer_tree_id) {
  *tree_id = agent->GetTreeId(tree_uuid);
  if (*tree_id == -1) {
    QV_LOG_E("Have no tree(%s).", tree_uuid.c_str());
    // On this return *peer_tree_id has not been written yet.
    return ERR_TREE_NOENT;
  }
  *peer_tree_id = -2;
  // An empty peer uuid is not looked up, so -2 stays and the call still succeeds.
  if (!peer_tree_uuid.empty()) {
    *peer_tree_id = agent->GetTreeId(peer_tree_uuid);
    if (*peer_tree_id == -1) {
      QV_LOG_E("Have no tree(%s).", peer_tree_uuid.c_str());
      return ERR_TREE_NOENT;
    }
  }
  return ERR_OK;
}

}  // namespace qv
