/*
 * Reports one task's progress to the tree manager and to the shared statistics of a tree and, for
 * transfers, of a tree pair. Construction announces the planned work, the callbacks update local
 * counters and statistics together, and destruction reports what is left. The statistics are held
 * weakly: once one is gone its updates are dropped, while the local counters go on.
 */
#include "core/transfer/task_monitor.h"

namespace qv {

TaskMonitor::TaskMonitor(int32_t tree_id, int32_t peer_tree_id, StatusType kind, int32_t files,
                         int64_t bytes)
    : files_(files), bytes_(bytes), kind_(kind), tree_id_(tree_id), peer_tree_id_(peer_tree_id) {
  ITreeManager* manager = GetTreeManager();
  manager->OnTaskBegin(tree_id, peer_tree_id, kind, files, bytes);
  tree_stat_ = manager->GetTreeStat(tree_id);
  pair_stat_ = manager->GetTreePairStat(tree_id, peer_tree_id);
}

TaskMonitor::~TaskMonitor() {
  // What remains is the plan less skips less work done: 10 files with 2 skipped and 5 transferred
  // leave 3.
  GetTreeManager()->OnTaskEnd(tree_id_, peer_tree_id_, kind_, files_ - files_done_,
                              bytes_ - bytes_done_);
}

void TaskMonitor::OnFileTransfered(int32_t count) {
  files_done_ += count;
  if (auto tree = tree_stat_.lock()) tree->OnFileTransfered(kind_, count);
  if (auto pair = pair_stat_.lock()) pair->OnFileTransfered(kind_, count);
}

void TaskMonitor::OnFileSkiped(int32_t count) {
  // A skip lowers the plan instead of raising the done count, so it is not reported as left over
  // at the end.
  files_ -= count;
  if (auto tree = tree_stat_.lock()) tree->OnFileSkiped(kind_, count);
  if (auto pair = pair_stat_.lock()) pair->OnFileSkiped(kind_, count);
}

void TaskMonitor::OnByteTransfered(int64_t count) {
  bytes_done_ += count;
  if (auto tree = tree_stat_.lock()) tree->OnByteTransfered(kind_, count);
  if (auto pair = pair_stat_.lock()) pair->OnByteTransfered(kind_, count);
}

void TaskMonitor::OnByteSkiped(int64_t count) {
  bytes_ -= count;
  if (auto tree = tree_stat_.lock()) tree->OnByteSkiped(kind_, count);
  if (auto pair = pair_stat_.lock()) pair->OnByteSkiped(kind_, count);
}

void TaskMonitor::OnFileTransfer(const std::string& path) {
  if (auto pair = pair_stat_.lock()) pair->OnFileTransfer(kind_, path);
}

IndexMonitor::IndexMonitor(int32_t tree_id, int32_t files) : files_(files), tree_id_(tree_id) {
  ITreeManager* manager = GetTreeManager();
  // Indexing involves no peer tree, so -1 is passed for it and no pair statistics are fetched.
  manager->OnTaskBegin(tree_id, -1, STATUS_TYPE_INDEX, files, 0);
  tree_stat_ = manager->GetTreeStat(tree_id);
}

IndexMonitor::~IndexMonitor() {
  GetTreeManager()->OnTaskEnd(tree_id_, -1, STATUS_TYPE_INDEX, files_ - files_indexed_, 0);
}

void IndexMonitor::OnFileIndexed(int32_t count) {
  files_indexed_ += count;
  if (auto tree = tree_stat_.lock()) tree->OnFileIndexed(count);
}

}  // namespace qv
