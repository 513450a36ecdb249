/*
 * Maps a file name to an icon name through a fixed extension table, and derives the image and
 * video answers from that icon name, so the icon and the media kind always agree. Loaded pixmaps
 * go into a process-wide hash that has no lock. Thumbnails take a separate path: a GIF is opened
 * with Qt's reader for its first frame, other files go to the platform decoder, and a failure
 * leaves a null result and a log line.
 */
#include "app/shell/image_with_type.h"

#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <mutex>
#include <vector>

#include "app/platform/images.h"
#include "app/platform/thumbnails.h"
#include "app/shell/platform_log.h"

namespace qv::shell {
namespace {

// Extensions (lower case) and their icon names; "other" names the icon of everything else. A
// short list scanned in order: cheaper per name than hashing it.
struct ExtensionIcon {
  // Held without the dot and matched exactly, so a name's extension must be lowered before the
  // lookup.
  QString extension;
  QString icon;
};

// The vector is allocated once and never freed, so references into it stay valid for the life of
// the process, even while static objects are being destroyed.
const std::vector<ExtensionIcon>& ExtensionTable() {
  static std::once_flag once;
  static std::vector<ExtensionIcon>* table = nullptr;
  std::call_once(once, [] {
    auto* t = new std::vector<ExtensionIcon>;
    // The "other" row must stay last, because IconForExtension falls back to the final entry of
    // the table.
    const struct {
      const char* icon;
      std::initializer_list<const char*> extensions;
    } rows[] = {
        {"icon-file-image", {"jpg", "gif", "tiff", "png", "bmp", "mac"}},
        {"icon-file-text", {"c", "cpp", "h", "hpp", "java", "m", "sh", "txt"}},
        {"icon-file-word", {"wps", "doc", "docx", "rtf"}},
        {"icon-file-pdf", {"pdf", "ppt", "pptx"}},
        {"icon-file-excel", {"xls", "xlsx"}},
        {"icon-file-video", {"rmvb", "mkv", "avi", "rm", "mp4", "mob", "wmv", "mov"}},
        {"icon-file-music", {"mp3", "aac", "wma"}},
        {"icon-file-generic", {"other"}},
    };
    // Flattens the rows into one entry per extension, keeping their written order.
    for (const auto& row : rows) {
      const QString icon = QString::fromLatin1(row.icon);
      for (const char* ext : row.extensions) t->push_back({QString::fromLatin1(ext), icon});
    }
    table = t;
  });
  return *table;
}

const QString& IconForExtension(const QString& lowered) {
  const std::vector<ExtensionIcon>& table = ExtensionTable();
  for (const ExtensionIcon& row : table) {
    if (row.extension == lowered) return row.icon;
  }
  return table.back().icon;  // "other"
}

// Loaded icons by name; GUI thread only.
QHash<QString, QPixmap>& IconCache() {
  static QHash<QString, QPixmap> cache;
  return cache;
}

void LogUnreadable(const QString& path, const QString& why) {
  PlatformLog(
      QStringLiteral("failed to read image(%1) into nsdata, error info(%2)").arg(path, why));
}

}  // namespace

QString ImageWithType::iconNameForFile(const QString& name) {
  if (name.isEmpty()) return QString();
  // The extension is what follows the last "."; a name without one, or ending in one, has none.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // "README" and "notes." both end up here.
  if (dot < 0 || dot == name.size() - 1) return IconForExtension(QStringLiteral("other"));
  // Only the last part counts and case is ignored: "a.tar.JPG" is looked up as "jpg". A name such
  // as ".png" has its dot at 0 and counts as a png.
  return IconForExtension(name.mid(dot + 1).toLower());
}

QPixmap ImageWithType::iconForFilename(const QString& name) {
  const QString icon = iconNameForFile(name);
  if (icon.isEmpty()) return QPixmap();
  QHash<QString, QPixmap>& cache = IconCache();
  auto it = cache.find(icon);
  if (it != cache.end()) return it.value();
  QPixmap loaded = platform::Images::PixmapNamed(icon);
  // A null pixmap is not stored, since a cached failure would hide the icon until the process
  // ends.
  if (!loaded.isNull()) cache.insert(icon, loaded);
  return loaded;
}

QPixmap ImageWithType::iconForFolder(bool synced) {
  return platform::Images::PixmapNamed(synced ? QStringLiteral("ios-folder-sync")
                                              : QStringLiteral("ios-folder"));
}

bool ImageWithType::fileIsImage(const QString& name) { return mediaForFile(name) == Media::kImage; }

bool ImageWithType::fileIsVideo(const QString& name) { return mediaForFile(name) == Media::kVideo; }

// The answer rests on the icon names as spelled in the extension table; renaming one there without
// changing it here would turn its files into kNone. An empty name has a null icon name and matches
// neither.
ImageWithType::Media ImageWithType::mediaForFile(const QString& name) {
  const QString icon = iconNameForFile(name);
  if (icon == QLatin1String("icon-file-image")) return Media::kImage;
  if (icon == QLatin1String("icon-file-video")) return Media::kVideo;
  return Media::kNone;
}

Thumbnail ImageWithType::imageWithImage(const QString& path, QSize size) {
  Thumbnail result;
  // For "cat.gif" the index is 3 and the size 7, so 3 equals 7 - 4. In "a.gif.gif" the first match
  // is at 1, not 5, so it is decoded as a still image. The test for a negative index matters: a
  // three-character path without a match would give -1 on both sides.
  const int gif = path.indexOf(QStringLiteral(".gif"));
  if (gif >= 0 && gif == path.size() - 4 && QFileInfo::exists(path)) {
    QImageReader reader(path);
    // One read decodes just the first frame; the requested size plays no part for a GIF.
    QImage first = reader.read();
    if (first.isNull()) {
      LogUnreadable(path, reader.errorString());
      return result;
    }
    result.image = first;
    result.animated_path = path;
    return result;
  }
  platform::Thumbnails::Result why = platform::Thumbnails::Result::kOk;
  // Only the width is passed on; the height of size is ignored.
  QImage decoded = platform::Thumbnails::scaledImage(path, size.width(), &why);
  if (decoded.isNull()) {
    LogUnreadable(path, why == platform::Thumbnails::Result::kTooLarge
                            ? QStringLiteral("the image is too large for a thumbnail")
                            : QStringLiteral("the file cannot be read as an image"));
    return result;
  }
  result.image = decoded;
  return result;
}

QImage ImageWithType::imageWithImage(const QImage& image, QSize size) {
  if (image.isNull()) return QImage();
  const int fit = size.width();
  const int w = image.width();
  const int h = image.height();
  if (w < fit) return image;
  // Working in double keeps h * fit from overflowing an int. A 4000x3000 image fit to 200 gets
  // height 3000 * 200 / 4000 = 150; the fraction is cut off.
  const int height = static_cast<int>(static_cast<double>(h) * fit / w);
  // A very flat image can reach height 0, as 4000x10 does at width 200 (0.5 is cut to 0), and is
  // then returned unscaled, as it is for a width of zero or less.
  if (fit <= 0 || height <= 0) return image;
  QImage scaled = image.scaled(fit, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (!image.hasAlphaChannel()) scaled = scaled.convertToFormat(QImage::Format_RGB32);
  // If scaling fails, the caller still gets the full-size image instead of a null one.
  return scaled.isNull() ? image : scaled;
}

QImage ImageWithType::imageWithVideo(const QString& path, QSize) {
  return platform::Thumbnails::firstVideoFrame(path);
}

int ImageWithType::iconCacheCount() { return IconCache().size(); }

}  // namespace qv::shell
