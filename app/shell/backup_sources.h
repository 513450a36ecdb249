// What the backup manager reads: the photo library, the music library and the contacts. A phone
// provides them; this desktop has none of them, so the program passes no source, and tests use
// in-memory ones.
#ifndef QV_APP_SHELL_BACKUP_SOURCES_H_
#define QV_APP_SHELL_BACKUP_SOURCES_H_

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <vector>

namespace qv::shell {

enum class AssetType { kUnknown, kPhoto, kVideo };

// One item of the photo library. Thread contract: any thread.
class IAsset {
 public:
  virtual ~IAsset() = default;
  // The default representation's URL text and file name.
  virtual QString url() const = 0;
  virtual QString fileName() const = 0;
  virtual AssetType type() const = 0;
  virtual QDateTime date() const = 0;
  // Reads up to length bytes at offset into buffer; answers how many were read (0 at the end).
  virtual qint64 getBytes(char* buffer, qint64 offset, qint64 length) const = 0;
};
using AssetRef = std::shared_ptr<IAsset>;

// A group (album) of the photo library.
class IAssetsGroup {
 public:
  virtual ~IAssetsGroup() = default;
  virtual QString name() const = 0;
  virtual int numberOfAssets() const = 0;
  // Calls each with every asset, then once with nullptr (the end), on the library's threads.
  virtual void enumerateAssets(const std::function<void(const AssetRef&)>& each) = 0;
};
using AssetsGroupRef = std::shared_ptr<IAssetsGroup>;

class IAssetsLibrary {
 public:
  virtual ~IAssetsLibrary() = default;
  // Calls each with every group of the types, then once with nullptr; failure with the error's
  // description instead when the library cannot be read.
  virtual void enumerateGroupsWithTypes(unsigned types,
                                        const std::function<void(const AssetsGroupRef&)>& each,
                                        const std::function<void(const QString&)>& failure) = 0;
  virtual AssetsGroupRef groupForUrl(const QString& url) = 0;
  virtual AssetRef assetForUrl(const QString& url) = 0;
};

struct MediaItem {
  QString title;
  unsigned media_type = 0;  // the low eight bits are the audio kinds
  QString asset_url;
};

enum class ExportState { kUnknown, kWaiting, kExporting, kCompleted, kFailed, kCancelled };

// One export of a song to an MPEG-4 file. Thread contract: completion runs on any thread.
class IExportSession {
 public:
  virtual ~IExportSession() = default;
  virtual void exportAsynchronously(std::function<void(ExportState)> completion) = 0;
};

class IMediaLibrary {
 public:
  virtual ~IMediaLibrary() = default;
  virtual std::vector<MediaItem> items() = 0;
  virtual void beginGeneratingLibraryChangeNotifications() = 0;
  virtual void endGeneratingLibraryChangeNotifications() = 0;
  // A session of the highest-quality preset writing MPEG-4 to the output path.
  virtual std::unique_ptr<IExportSession> makeExportSession(const MediaItem& item,
                                                            const QString& output) = 0;
};

struct Person {
  QString name;
};

class IAddressBook {
 public:
  virtual ~IAddressBook() = default;
  // 0 not determined, 1 restricted, 2 denied, 3 authorised.
  virtual int authorizationStatus() = 0;
  virtual void requestAccess(std::function<void(bool granted)> done) = 0;
  virtual std::vector<Person> people() = 0;
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_BACKUP_SOURCES_H_
