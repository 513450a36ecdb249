// The user interface's model objects of syncs, trees, devices, shares and folder entries, made
// from the core's records. They are values: every query builds them afresh, and the screens
// compare them with the next query's objects to update their rows.
#ifndef QV_APP_SHELL_SYNC_MODELS_H_
#define QV_APP_SHELL_SYNC_MODELS_H_

#include <stdint.h>

#include <QString>
#include <vector>

#include "app/platform/coder.h"
#include "core/store/models/api_records.h"

namespace qv::shell {

class FileMetaIOS;

class DeviceInfoIOS : public platform::Coding {
 public:
  int device_id = 0;
  QString device_name;
  int device_type = 0;  // 1 Android, 2 iOS or unknown, 3 Windows, 4 Mac or Linux
  bool is_mine = false;
  bool is_backup = false;
  QString backup_root;

  static DeviceInfoIOS deviceInfoIOSWithObject(const DeviceInfo* info);
  // backup_root is not compared.
  bool isEqual(const DeviceInfoIOS& other) const;
  bool operator==(const DeviceInfoIOS& other) const { return isEqual(other); }

  void EncodeWithCoder(platform::Coder& coder) const override;
  void InitWithCoder(const platform::Coder& coder) override;
};

class TreeInfoIOS : public platform::Coding {
 public:
  int tree_id = 0;
  QString tree_uuid;
  QString tree_root;
  DeviceInfoIOS device;
  bool is_local = false;
  bool is_sync_enabled = false;  // not coded

  static TreeInfoIOS treeInfo2Model(const TreeInfo* info);
  static TreeInfoIOS treeInfo2ModelSingle(const TreeInfo* info);

  // tree_root joined with the entry's path; a null QString when the path would leave the root.
  QString queryFullPathFor(const FileMetaIOS& meta) const;
  // Where the preview downloads the entry: the temporary folder, the tree's uuid, the entry's
  // path. A null QString for a uuid that is not 8-4-4-4-12 hex or a path that would leave it.
  QString queryTempPathFor(const FileMetaIOS& meta) const;

  bool isEqual(const TreeInfoIOS& other) const;
  bool operator==(const TreeInfoIOS& other) const { return isEqual(other); }

  void EncodeWithCoder(platform::Coder& coder) const override;
  void InitWithCoder(const platform::Coder& coder) override;
};

class ShareSyncInfoIOS : public platform::Coding {
 public:
  DeviceInfoIOS device;
  int sync_perm = 0;

  // "只读", "只写", "读写", "断开连接" for 1 to 4; a null QString for any other value.
  QString perm_string() const;

  static std::vector<ShareSyncInfoIOS> shareSyncInfosWithSync(const SyncInfo* info);
  bool isEqual(const ShareSyncInfoIOS& other) const;
  bool operator==(const ShareSyncInfoIOS& other) const { return isEqual(other); }

  void EncodeWithCoder(platform::Coder& coder) const override;
  void InitWithCoder(const platform::Coder& coder) override;
};

class FileMetaIOS : public platform::Coding {
 public:
  QString path;  // relative to the tree root
  QString name;
  int type = 0;  // 0 file, 1 folder
  bool is_local = false;
  bool isFavourited = false;
  bool tmp_file_exist = false;

  static FileMetaIOS fileMeta2Model(const FileMeta* meta, const QString& parent_dir);
  // Whether the row shows something else: the flags differ (path, name and type are not
  // compared).
  bool shouldUpdateWith(const FileMetaIOS& other) const;

  void EncodeWithCoder(platform::Coder& coder) const override;
  void InitWithCoder(const platform::Coder& coder) override;
};

class TreeStatusIOS {
 public:
  int tree_id = 0;
  int num_file_to_index = 0;
  int num_file_to_download = 0;
  int64_t num_byte_to_download = 0;
  int64_t speed_download = 0;
  int num_file_to_upload = 0;
  int64_t num_byte_to_upload = 0;
  int64_t speed_upload = 0;
  bool is_transfering = false;

  static TreeStatusIOS treeStatus2Model(const TreeStatus* status);
  // num_byte_to_upload and is_transfering are not compared.
  bool isEqual(const TreeStatusIOS& other) const;
};

// What the core says of this device's folder of a sync. A value, compared with the next
// listing's.
class LocalFolderState {
 public:
  // 0 when the folder syncs, or the code of why it cannot: 71 the folder is missing or not
  // mounted, or folders inside it wait for their disk; 72 it waits for a copy of its records; 27
  // this device cannot read or write it whole.
  int code = 0;
  // With 71, the folders inside that wait for their disk (tree-relative, "/sub"), in the core's
  // order; none when the synced folder itself is missing.
  std::vector<QString> waiting;

  // Asks the core about the tree (not on the main thread); any answer but 71, 72 and 27 (a
  // stopped core's among them) reads as 0.
  static LocalFolderState ofTree(int tree_id);
  // What an entry at path (tree-relative) shows: the whole folder's state, but while folders
  // inside wait for their disk, the first of them that holds the entry (the entry itself
  // included), and 0 outside them: the rest syncs.
  LocalFolderState at(const QString& path) const;
  // The screens' words for it: QuErrorWords' for the code, or the folders that wait named.
  QString words() const;

  bool operator==(const LocalFolderState& other) const = default;
};

class SyncInfoIOS : public platform::Coding {
 public:
  int sync_id = 0;
  QString sync_uuid;
  QString sync_name;
  int64_t last_sync = 0;
  bool is_share = false;
  std::vector<TreeInfoIOS> trees;
  int64_t fileCnt = 0;
  bool isFavourite = false;
  int sync_perm = 0;
  DeviceInfoIOS creator;
  std::vector<ShareSyncInfoIOS> share_syncs;
  // What the core says of this device's folder of the sync.
  // Not coded: it is asked anew at every listing.
  LocalFolderState local_folder;

  // Builds the object; a sync that lives on other devices only gets a local tree here.
  static SyncInfoIOS initWith(const SyncInfo* info);
  // What the core says now of this device's folder of the sync, as local_folder (0 when the sync
  // has no folder here). Asks the core: not on the main thread.
  LocalFolderState localFolderNow() const;

  int deviceCount() const;
  bool isSameSync(const SyncInfoIOS& other) const { return sync_id == other.sync_id; }
  // last_sync is not compared.
  bool isEqual(const SyncInfoIOS& other) const;
  bool operator==(const SyncInfoIOS& other) const { return isEqual(other); }

  void EncodeWithCoder(platform::Coder& coder) const override;
  void InitWithCoder(const platform::Coder& coder) override;
};

// Whether the text is a uuid as this system writes them: 8-4-4-4-12 lower-case hex digits.
bool IsTreeUuid(const QString& uuid);

}  // namespace qv::shell

#endif  // QV_APP_SHELL_SYNC_MODELS_H_
