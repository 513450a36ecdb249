// Gathers what the phone holds for a backup: the photo library's items grouped by the day they
// were taken, songs exported as files, and the contacts; it keeps an image of the photo library
// as last seen and counts the changes since. The manager is inactive in this program: getInstance
// answers nullptr, so no screen reaches it; an object made with its sources behaves as below.
#ifndef QV_APP_SHELL_QU_BACKUP_MANAGER_H_
#define QV_APP_SHELL_QU_BACKUP_MANAGER_H_

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/shell/backup_sources.h"

namespace qv::platform {
class UserDefaults;
struct Notification;
}  // namespace qv::platform

namespace qv::shell {

inline const QString kNotificationAssetLibraryChanged =
    QStringLiteral("kNotificationAssetLibraryChanged");
inline const QString kNotificationAddressBookChanged =
    QStringLiteral("kNotificationAddressBookChanged");
inline const QString kNotificationUserInfoAssetsChangedNum =
    QStringLiteral("kNotificationUserInfoAssetsChangedNum");
inline const QString kNotificationUserSelectionInfo =
    QStringLiteral("kNotificationUserSelectionInfo");
inline const QString kAssetsChangeCntPersist = QStringLiteral("assetsChangeCntPersist");
inline const QString kAssetPropertyType = QStringLiteral("ALAssetPropertyType");
inline const QString kAssetPropertyDate = QStringLiteral("ALAssetPropertyDate");

class QuBackupManager;

class QuProgressReporterDelegate {
 public:
  virtual ~QuProgressReporterDelegate() = default;
  virtual void progressReporterUpdateProgress(QuBackupManager* manager, int progress) = 0;
};

// Writes one photo-library item into a file and its metadata into a side file. The metadata
// archive belongs to one export at a time.
//
// Thread contract: one thread at a time per object.
class AssetIo {
 public:
  explicit AssetIo(const IAsset& asset) : asset_(asset) {}

  bool toFileIndir(const QString& folder);
  bool toFilePath(const QString& path);
  bool toFilePathToMetadataPath(const QString& path, const QString& metadata_path);
  // Fills each buffer given; answers true.
  bool toNSDataToMetadata(QByteArray* data, QByteArray* metadata);
  bool toNSData(QByteArray* data) { return toNSDataToMetadata(data, nullptr); }
  void copyMetadataIntoDictionary(QVariantMap* dictionary) const;
  qint64 appendToNSDataBuf(QByteArray* buffer, qint64 offset, qint64 length);
  qint64 appendToMetadataBuf(QByteArray* buffer, qint64 offset, qint64 length);

  // Requests made by the last toNSDataToMetadata (bytes and metadata).
  int dataRequests() const { return data_requests_; }

  static QVariantMap MetadataOf(const IAsset& asset);
  // The side file's archive: file name to metadata dictionary.
  static QVariantMap ReadMetadataArchive(const QByteArray& bytes);

 private:
  const IAsset& asset_;
  std::optional<QByteArray> archive_;
  int data_requests_ = 0;
};

// Thread contract: reloadAssets is serialised by a process-wide lock; the enumeration runs on the
// library's threads, its end under mutex_, which also guards every field below and the export
// counters against the export sessions' completion threads.
class QuBackupManager : public QObject {
  Q_OBJECT

 public:
  struct Sources {
    std::shared_ptr<IAssetsLibrary> assets_library;
    std::shared_ptr<IMediaLibrary> media_library;
    std::shared_ptr<IAddressBook> address_book;
  };

  // nullptr: the manager is inactive.
  static QuBackupManager* getInstance();
  static QuBackupManager* init() { return nullptr; }

  explicit QuBackupManager(Sources sources);
  ~QuBackupManager() override;

  void setAssetGroupType(unsigned types) { asset_group_type_ = types; }
  // The suite holding "assetsChangeCntPersist"; without one the count is not kept.
  void setPersistData(const QString& suite);
  void setProgressReportDestination(QuProgressReporterDelegate* destination) {
    progress_report_destination_ = destination;
  }
  void setDataFiles(const QString& al_group_filename, const QString& al_metadata_filename);

  void reloadAssets();
  void reloadAssetsRemote() {}
  bool restoreUserSelectedItems(const QMap<QString, QList<bool>>& selection);
  void handleRetoreAfterReload(const platform::Notification& notification);
  bool shouldAddGroup(const IAssetsGroup& group) const;
  void handleAlAssetLibraryChange(const QVariantMap& info);
  void handle_iPodLibraryChanged(const QVariantMap& info) { reloadMediaLibrary(info); }
  void reloadMediaLibrary(const QVariantMap& info);
  void loadMediaLibrary() { ++load_media_library_calls_; }
  void registerForIpodLibraryChangeNotification();
  void unRegisterForIpodLibraryChangeNotification();
  void exportUsingExportSessionWithOrder(const MediaItem& item, long order);
  void checkAddressBookAccess();
  void requestAddressBookAccess();
  void accessGrantedForAddressBook();
  void addressBookChanged();
  void testProgressReport();

  bool loadAssetsFromFile();
  void writeAlGroupsIntoFile();
  long compareLoadedAssetsWithLastImage();
  void enumurateGroupIntoAlGroupsForKey(const AssetsGroupRef& group);
  void setAssetEnumeratingGroupsNum(long value);

  // Accessors (copies, taken under the lock).
  QMap<QString, QList<AssetRef>> alGroups() const;
  QMap<QString, QList<QVariantMap>> alMetadata() const;
  std::optional<QMap<QString, QStringList>> alGroupsImage() const;
  long assetsChangeCntPersist() const;
  long assetsCntLocal() const;
  long assetEnumeratingGroupsNum() const;
  std::vector<Person> persons() const;
  long exportSessionCnt() const;
  bool anyErrorLoadingIpodMedia() const;
  int loadMediaLibraryCalls() const { return load_media_library_calls_; }

  // The file a song is exported to, or a null QString when its title cannot be one file name.
  static QString ExportTargetFor(const MediaItem& item);

 private:
  Sources sources_;
  unsigned asset_group_type_ = 0;
  QuProgressReporterDelegate* progress_report_destination_ = nullptr;
  QString al_group_filename_;
  QString al_metadata_filename_;

  mutable std::recursive_mutex mutex_;
  QMap<QString, QList<AssetRef>> al_groups_;                            // guarded by mutex_
  QMap<QString, QList<QVariantMap>> al_metadata_;                       // guarded by mutex_
  std::optional<QMap<QString, QStringList>> al_groups_image_;           // guarded by mutex_
  std::optional<QMap<QString, QList<QVariantMap>>> al_metadata_image_;  // guarded by mutex_
  std::unique_ptr<platform::UserDefaults> persist_data_;                // guarded by mutex_
  long assets_cnt_local_ = 0;                                           // guarded by mutex_
  long asset_enumerating_groups_num_ = 0;                               // guarded by mutex_
  std::optional<QMap<QString, QList<bool>>> selection_info_by_ui_;      // guarded by mutex_
  std::vector<Person> persons_;                                         // guarded by mutex_
  long export_session_cnt_ = 0;                                         // guarded by mutex_
  bool any_error_loading_ipod_media_ = false;                           // guarded by mutex_
  std::vector<std::unique_ptr<IExportSession>> sessions_;               // guarded by mutex_
  std::atomic<int> load_media_library_calls_{0};
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_BACKUP_MANAGER_H_
