/*
 * Collects a library's photos and videos into groups by day, compares them with a remembered image
 * of asset URLs and announces the result by notification; it also writes single assets to files,
 * exports media items and loads contacts. A reload works in the background: it reads the image,
 * then enumerates the groups, and a count of groups under way starts the comparison when it falls
 * from 1 to 0. One mutex guards the collected state; it is recursive because methods that hold it
 * call others that lock it again.
 */
#include "app/shell/qu_backup_manager.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QThread>
#include <algorithm>

#include "app/platform/alert_view.h"
#include "app/platform/dispatch.h"
#include "app/platform/notification_center.h"
#include "app/platform/user_defaults.h"
#include "app/shell/platform_log.h"
#include "app/shell/qu_appearance_utils.h"
#include "app/shell/qu_kernel.h"

namespace qv::shell {

namespace {

// Bytes asked for in one read, and also the smallest scratch buffer that appendToNSDataBuf()
// allocates.
constexpr qint64 kChunk = 1024;
const QString kClass = QStringLiteral("QuBackupManager");

// Serialises reloads across every manager of the process.
std::mutex g_reload_mutex;

// These strings end up as values in the written metadata, so changing one changes the content of
// the files beside exported assets.
QString TypeText(AssetType type) {
  switch (type) {
    case AssetType::kPhoto:
      return QStringLiteral("ALAssetTypePhoto");
    case AssetType::kVideo:
      return QStringLiteral("ALAssetTypeVideo");
    case AssetType::kUnknown:
      break;
  }
  return QStringLiteral("ALAssetTypeUnknown");
}

// The formatted day is the key of the asset groups, of their metadata and of the remembered image.
// Assets of one day share an entry whatever their time, and another date format would no longer
// match keys made before.
QString DayOf(const IAsset& asset) {
  return QuAppearanceUtils::getInstance()->dateFormater().stringFromDate(asset.date());
}

// A name from a library as one path component: "/" and NUL replaced; "", "." and ".." refused.
QString OneComponent(const QString& name) {
  QString out = name;
  out.replace(QLatin1Char('/'), QLatin1Char('_'));
  out.replace(QChar(u'\0'), QLatin1Char('_'));
  // The refusal is a null string, which callers test with isNull(). The test comes after the
  // replacements, so "/" passes as "_" and "a/b" as "a_b".
  if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String("..")) return QString();
  return out;
}

QString StateText(ExportState state) {
  switch (state) {
    case ExportState::kWaiting:
      return QStringLiteral("waiting");
    case ExportState::kExporting:
      return QStringLiteral("exporting");
    case ExportState::kCompleted:
      return QStringLiteral("done");
    case ExportState::kFailed:
      return QStringLiteral("failed");
    case ExportState::kCancelled:
      return QStringLiteral("canceled");
    case ExportState::kUnknown:
      break;
  }
  return QStringLiteral("unknown");
}

// A file that cannot be opened, broken JSON and a top level that is not an object all give
// nullopt, so the caller sees one kind of failure.
std::optional<QJsonObject> ReadJsonObject(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
  if (!doc.isObject()) return std::nullopt;
  return doc.object();
}

}  // namespace

// ---- One asset into files ----

QVariantMap AssetIo::MetadataOf(const IAsset& asset) {
  return QVariantMap{{kAssetPropertyType, TypeText(asset.type())},
                     {kAssetPropertyDate, asset.date()}};
}

void AssetIo::copyMetadataIntoDictionary(QVariantMap* dictionary) const {
  if (dictionary == nullptr) return;
  const QVariantMap metadata = MetadataOf(asset_);
  // Merges into the caller's map: entries with the same key are overwritten, the others stay.
  for (auto it = metadata.cbegin(); it != metadata.cend(); ++it) dictionary->insert(it.key(), *it);
}

QVariantMap AssetIo::ReadMetadataArchive(const QByteArray& bytes) {
  QVariantMap map;
  // Reads what appendToMetadataBuf() writes: a map with one entry, from the asset's file name to
  // its metadata map. Both sides leave the stream version at its default, so they have to be
  // changed together.
  QDataStream in(bytes);
  in >> map;
  return map;
}

bool AssetIo::toFileIndir(const QString& folder) {
  // A missing folder is not created; it ends the export.
  if (!QFileInfo::exists(folder)) {
    PlatformLog(QStringLiteral("dir: %1 not exist, cannot export!").arg(folder));
    return false;
  }
  const QString name = OneComponent(asset_.fileName());
  if (name.isNull()) return false;
  // An asset named a.jpg gives a.jpg and, beside it, a.jpg.metadata.asset in the folder.
  const QString path = folder + QLatin1Char('/') + name;
  return toFilePathToMetadataPath(path, path + QStringLiteral(".metadata.asset"));
}

bool AssetIo::toFilePath(const QString& path) {
  return toFilePathToMetadataPath(path, path + QStringLiteral(".metadata.asset"));
}

bool AssetIo::toFilePathToMetadataPath(const QString& path, const QString& metadata_path) {
  // A file already at the path is replaced. If it cannot be removed, the method returns before
  // reading anything from the asset.
  if (QFileInfo::exists(path) && !QFile::remove(path)) {
    PlatformLog(QStringLiteral("file: %1 already exist, and cannot be removed").arg(path));
    return false;
  }
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    PlatformLog(QStringLiteral("can not create empty file: %1 to write image into").arg(path));
    return false;
  }
  PlatformLog(QStringLiteral("writing image to file: %1").arg(path));
  QByteArray data;
  QByteArray metadata;
  // Asset and metadata are gathered completely in memory before the write, so the memory needed
  // grows with the size of the asset.
  toNSDataToMetadata(&data, &metadata);
  file.write(data);
  PlatformLog(QStringLiteral("iamge copied"));
  file.close();
  // The old metadata goes first, so that a failed write below does not leave the data of an
  // earlier asset beside the new file. QSaveFile puts its file in place only on commit().
  QFile::remove(metadata_path);
  QSaveFile side(metadata_path);
  if (side.open(QIODevice::WriteOnly)) {
    side.write(metadata);
    side.commit();
  }
  return true;
}

bool AssetIo::toNSDataToMetadata(QByteArray* data, QByteArray* metadata) {
  // Starts again at zero, so the counter covers the reads of this call alone.
  data_requests_ = 0;
  if (data != nullptr) {
    // Each round moves on by the bytes received, and a round that gets 0 ends the loop. If the
    // asset fills each request, 2500 bytes are read at offsets 0, 1024 and 2048, and the request
    // at 2500 ends it, which makes data_requests_ 4.
    qint64 offset = 0;
    while (qint64 n = appendToNSDataBuf(data, offset, kChunk)) offset += n;
  }
  if (metadata != nullptr) {
    qint64 offset = 0;
    while (qint64 n = appendToMetadataBuf(metadata, offset, kChunk)) offset += n;
  }
  return true;
}

qint64 AssetIo::appendToNSDataBuf(QByteArray* buffer, qint64 offset, qint64 length) {
  ++data_requests_;
  // Room for at least the length asked for. The bytes need no initial value, because only the n
  // bytes reported as read are copied out.
  QByteArray scratch(std::max(kChunk, length), Qt::Uninitialized);
  const qint64 n = asset_.getBytes(scratch.data(), offset, length);
  // A negative count is treated like the end of the data, so a loop over this method stops in both
  // cases.
  if (n <= 0) return 0;
  buffer->append(scratch.constData(), n);
  return n;
}

qint64 AssetIo::appendToMetadataBuf(QByteArray* buffer, qint64 offset, qint64 length) {
  // The archive is built on the first request and kept between calls, so the chunks of one pass
  // are cut from the same bytes.
  if (!archive_.has_value()) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << QVariantMap{{asset_.fileName(), MetadataOf(asset_)}};
    archive_ = bytes;
  }
  // The request past the end also drops the kept archive, so the next pass builds a fresh one. A
  // caller has to read until it gets 0; stopping earlier leaves the old archive for the next pass.
  if (offset >= archive_->size()) {
    archive_.reset();
    return 0;
  }
  // The last chunk is cut to what remains: an archive of 1500 bytes gives 1024 and then 476.
  const qint64 n = std::min<qint64>(length, archive_->size() - offset);
  buffer->append(archive_->constData() + offset, n);
  return n;
}

// ---- The manager ----

QuBackupManager* QuBackupManager::getInstance() {
  // A null result is final too: the flag counts as used, so later calls return null without trying
  // init() again.
  static std::once_flag once;
  static QuBackupManager* instance = nullptr;
  // init gives nothing: the manager stays inactive.
  std::call_once(once, [] { instance = init(); });
  return instance;
}

QuBackupManager::QuBackupManager(Sources sources) : sources_(std::move(sources)) {}

QuBackupManager::~QuBackupManager() {
  // Observers are registered under this pointer and their callbacks use it, so they must not
  // outlast the object.
  platform::NotificationCenter::Default().RemoveObserver(this);
}

void QuBackupManager::setPersistData(const QString& suite) {
  // The lock is needed because a background enumeration may be using the store that is replaced
  // here.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  persist_data_ = std::make_unique<platform::UserDefaults>(suite);
}

// Call this before reloadAssets(): the names are stored without the lock and read on a background
// thread.
void QuBackupManager::setDataFiles(const QString& al_group_filename,
                                   const QString& al_metadata_filename) {
  al_group_filename_ = al_group_filename;
  al_metadata_filename_ = al_metadata_filename;
}

void QuBackupManager::reloadAssets() {
  std::lock_guard<std::mutex> reload(g_reload_mutex);
  // A count of 1 or more means that groups are still being enumerated; a second pass would clear
  // al_groups_ while they fill it.
  if (assetEnumeratingGroupsNum() >= 1) {
    PlatformLog(QStringLiteral("do not reenter this method: %1 %2").arg(kClass, "reloadAssets"));
    return;
  }
  PlatformLog(QStringLiteral("%1 :: %2").arg(kClass, "reloadAssets"));
  // The block and the enumeration callbacks hold a plain this, so the manager has to stay alive
  // until they are done.
  platform::DispatchGlobalAsync([this] {
    // Has to come before the enumeration, because the comparison at its end works against the
    // image loaded here.
    loadAssetsFromFile();
    platform::NotificationCenter::Default().Post(kNotificationAssetLibraryChanged);
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      PlatformLog(QStringLiteral("alGroup(%1 entries) loaded from file")
                      .arg(static_cast<long>(al_groups_image_ ? al_groups_image_->size() : 0)));
      // The results of the previous pass are dropped before the enumeration, which only adds to
      // them.
      assets_cnt_local_ = 0;
      al_groups_.clear();
      al_metadata_.clear();
    }
    if (sources_.assets_library == nullptr) return;
    sources_.assets_library->enumerateGroupsWithTypes(
        asset_group_type_,
        [this](const AssetsGroupRef& group) {
          // A null group marks the end of the list of groups.
          if (group == nullptr) {
            PlatformLog(QStringLiteral("groups enumeration done"));
            return;
          }
          PlatformLog(QStringLiteral("enum groups"));
          // Counted up before the group's assets are enumerated, because the end of that
          // enumeration counts down again.
          if (group->numberOfAssets() >= 1) {
            setAssetEnumeratingGroupsNum(assetEnumeratingGroupsNum() + 1);
          }
          enumurateGroupIntoAlGroupsForKey(group);
        },
        [](const QString& error) { PlatformLog(QStringLiteral("err: %1").arg(error)); });
  });
}

void QuBackupManager::enumurateGroupIntoAlGroupsForKey(const AssetsGroupRef& group) {
  if (group == nullptr) return;
  // The same test as in reloadAssets(), so that each group counted up there is counted down once
  // here.
  const bool counted = group->numberOfAssets() >= 1;
  group->enumerateAssets([this, counted](const AssetRef& asset) {
    if (asset == nullptr) {
      // An empty group was never counted up, so it does not count down either.
      if (counted) setAssetEnumeratingGroupsNum(assetEnumeratingGroupsNum() - 1);
      return;
    }
    // Assets of another type are neither counted nor grouped.
    if (asset->type() != AssetType::kPhoto && asset->type() != AssetType::kVideo) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++assets_cnt_local_;
    const QString day = DayOf(*asset);
    // Both lists grow together: entry i of the metadata describes entry i of the day's assets, and
    // compareLoadedAssetsWithLastImage() pairs them by that index.
    al_groups_[day].append(asset);
    al_metadata_[day].append(AssetIo::MetadataOf(*asset));
  });
}

void QuBackupManager::setAssetEnumeratingGroupsNum(long value) {
  QVariantMap info;
  bool post = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only the step from 1 to 0 ends a pass. With three groups under way, 3 to 2 and 2 to 1 just
    // store the number, and setting 0 again at 0 does not post a second time.
    if (asset_enumerating_groups_num_ == 1 && value == 0) {
      if (selection_info_by_ui_.has_value()) {
        // The flags are repacked as variant lists because the notification carries a QVariantMap;
        // handleRetoreAfterReload() unpacks them with toList().
        QVariantMap selection;
        for (auto it = selection_info_by_ui_->cbegin(); it != selection_info_by_ui_->cend(); ++it) {
          QVariantList flags;
          for (bool f : *it) flags.append(f);
          selection.insert(it.key(), flags);
        }
        info.insert(kNotificationUserSelectionInfo, selection);
      }
      // The changes found now are added to the stored number: 3 stored and 2 found give 5, which
      // is then stored. Without a store the old part counts as 0.
      const long c = assetsChangeCntPersist() + compareLoadedAssetsWithLastImage();
      if (persist_data_ != nullptr) {
        persist_data_->SetInteger(c, kAssetsChangeCntPersist);
        persist_data_->Synchronize();
      }
      PlatformLog(QStringLiteral("assetChangeCnt: %1").arg(c));
      // The number goes into the notification only when it is above zero, so an observer has to
      // allow for the missing key.
      if (c > 0) {
        writeAlGroupsIntoFile();
        PlatformLog(QStringLiteral("%1 :: %2 : %3 changes being sent")
                        .arg(kClass, "setAssetEnumeratingGroupsNum:")
                        .arg(c));
        info.insert(kNotificationUserInfoAssetsChangedNum, static_cast<qlonglong>(c));
      }
      post = true;
    }
    // Held at zero or above, so a surplus count-down cannot make the next pass start from a
    // negative number.
    asset_enumerating_groups_num_ = std::max(0L, value);
  }
  // Posted after the lock above is released, so an observer that waits for another thread using
  // this manager does not block it.
  if (post) platform::NotificationCenter::Default().Post(kNotificationAssetLibraryChanged, info);
}

long QuBackupManager::compareLoadedAssetsWithLastImage() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Noted before the image is created below. Without an earlier image there is nothing that could
  // have disappeared, so the second pass is skipped and the assets count as additions.
  const bool had_image = al_groups_image_.has_value();
  if (!had_image) {
    al_groups_image_.emplace();
    al_metadata_image_.emplace();
  }
  if (!al_metadata_image_.has_value()) al_metadata_image_.emplace();
  // Additions and removals both count. If a day's image holds a and b and the library now holds b
  // and c, adding c and dropping a gives 2.
  long count = 0;
  for (auto it = al_groups_.cbegin(); it != al_groups_.cend(); ++it) {
    // operator[] creates the day when it is missing, and the references let the loop extend the
    // image in place.
    QStringList& urls = (*al_groups_image_)[it.key()];
    QList<QVariantMap>& metadata = (*al_metadata_image_)[it.key()];
    const QList<QVariantMap> current_metadata = al_metadata_.value(it.key());
    for (int i = 0; i < it->size(); ++i) {
      const QString url = it->at(i)->url();
      // A URL already in the image is no change. This also covers a URL that occurs twice on one
      // day, which is counted once.
      if (urls.contains(url)) continue;
      urls.append(url);
      // An empty map fills in for missing metadata, so that the URL and its metadata keep the same
      // index.
      metadata.append(i < current_metadata.size() ? current_metadata[i] : QVariantMap());
      ++count;
    }
  }
  if (had_image) {
    // A copy of the keys, because the loop removes days from the map it goes through.
    const QStringList days = al_groups_image_->keys();
    for (const QString& day : days) {
      QStringList& urls = (*al_groups_image_)[day];
      QList<QVariantMap>& metadata = (*al_metadata_image_)[day];
      if (!al_groups_.contains(day)) {
        // A day that is gone counts once for each remembered asset, so four URLs add 4. The size
        // has to be read before remove(), which destroys the list that urls refers to.
        count += urls.size();
        al_groups_image_->remove(day);
        al_metadata_image_->remove(day);
        continue;
      }
      QStringList now;
      for (const AssetRef& asset : al_groups_.value(day)) now.append(asset->url());
      // Runs backwards, so that removeAt(i) shifts only entries already checked. The metadata is
      // removed at the same index to stay in step.
      for (int i = urls.size() - 1; i >= 0; --i) {
        if (now.contains(urls[i])) continue;
        urls.removeAt(i);
        if (i < metadata.size()) metadata.removeAt(i);
        ++count;
      }
      // A day left without URLs is taken out of both maps, so that no empty entry remains.
      if (urls.isEmpty()) {
        al_groups_image_->remove(day);
        al_metadata_image_->remove(day);
      }
    }
  }
  PlatformLog(QStringLiteral("%1 :: %2 : %3 changes")
                  .arg(kClass, "compareLoadedAssetsWithLastImage")
                  .arg(count));
  return count;
}

bool QuBackupManager::loadAssetsFromFile() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Both images exist from here on, even if reading fails below, so the comparison then meets an
  // empty image and not a missing one.
  al_groups_image_.emplace();
  al_metadata_image_.emplace();
  const std::optional<QJsonObject> groups =
      al_group_filename_.isEmpty() ? std::nullopt : ReadJsonObject(al_group_filename_);
  const std::optional<QJsonObject> metadata =
      al_metadata_filename_.isEmpty() ? std::nullopt : ReadJsonObject(al_metadata_filename_);
  // Both files are required, because the two images are matched by day and index; one file alone
  // is not used.
  if (!groups || !metadata) {
    PlatformLog(QStringLiteral("not all file %1 and %2 were saved")
                    .arg(QFileInfo(al_group_filename_).fileName(),
                         QFileInfo(al_metadata_filename_).fileName()));
    return false;
  }
  for (auto it = groups->begin(); it != groups->end(); ++it) {
    QStringList urls;
    // A value that is not an array gives an empty list, and an element that is not a string gives
    // an empty string; neither stops the loading.
    for (const QJsonValue& v : it->toArray()) urls.append(v.toString());
    (*al_groups_image_)[it.key()] = urls;
  }
  for (auto it = metadata->begin(); it != metadata->end(); ++it) {
    QList<QVariantMap> list;
    for (const QJsonValue& v : it->toArray()) list.append(v.toObject().toVariantMap());
    (*al_metadata_image_)[it.key()] = list;
  }
  return true;
}

void QuBackupManager::writeAlGroupsIntoFile() {
  // The image is kept in memory only.
  PlatformLog(QStringLiteral("%1 :: %2").arg(kClass, "writeAlGroupsIntoFile"));
}

bool QuBackupManager::restoreUserSelectedItems(const QMap<QString, QList<bool>>& selection) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    selection_info_by_ui_ = selection;
  }
  platform::NotificationCenter::Default().AddObserver(
      this, kNotificationAssetLibraryChanged,
      [this](const platform::Notification& n) { handleRetoreAfterReload(n); });
  reloadAssets();
  return true;
}

void QuBackupManager::handleRetoreAfterReload(const platform::Notification& notification) {
  // The observer removes itself, so one registration reacts to one notification.
  platform::NotificationCenter::Default().RemoveObserver(this, kNotificationAssetLibraryChanged);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const QVariantMap selection =
      notification.user_info.value(kNotificationUserSelectionInfo).toMap();
  for (auto it = selection.cbegin(); it != selection.cend(); ++it) {
    const QList<AssetRef> assets = al_groups_.value(it.key());
    const QVariantList flags = it->toList();
    // Flags are matched to assets by position within the day. The shorter list sets the limit,
    // since the day may hold a different number of assets after the reload.
    for (int i = 0; i < flags.size() && i < assets.size(); ++i) {
      if (flags[i].toBool()) {
        PlatformLog(QStringLiteral("%1 has been selected").arg(assets[i]->fileName()));
      }
    }
  }
  selection_info_by_ui_.reset();
}

// A group is accepted when its name parses as a day in the main date format: "05 月 17 日, 2015 年"
// passes, "Camera Roll" does not.
bool QuBackupManager::shouldAddGroup(const IAssetsGroup& group) const {
  const bool valid =
      QuAppearanceUtils::getInstance()->dateFormater().dateFromString(group.name()).isValid();
  PlatformLog(valid ? QStringLiteral("group: \"%1\" is valid").arg(group.name())
                    : QStringLiteral("group: \"%1\" is not valid").arg(group.name()));
  return valid;
}

void QuBackupManager::handleAlAssetLibraryChange(const QVariantMap& info) {
  PlatformLog(QStringLiteral("handleAlAssetLibraryChange:"));
  reloadAssets();
  // The reload has been asked for by now, whatever the info holds; the rest only logs details.
  if (info.isEmpty() || sources_.assets_library == nullptr) return;
  // A missing key gives an empty list, so the loop does not run, and a URL the library cannot
  // resolve is passed over.
  for (const QVariant& url :
       info.value(QStringLiteral("ALAssetLibraryUpdatedAssetGroupsKey")).toList()) {
    if (AssetsGroupRef group = sources_.assets_library->groupForUrl(url.toString())) {
      PlatformLog(QStringLiteral("updated group item: %1").arg(group->name()));
    }
  }
  for (const QVariant& url :
       info.value(QStringLiteral("ALAssetLibraryUpdatedAssetsKey")).toList()) {
    if (AssetRef asset = sources_.assets_library->assetForUrl(url.toString())) {
      PlatformLog(QStringLiteral("updated asset item: %1 date: %2")
                      .arg(asset->url(), asset->date().toString(Qt::ISODate)));
    }
  }
  const QString inserted = QStringLiteral("ALAssetLibraryInsertedAssetGroupsKey");
  const QString deleted = QStringLiteral("ALAssetLibraryDeletedAssetGroupsKey");
  if (info.contains(inserted)) {
    PlatformLog(QStringLiteral("sth inserted, info: %1").arg(info.value(inserted).toString()));
  }
  if (info.contains(deleted)) {
    PlatformLog(QStringLiteral("sth deleted, info: %1").arg(info.value(deleted).toString()));
  }
}

void QuBackupManager::reloadMediaLibrary(const QVariantMap& info) {
  PlatformLog(QStringLiteral("%1 called, info: %2")
                  .arg(QStringLiteral("reloadMediaLibrary:"),
                       QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(info))
                                             .toJson(QJsonDocument::Compact))));
}

void QuBackupManager::registerForIpodLibraryChangeNotification() {
  if (sources_.media_library != nullptr) {
    sources_.media_library->beginGeneratingLibraryChangeNotifications();
  }
}

void QuBackupManager::unRegisterForIpodLibraryChangeNotification() {
  if (sources_.media_library != nullptr) {
    sources_.media_library->endGeneratingLibraryChangeNotifications();
  }
}

QString QuBackupManager::ExportTargetFor(const MediaItem& item) {
  const QString name = OneComponent(item.title);
  if (name.isNull()) return QString();
  // Any of the low eight bits selects .m4a: 0x01 gives .m4a, while 0x100 has none of them set and
  // gives .mp4.
  const QString ext =
      (item.media_type & 0xff) != 0 ? QStringLiteral(".m4a") : QStringLiteral(".mp4");
  return QuKernel::getAppDocumentPath() + QStringLiteral("/mySyncdirs/syncdir-1/") + name + ext;
}

void QuBackupManager::exportUsingExportSessionWithOrder(const MediaItem& item, long order) {
  if (sources_.media_library == nullptr) return;
  const long total = static_cast<long>(sources_.media_library->items().size());
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++export_session_cnt_;
  }
  const QString target = ExportTargetFor(item);
  // An existing file is taken as already exported. Two items with the same title and extension
  // share a target, so the second is skipped once the first file exists.
  if (target.isNull() || QFileInfo::exists(target)) {
    if (target.isNull()) PlatformLog(QStringLiteral("no file name for song: %1").arg(item.title));
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    --export_session_cnt_;
    return;
  }
  std::unique_ptr<IExportSession> session = sources_.media_library->makeExportSession(item, target);
  if (session == nullptr) return;
  // The pointer stays good after the move, because sessions_ takes over the same object. The
  // session is stored before it starts, since the export may still run after this method has
  // returned.
  IExportSession* raw = session.get();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sessions_.push_back(std::move(session));
  }
  raw->exportAsynchronously([this, target, order, total](ExportState state) {
    PlatformLog(QStringLiteral("%1 with %2/%3: %4")
                    .arg(StateText(state))
                    .arg(order)
                    .arg(total)
                    .arg(QFileInfo(target).fileName()));
    bool reload = false;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      --export_session_cnt_;
      if (state != ExportState::kCompleted) any_error_loading_ipod_media_ = true;
      if (state != ExportState::kCompleted) {
        // A partial file left behind would pass the exists() check above as already exported and
        // keep the item from being tried again.
        if (QFileInfo::exists(target) && !QFile::remove(target)) {
          PlatformLog(QStringLiteral("cannot remove failed file: %1").arg(target));
        }
        if (export_session_cnt_ == 0 && any_error_loading_ipod_media_) {
          any_error_loading_ipod_media_ = false;
          reload = true;
        }
      }
    }
    // Decided under the lock but carried out after it, so this callback does not hold the mutex
    // during loadMediaLibrary().
    if (reload) loadMediaLibrary();
  });
}

void QuBackupManager::checkAddressBookAccess() {
  if (sources_.address_book == nullptr) return;
  // 0 asks for access, 3 loads the contacts at once, and 1 and 2 show the warning; other values
  // are ignored.
  switch (sources_.address_book->authorizationStatus()) {
    case 0:
      requestAddressBookAccess();
      break;
    case 3:
      accessGrantedForAddressBook();
      break;
    case 1:
    case 2: {
      auto* alert =
          new platform::AlertView(QStringLiteral("Privacy Warning"),
                                  QStringLiteral("Permission was not granted for Contacts."),
                                  nullptr, QStringLiteral("OK"), {});
      alert->show();
      break;
    }
    default:
      break;
  }
}

void QuBackupManager::requestAddressBookAccess() {
  if (sources_.address_book == nullptr) return;
  // The answer may arrive after the manager is gone; QPointer then reads as null. The test sits
  // inside the main-thread block because the manager could also go away while that block waits.
  QPointer<QuBackupManager> self(this);
  sources_.address_book->requestAccess([self](bool granted) {
    if (!granted) return;
    platform::DispatchMainAsync([self] {
      if (self != nullptr) self->accessGrantedForAddressBook();
    });
  });
}

void QuBackupManager::accessGrantedForAddressBook() {
  if (sources_.address_book == nullptr) return;
  // The list is fetched and sorted without the lock and then moved in whole, so persons() returns
  // either the old list or the complete new one.
  std::vector<Person> people = sources_.address_book->people();
  std::sort(people.begin(), people.end(),
            [](const Person& a, const Person& b) { return a.name.localeAwareCompare(b.name) < 0; });
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    persons_ = std::move(people);
  }
  platform::NotificationCenter::Default().Post(kNotificationAddressBookChanged);
}

void QuBackupManager::addressBookChanged() {
  PlatformLog(QStringLiteral("addressBookChanged:"));
  accessGrantedForAddressBook();
}

void QuBackupManager::testProgressReport() {
  // Copied before the work starts, so a later change of the member does not affect this run. It is
  // a plain pointer: destination and manager have to live for the whole run, at least 100 times 30
  // ms, or 3 seconds.
  QuProgressReporterDelegate* destination = progress_report_destination_;
  platform::DispatchGlobalAsync([this, destination] {
    for (int i = 1; i <= 100; ++i) {
      if (destination != nullptr) destination->progressReporterUpdateProgress(this, i);
      QThread::msleep(30);
    }
  });
}

QMap<QString, QList<AssetRef>> QuBackupManager::alGroups() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The copy is cheap because QMap shares its data until one side changes; later reloads do not
  // alter the caller's map.
  return al_groups_;
}

QMap<QString, QList<QVariantMap>> QuBackupManager::alMetadata() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return al_metadata_;
}

std::optional<QMap<QString, QStringList>> QuBackupManager::alGroupsImage() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // nullopt means that no image has been loaded or compared yet; an empty map can also mean that
  // the files could not be read.
  return al_groups_image_;
}

long QuBackupManager::assetsChangeCntPersist() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Without a store the number is 0, so setAssetEnumeratingGroupsNum() can add to it without a
  // check.
  return persist_data_ != nullptr
             ? static_cast<long>(persist_data_->IntegerForKey(kAssetsChangeCntPersist))
             : 0;
}

long QuBackupManager::assetsCntLocal() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A running total that reloadAssets() sets back to 0, so a value read during an enumeration
  // covers only the assets seen so far.
  return assets_cnt_local_;
}

long QuBackupManager::assetEnumeratingGroupsNum() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return asset_enumerating_groups_num_;
}

std::vector<Person> QuBackupManager::persons() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Returned as a copy, so the caller can go through it while a new list is moved in.
  return persons_;
}

long QuBackupManager::exportSessionCnt() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return export_session_cnt_;
}

bool QuBackupManager::anyErrorLoadingIpodMedia() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return any_error_loading_ipod_media_;
}

}  // namespace qv::shell
