// The tree model over the table Tree: one device's copy of a sync. A local tree (device 0) has a
// root folder, its own database with the table File, a selective-sync list, a watch with the
// file-system monitor and an observer on its File table; a tree of another device is only a row.
#ifndef QV_CORE_STORE_MODELS_TREE_H_
#define QV_CORE_STORE_MODELS_TREE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "core/foundation/base/mutex.h"
#include "kernel.pb.h"

namespace qv {

class ICursor2;
class OperationList;
class Selection;
struct TreeInfo;

// Serialises, across threads, the checks of Create against the trees already stored (nesting,
// root taken) with the insert of the new row, so two concurrent creations cannot both pass.
extern Mutex tree_create_mutex;

// One row of the table Tree. Loaded objects belong to the caller.
//
// Thread contract: the static operations run on any thread (statements are serialised by each
// database's connection mutex); an object is used by one thread at a time.
class Tree {
 public:
  // The columns every load reads, in the order ParseFromCursor expects.
  static const char* const full_projs[];
  static const int full_projs_count;

  virtual ~Tree() = default;
  // The backup_type column: TableTree::BACKUP_NONE, BACKUP_SRC or BACKUP_DST.
  virtual int32_t type() const = 0;
  // Fills the record; ERR_DEVICE_NOENT when the owning device is not found as the kind requires.
  [[nodiscard]] virtual err_t ToTreeInfo(TreeInfo* info) const = 0;
  // Builds the tree's selective-sync list of the kind's form. Returns 0.
  [[nodiscard]] virtual err_t AddSyncList() = 0;

  // The class that backup_type names (0 SyncTree, 1 BackupSrcTree, any other BackupDstTree),
  // filled.
  static std::unique_ptr<Tree> Generate(ICursor2* cursor);
  // A placeholder row (status 3) keeps the default root and device.
  void ParseFromCursor(ICursor2* cursor);

  // Any status; no log when missing.
  static std::unique_ptr<Tree> GetByUuid(const std::string& uuid);
  static std::unique_ptr<Tree> GetByUuidWhereStatusNormal(const std::string& uuid);
  static std::unique_ptr<Tree> GetByIdWhereStatusNormal(int id);
  // The first match of a condition that formats only column names and integers; text values go
  // through the Selection form.
  static std::unique_ptr<Tree> GetBy(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static std::unique_ptr<Tree> GetBy(const Selection& selection);
  // Empties trees, then appends every match.
  static void QueryBy(std::vector<std::unique_ptr<Tree>>* trees, const char* fmt, ...)
      __attribute__((format(printf, 2, 3)));
  static void QueryBy(std::vector<std::unique_ptr<Tree>>* trees, const Selection& selection);
  static void QueryBySyncIdWhereStatusNormal(int sync_id,
                                             std::vector<std::unique_ptr<Tree>>* trees);
  // The sync id of a normal tree, or -1.
  static int32_t GetSyncIdByIdWhereStatusNormal(int id);
  // False when there is no normal local tree with that id; else *type = its backup_type.
  static bool GetTypeWhereStatusNormalDeviceLocal(int id, int* type);
  static bool ExistsWhereStatusNormal(int id);
  static bool ExistsWhereStatusNormalDeviceLocal(int id);
  static bool ExistsByRootWhereStatusNormalDeviceLocal(const std::string& root);

  // Two roots are nested when one is the other followed by "/" and more ("/" contains every
  // other root). Equal roots are not nested. Byte for byte: no wildcards, no case folding.
  static bool RootsNested(const std::string& a, const std::string& b);

  bool IsLocalTree() const;
  // A root of exactly "/" becomes "", so that root + a tree path ("/x") is the absolute path.
  void FixRootForSync();
  // True when a peer's report differs in root or in being normal.
  bool HasChanged(const MsgTree& msg) const;

  // Creates a local tree of the sync at root, with its database, list, watch and observer. An
  // empty uuid is generated, a preset one kept. ERR_DIR_NOENT, ERR_NESTED_TREE (a normal local
  // tree of the same sync contains root or lies inside it), ERR_SYNC_NOENT, ERR_TREE_EXIST (a
  // normal local tree of any sync has exactly root), ERR_CONTENT, or the code of the provider or
  // of the module set-up (the row then stays).
  [[nodiscard]] err_t Create(int sync_id, const std::string& root);
  // Moves a loaded local tree to root: the object takes root at once, then the checks of Create
  // (the tree itself counts: its own root gives ERR_TREE_EXIST, a folder inside it
  // ERR_NESTED_TREE), then the row. Watch, observer and File table are the caller's to renew.
  [[nodiscard]] err_t SetRoot(const std::string& root);
  // The selective-sync list, the watch and the File observer of one local tree.
  [[nodiscard]] err_t InitLocalTreeModules();
  // Appends the update of the stored row that a peer reports again, guarded as the change needs.
  void AppendTreeUpdateOperation(OperationList* list, const MsgTree& msg, int device_id,
                                 int backup_type) const;

  // Marks a tree removed, releasing a local tree's watch and list first. ERR_TREE_NOENT for a
  // missing or removed tree.
  [[nodiscard]] static err_t DeleteById(int id);
  // Marks every normal tree matching the condition removed (local ones released first); returns
  // the rows changed or -1.
  static int32_t DeleteBy(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static int32_t DeleteBy(const Selection& selection);
  // The same as a step of list, guarded so the release happens inside the batch.
  static void AppendDeleteBy(OperationList* list, const char* fmt, ...)
      __attribute__((format(printf, 2, 3)));
  static void AppendDeleteBy(OperationList* list, const Selection& selection);
  // Appends the insert of a tree a peer reports; a normal tree's database is created first.
  static void AppendTreeInsertOpertion(OperationList* list, const MsgTree& msg, int sync_id,
                                       int device_id, int backup_type);
  // Sets up the modules of every normal local tree, in sync order; stops at the first failure.
  [[nodiscard]] static err_t InitAllTreesModules();

  int32_t id() const { return id_; }
  const std::string& uuid() const { return uuid_; }
  const std::string& root() const { return root_; }
  int32_t sync_id() const { return sync_id_; }
  int32_t device_id() const { return device_id_; }
  int32_t status() const { return status_; }
  int64_t last_find() const { return last_find_; }
  bool is_enabled() const { return is_enabled_; }

  void set_uuid(const std::string& uuid) { uuid_ = uuid; }

 protected:
  Tree() = default;
  // id, uuid and root, then the device part and the two flags.
  void FillTreeInfo(TreeInfo* info) const;

 private:
  // ERR_NESTED_TREE when a normal local tree of sync_id is nested with root.
  static err_t CheckNested(int sync_id, const std::string& root);

  int32_t id_ = -1;
  std::string uuid_;
  std::string root_;
  int32_t sync_id_ = -1;
  int32_t device_id_ = -1;
  int32_t status_ = 1;
  int64_t last_find_ = -1;
  bool is_enabled_ = true;
};

// A tree of a normal or shared sync: a white list of favourites; shown only while its device is
// online.
class SyncTree : public Tree {
 public:
  int32_t type() const override;
  err_t ToTreeInfo(TreeInfo* info) const override;
  err_t AddSyncList() override;
};

// A tree of a backup: everything is synchronised; shown whatever its device's status.
class BackupTree : public Tree {
 public:
  err_t ToTreeInfo(TreeInfo* info) const override;
  err_t AddSyncList() override;
};

class BackupSrcTree : public BackupTree {
 public:
  int32_t type() const override;
};

class BackupDstTree : public BackupTree {
 public:
  int32_t type() const override;

  using Tree::Create;
  // Creates this device's destination tree of a backup. With a root: that folder, created when
  // missing (ERR_NOT_DIR for a regular file there). Without: a folder named after the backup under
  // the backup root of device_id's row, which is first set (and told to the devices) from the
  // configured backup root and the device name when empty; "_1", "_2"... are added while a normal
  // local tree holds the name. A folder made here is removed again when the tree is not created.
  [[nodiscard]] err_t Create(int device_id, int backup_id, const std::string& root);
};

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_TREE_H_
