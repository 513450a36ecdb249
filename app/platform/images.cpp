/*
 * Finds images by name, first as PNG files in the added folders and then among pictures painted in
 * code, and keeps what it found in a cache. The pixmap lookup goes through the image lookup, so
 * both share that cache. One mutex covers the folder list and the cache, and adding a folder
 * empties the cache so that files there can replace pictures already served.
 */
#include "app/platform/images.h"

#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <functional>
#include <map>
#include <mutex>

namespace qv::platform {

namespace {

constexpr int kSize = 64;

// Held for a whole lookup, including file loading and painting. It is not recursive, so a painting
// function must not call back into a lookup.
std::mutex g_mutex;
QStringList g_search_paths;      // guarded by g_mutex
QHash<QString, QImage> g_cache;  // guarded by g_mutex

// The fill is needed because a new QImage has uninitialised pixels, which would show wherever the
// drawing leaves gaps.
QImage Canvas(int w = kSize, int h = kSize) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// A page with a folded corner and a coloured band carrying a short tag.
QImage FileIcon(QColor color, const QString& tag) {
  QImage image = Canvas();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath page;
  page.moveTo(12, 4);
  page.lineTo(40, 4);
  page.lineTo(52, 16);
  page.lineTo(52, 60);
  page.lineTo(12, 60);
  page.closeSubpath();
  // Painted from back to front: page, outline, fold, then the band, which begins 6 pixels left of
  // the page edge and covers the outline there.
  p.fillPath(page, QColor(250, 250, 250));
  p.setPen(QPen(QColor(150, 150, 150), 2));
  p.drawPath(page);
  // These two lines meet at (40, 16) and, with the slanted page edge, close the triangle of the
  // folded corner.
  p.drawLine(40, 4, 40, 16);
  p.drawLine(40, 16, 52, 16);
  p.fillRect(QRect(6, 30, 40, 18), color);
  p.setPen(Qt::white);
  QFont font;
  // A size in pixels keeps the tag inside its 18 pixel band whatever the screen resolution.
  font.setPixelSize(11);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRect(6, 30, 40, 18), Qt::AlignCenter, tag);
  return image;
}

QImage Folder(bool synced) {
  QImage image = Canvas();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor color(28, 136, 201);
  p.setBrush(color.lighter(130));
  p.setPen(Qt::NoPen);
  // The lighter tab comes first; the body starts at y = 18 and covers its lower half.
  p.drawRoundedRect(QRect(6, 12, 24, 12), 3, 3);
  p.setBrush(color);
  p.drawRoundedRect(QRect(6, 18, 52, 36), 4, 4);
  if (synced) {
    p.setPen(QPen(Qt::white, 3));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree. The arcs run from 30 to 180 and from 210 to
    // 360 degrees, leaving two gaps of 30 degrees in the circle.
    p.drawArc(QRect(22, 26, 20, 20), 30 * 16, 150 * 16);
    p.drawArc(QRect(22, 26, 20, 20), 210 * 16, 150 * 16);
  }
  return image;
}

QImage Chevron(bool up) {
  QImage image = Canvas(32, 32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(120, 120, 120), 3, Qt::SolidLine, Qt::RoundCap));
  if (up) {
    // Y grows downwards, so the tip at y = 12 lies above the two ends at y = 20.
    p.drawLine(8, 20, 16, 12);
    p.drawLine(16, 12, 24, 20);
  } else {
    p.drawLine(8, 12, 16, 20);
    p.drawLine(16, 20, 24, 12);
  }
  return image;
}

QImage Star(bool filled) {
  QImage image = Canvas();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath star;
  // Ten points, 36 degrees apart, alternate between radius 26 and 11. The start angle of minus 90
  // degrees puts the first one on top, at (32, 7).
  for (int i = 0; i < 10; ++i) {
    const double r = i % 2 == 0 ? 26 : 11;
    const double a = -M_PI / 2 + i * M_PI / 5;
    QPointF pt(32 + r * std::cos(a), 33 + r * std::sin(a));
    i == 0 ? star.moveTo(pt) : star.lineTo(pt);
  }
  star.closeSubpath();
  p.setPen(QPen(QColor(240, 170, 0), 3));
  // A transparent brush leaves only the outline of the star.
  p.setBrush(filled ? QColor(255, 196, 0) : QColor(Qt::transparent));
  p.drawPath(star);
  return image;
}

QImage Screen(QColor color) {
  QImage image = Canvas();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 4));
  p.drawRoundedRect(QRect(8, 12, 48, 32), 3, 3);
  // The stand starts at y = 44, the lower edge of the frame (12 + 32).
  p.drawLine(32, 44, 32, 52);
  p.drawLine(20, 54, 44, 54);
  return image;
}

QImage Glyph(QColor color, const QString& text) {
  QImage image = Canvas(48, 48);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 3));
  p.drawEllipse(QRect(4, 4, 40, 40));
  QFont font;
  font.setPixelSize(20);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRect(4, 4, 40, 40), Qt::AlignCenter, text);
  return image;
}

QImage Band() {
  // Needs no transparent fill, because the opaque gradient covers every pixel.
  QImage image(kSize, 70, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  QLinearGradient g(0, 0, 0, 70);
  g.setColorAt(0, QColor(236, 239, 242));
  g.setColorAt(1, QColor(220, 224, 228));
  p.fillRect(image.rect(), g);
  return image;
}

// Maps names to functions, so a picture is painted only when it is asked for. The table is built
// on the first call and deliberately not freed, which keeps it usable while other static objects
// are destroyed.
const std::map<QString, std::function<QImage()>>& Artwork() {
  static const auto* artwork = new std::map<QString, std::function<QImage()>>{
      {"icon-file-image", [] { return FileIcon(QColor(76, 175, 80), "IMG"); }},
      {"icon-file-text", [] { return FileIcon(QColor(96, 125, 139), "TXT"); }},
      {"icon-file-word", [] { return FileIcon(QColor(33, 102, 192), "DOC"); }},
      {"icon-file-pdf", [] { return FileIcon(QColor(211, 47, 47), "PDF"); }},
      {"icon-file-excel", [] { return FileIcon(QColor(46, 125, 50), "XLS"); }},
      {"icon-file-video", [] { return FileIcon(QColor(123, 31, 162), "VID"); }},
      {"icon-file-music", [] { return FileIcon(QColor(230, 81, 0), "MP3"); }},
      {"icon-file-generic", [] { return FileIcon(QColor(158, 158, 158), "..."); }},
      {"ios-folder", [] { return Folder(false); }},
      {"ios-folder-sync", [] { return Folder(true); }},
      {"ios-unfold-closed", [] { return Chevron(false); }},
      {"ios-unfold-opened", [] { return Chevron(true); }},
      {"icon-button-cell-favor-nonfavor", [] { return Star(false); }},
      {"icon-button-cell-favor-favored", [] { return Star(true); }},
      {"icon-button-favor-nonfavor", [] { return Star(false); }},
      {"icon-button-favor-favored", [] { return Star(true); }},
      {"icon-button-device-normal", [] { return Screen(QColor(90, 90, 90)); }},
      {"icon-button-device-hightlight", [] { return Screen(QColor(28, 136, 201)); }},
      {"ios-background-cell-edit", [] { return Band(); }},
      {"ios-tab-sync-unchosen", [] { return Glyph(QColor(140, 140, 140), "S"); }},
      {"ios-tab-backup", [] { return Glyph(QColor(140, 140, 140), "B"); }},
      {"ios-tab-backup-chosen", [] { return Glyph(QColor(28, 136, 201), "B"); }},
      {"ios-tab-setup-unchosen", [] { return Glyph(QColor(140, 140, 140), "C"); }},
      {"ios-tab-set-chosen", [] { return Glyph(QColor(28, 136, 201), "C"); }},
  };
  return *artwork;
}

}  // namespace

QImage Images::ImageNamed(const QString& name) {
  if (name.isEmpty()) return {};
  std::lock_guard<std::mutex> lock(g_mutex);
  // The cache also spares the file checks, so a file changed on disk is not seen until a folder is
  // added.
  auto cached = g_cache.constFind(name);
  if (cached != g_cache.constEnd()) return *cached;
  QImage image;
  for (const QString& folder : g_search_paths) {
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    // Folders are tried in the order they were added. A file that exists but cannot be read does
    // not end the search: the next folder, and finally the painted artwork, still get their turn.
    if (QFileInfo::exists(path) && image.load(path)) break;
  }
  if (image.isNull()) {
    auto it = Artwork().find(name);
    if (it != Artwork().end()) image = it->second();
  }
  // A miss is not remembered. An unknown name is searched for again each time, so a file that
  // appears later is found.
  if (!image.isNull()) g_cache.insert(name, image);
  return image;
}

QPixmap Images::PixmapNamed(const QString& name) {
  QImage image = ImageNamed(name);
  return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

void Images::AddSearchPath(const QString& folder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A folder added twice keeps its first place in the order, but the cache is emptied even then,
  // so its files are read again.
  if (!g_search_paths.contains(folder)) g_search_paths.append(folder);
  g_cache.clear();
}

QStringList Images::ArtworkNames() {
  QStringList names;
  // The map is ordered by key, so the names come out sorted.
  for (const auto& entry : Artwork()) names.append(entry.first);
  return names;
}

}  // namespace qv::platform
