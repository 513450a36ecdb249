// Guards and the post-process of the batch steps that merge a peer's device report: the tree
// removals that go with a disconnected share or a removed backup, and the refresh that a sync
// needs when it stops being read-only here.
#ifndef QV_CORE_STORE_PEERS_STORE_DEVICE_CONDITIONS_H_
#define QV_CORE_STORE_PEERS_STORE_DEVICE_CONDITIONS_H_

#include "core/store/sqlite/content_operation.h"

namespace qv {

// A device of another account left a sync created here: its trees of the sync are marked
// removed, in the transaction that deletes its share row. Always true.
class DisconnectShareSyncInCreatorCondition : public OperationCondition {
 public:
  DisconnectShareSyncInCreatorCondition(int sync_id, int device_id)
      : sync_id_(sync_id), device_id_(device_id) {}
  bool Evaluate(ContentOperation* operation) override;

 private:
  int sync_id_;
  int device_id_;
};

// The sync created elsewhere is disconnected or deleted by its creator: every tree of it is
// marked removed, in the transaction that changes its permission. Always true.
class DisconnectShareSyncInNotCreatorCondition : public OperationCondition {
 public:
  explicit DisconnectShareSyncInNotCreatorCondition(int sync_id) : sync_id_(sync_id) {}
  bool Evaluate(ContentOperation* operation) override;

 private:
  int sync_id_;
};

// A backup created here is reported removed: its local trees are marked removed. Always true.
class RemoveBackupCondition : public OperationCondition {
 public:
  explicit RemoveBackupCondition(int sync_id) : sync_id_(sync_id) {}
  bool Evaluate(ContentOperation* operation) override;

 private:
  int sync_id_;
};

// After the permission of a sync that was read-only here changed: once the sync may be written
// here (write-only or read-write), its trees are refreshed.
class ShareSyncChangeFromPermRdonly : public OperationPostProcess {
 public:
  explicit ShareSyncChangeFromPermRdonly(int sync_id) : sync_id_(sync_id) {}
  void Evaluate() override;

 private:
  int sync_id_;
};

}  // namespace qv

#endif  // QV_CORE_STORE_PEERS_STORE_DEVICE_CONDITIONS_H_
