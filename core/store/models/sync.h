// The sync model over the table Sync: normal syncs, backups and syncs shared by another account,
// their permission, kind and mode codes in every form they take, the share rows (table ShareSync),
// the sync modes of tree pairs (table SyncMode) and the last-sync time.
#ifndef QV_CORE_STORE_MODELS_SYNC_H_
#define QV_CORE_STORE_MODELS_SYNC_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "kernel.pb.h"

namespace qv {

class ICursor2;
class Selection;
struct BackupInfo;
struct SyncInfo;

// One row of the table Sync; the kind lives in the class. Loaded objects belong to the caller.
//
// Thread contract: the static operations run on any thread (statements are serialised by the main
// database's connection mutex); an object is used by one thread at a time.
class Sync {
 public:
  // The nine columns every load reads, in the order ParseFromCursor expects.
  static const char* const full_projs[];
  static const int full_projs_count;

  virtual ~Sync() = default;
  // TableSync::TYPE_NORMAL, TYPE_BACKUP or TYPE_SHARED.
  virtual int32_t type() const = 0;

  // The class that the type column names (1 normal, 3 shared, any other a backup), filled.
  static std::unique_ptr<Sync> Generate(ICursor2* cursor);
  void ParseFromCursor(ICursor2* cursor);

  static bool ExistsWhereStatusNormal(int id);
  static std::unique_ptr<Sync> GetByIdWhereStatusNormal(int id);
  static std::unique_ptr<Sync> GetByIdWhereStatusNormalTypeNotBackup(int id);
  // Appends every normal sync that is not a backup; the vector is not emptied first.
  static void QueryWhereStatusNormalTypeNotBackup(std::vector<std::unique_ptr<Sync>>* syncs);
  // Any status.
  static std::unique_ptr<Sync> GetByUuid(const std::string& uuid);
  // The first match of a condition that formats only column names and integers.
  static std::unique_ptr<Sync> GetBy(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static std::unique_ptr<Sync> GetBy(const Selection& selection);
  // The stored permission, or -1 (logged) when there is no normal sync with that id.
  static int32_t GetSyncPermByIdWhereStatusNormal(int id);

  // Creates the row of this object, or revives a removed row with the object's preset uuid, as a
  // sync created here with full permission. ERR_SYNC_EXIST (the id taken) when the uuid names a
  // normal sync; ERR_CONTENT when the row cannot be written.
  [[nodiscard]] err_t Create(const std::string& name);
  // Removes every normal tree of the sync, disconnects its shares and marks the row removed.
  // ERR_SYNC_NOENT for a missing or removed sync.
  [[nodiscard]] static err_t DeleteById(int id);

  // False (the record partly filled) when the creator's device row is missing.
  bool ToSyncInfo(SyncInfo* info) const;
  void ToMsgSync(MsgSync* msg) const;

  // Stored permission to the wire: a code without a wire form (outside 1 to 6) becomes unknown,
  // which is SP_DISCONNECT for a sync's own permission and SP_CREATOR_DELETE for a share
  // permission granted to another device.
  static MsgSyncPerm PermToMsgPerm(int32_t perm, MsgSyncPerm unknown = SP_DISCONNECT);
  // The wire back to a stored permission (values outside 1 to 4 read as the creator's delete).
  static int32_t MsgPermToPerm(int msg_perm);
  // Stored permission to the sync_perm of SyncInfo and of ShareSyncInfo (they differ).
  static int32_t PermToSyncInfoPerm(int32_t perm);
  static int32_t PermToShareSyncInfoPerm(int32_t perm);
  // Stored kind to the wire (any other code is shared), and back (any other value is normal).
  static MsgSyncType TypeToMsgType(int32_t type);
  static int32_t MsgTypeToType(int msg_type);

  int32_t id() const { return id_; }
  const std::string& uuid() const { return uuid_; }
  const std::string& name() const { return name_; }
  int64_t last_sync() const { return last_sync_; }
  bool is_normal() const { return is_normal_; }
  int32_t device_id() const { return device_id_; }
  int32_t permission() const { return permission_; }
  int32_t restore_share_perm() const { return restore_share_perm_; }

  // An empty uuid makes Create generate one; a preset one joins a sync known from elsewhere.
  void set_uuid(const std::string& uuid) { uuid_ = uuid; }

 protected:
  Sync() = default;

 private:
  int32_t id_ = -1;
  std::string uuid_;
  std::string name_;
  int64_t last_sync_ = -1;
  bool is_normal_ = true;
  int32_t device_id_ = 0;
  int32_t permission_ = 3;
  int32_t restore_share_perm_ = -1;
};

class NormalSync : public Sync {
 public:
  int32_t type() const override;
};

class ShareSync : public Sync {
 public:
  int32_t type() const override;
};

// A sync with one local source tree and destination trees on other devices.
class Backup : public Sync {
 public:
  int32_t type() const override;

  static std::unique_ptr<Backup> GetByIdWhereStatusNormal(int id);
  // Appends every normal backup; the vector is not emptied first.
  static void QueryWhereStatusNormal(std::vector<std::unique_ptr<Backup>>* backups);

  // Creates the backup sync and its local source tree at root, then asks for a refresh of that
  // tree. A tree that cannot be made removes the new sync again and its code is returned.
  [[nodiscard]] err_t Create(const std::string& name, const std::string& root);
  // False when the backup has no source tree (the destinations are filled all the same).
  bool ToBackupInfo(BackupInfo* info) const;
};

// Stored sync modes of a tree pair (table SyncMode).
enum SyncModeCode {
  SYNC_MODE_AUTO = 0,
  SYNC_MODE_MANUAL = 1,
  SYNC_MODE_TIMER = 2,
};

// Stored mode to the wire (unknown codes are manual), and back (unknown values are manual).
MsgSyncMode SyncModeToMsgMode(int32_t mode);
int32_t MsgModeToSyncMode(int msg_mode);

// The permission of device_id on a sync: for this device (0) the sync row's own permission
// (ERR_SYNC_NOENT without a normal sync), for another device its share row
// (ERR_SHARESYNC_NOENT without one). perm may be null.
[[nodiscard]] err_t GetShareSyncPerm(int device_id, int sync_id, int* perm);
// Inserts or replaces the share row. ERR_CONTENT on failure.
[[nodiscard]] err_t SetShareSyncPerm(int device_id, int sync_id, int perm);
// Inserts or replaces the mode row of a pair. ERR_CONTENT on failure.
[[nodiscard]] err_t SetSyncMode(int local_tree_id, int remote_tree_id, int sync_mode,
                                int sync_time);
// The stored mode of a pair, and its time when it is timed and sync_time is given. Without a row:
// manual for a backup tree (local_backup_type not BACKUP_NONE), automatic otherwise, and
// sync_time is left alone.
void GetSyncMode(int local_tree_id, int local_backup_type, int remote_tree_id, int* sync_mode,
                 int* sync_time);
// Stamps the current time as the normal sync's last sync.
void UpdateLastSync(int sync_id);

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_SYNC_H_
