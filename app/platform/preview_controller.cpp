#include "app/platform/preview_controller.h"

#include <poppler-qt6.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMovie>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStringDecoder>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/platform/images.h"
#include "app/platform/thumbnails.h"

namespace qv::platform {

namespace {

QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setText(text);
  return label;
}

QString SizeText(qint64 bytes) {
  if (bytes >= (1 << 20)) return QString::asprintf("%.2f MB", bytes / 1048576.0);
  if (bytes >= 1024) return QString::asprintf("%.2f KB", bytes / 1024.0);
  return QStringLiteral("%1 B").arg(bytes);
}

QString IconFor(const QString& path) {
  const QString ext = QFileInfo(path).suffix().toLower();
  if (QStringList{"jpg", "gif", "tiff", "png", "bmp"}.contains(ext)) return "icon-file-image";
  if (QStringList{"txt", "c", "cpp", "h", "hpp", "java", "m", "sh"}.contains(ext)) {
    return "icon-file-text";
  }
  if (QStringList{"doc", "docx", "wps", "rtf"}.contains(ext)) return "icon-file-word";
  if (QStringList{"pdf", "ppt", "pptx"}.contains(ext)) return "icon-file-pdf";
  if (QStringList{"xls", "xlsx"}.contains(ext)) return "icon-file-excel";
  if (QStringList{"mp4", "mov", "mkv", "avi", "rm", "rmvb", "wmv"}.contains(ext)) {
    return "icon-file-video";
  }
  if (QStringList{"mp3", "aac", "wma"}.contains(ext)) return "icon-file-music";
  return "icon-file-generic";
}

bool LooksLikeText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray head = file.read(4096);
  if (head.contains('\0')) return false;
  QStringDecoder decoder(QStringDecoder::Utf8);
  (void)decoder.decode(head);
  // A multi-byte character cut at the end of the sample is not an error.
  return !decoder.hasError() || head.size() == 4096;
}

}  // namespace

PreviewController::PreviewController(QObject* parent) : ViewController(parent) {
  setHidesBottomBarWhenPushed(true);
}

void PreviewController::setDataSource(IPreviewControllerDataSource* source) {
  source_ = source;
  source_object_ = dynamic_cast<QObject*>(source);
  source_is_object_ = source_object_ != nullptr;
}

IPreviewControllerDataSource* PreviewController::dataSource() const {
  return source_is_object_ && !source_object_ ? nullptr : source_;
}

PreviewController::Kind PreviewController::kindForPath(const QString& path) {
  const QFileInfo info(path);
  if (path.isEmpty() || !info.exists()) return Kind::kMissing;
  if (!info.isFile()) return Kind::kFacts;
  QImageReader reader(path);
  const QByteArray format = reader.format();
  if (!format.isEmpty() && reader.canRead()) {
    return format == "gif" && reader.supportsAnimation() ? Kind::kAnimatedImage : Kind::kImage;
  }
  QFile file(path);
  if (file.open(QIODevice::ReadOnly) && file.peek(5) == "%PDF-") return Kind::kPdf;
  if (info.size() == 0 || LooksLikeText(path)) return Kind::kText;
  return Kind::kFacts;
}

void PreviewController::loadView() {
  auto* view = new QWidget;
  layout_ = new QVBoxLayout(view);
  layout_->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QWidget(view);
  auto* bar_layout = new QHBoxLayout(bar);
  previous_ = new QToolButton(bar);
  previous_->setObjectName(QStringLiteral("previewPrevious"));
  previous_->setText(QStringLiteral("‹"));
  next_ = new QToolButton(bar);
  next_->setObjectName(QStringLiteral("previewNext"));
  next_->setText(QStringLiteral("›"));
  position_ = new QLabel(bar);
  position_->setTextFormat(Qt::PlainText);
  position_->setAlignment(Qt::AlignCenter);
  bar_layout->addWidget(previous_);
  bar_layout->addWidget(position_, 1);
  bar_layout->addWidget(next_);
  layout_->addStretch(1);
  layout_->addWidget(bar);
  connect(previous_, &QToolButton::clicked, this,
          [this] { setCurrentPreviewItemIndex(index_ - 1); });
  connect(next_, &QToolButton::clicked, this, [this] { setCurrentPreviewItemIndex(index_ + 1); });
  setView(view);
}

void PreviewController::viewWillAppear(bool) { reloadData(); }

void PreviewController::reloadData() {
  IPreviewControllerDataSource* source = dataSource();
  count_ = source ? std::max(source->numberOfPreviewItemsInPreviewController(this), 0) : 0;
  showCurrent();
}

void PreviewController::setCurrentPreviewItemIndex(int index) {
  if (count_ > 0 && (index < 0 || index >= count_)) return;
  index_ = std::max(index, 0);
  if (isViewLoaded()) showCurrent();
}

void PreviewController::showCurrent() {
  view();
  if (page_) page_->deleteLater();
  page_ = nullptr;
  IPreviewControllerDataSource* source = dataSource();
  path_.clear();
  if (source != nullptr && index_ >= 0 && index_ < count_) {
    path_ = source->previewControllerPreviewItemAtIndex(this, index_);
  }
  kind_ = count_ == 0 || (path_.isEmpty() && source == nullptr) ? Kind::kNone : kindForPath(path_);
  if (kind_ != Kind::kNone) {
    page_ = makePage(path_, kind_);
    layout_->insertWidget(0, page_, 1);
  }
  previous_->setEnabled(index_ > 0);
  next_->setEnabled(index_ + 1 < count_);
  position_->setText(count_ > 0 ? QStringLiteral("%1 / %2").arg(index_ + 1).arg(count_)
                                : QString());
  setTitle(path_.isEmpty() ? QString() : QFileInfo(path_).fileName());
}

QWidget* PreviewController::makePage(const QString& path, Kind kind) {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("previewPage"));
  auto* layout = new QVBoxLayout(page);
  const int width = std::max(view()->width(), 320) - 20;
  switch (kind) {
    case Kind::kImage: {
      auto* label = new QLabel(page);
      label->setObjectName(QStringLiteral("previewImage"));
      label->setAlignment(Qt::AlignCenter);
      Thumbnails::Result result;
      const QImage image = Thumbnails::scaledImage(path, width, &result);
      if (image.isNull()) {
        label->setPixmap(Images::PixmapNamed(IconFor(path)));
      } else {
        label->setPixmap(QPixmap::fromImage(image));
      }
      layout->addWidget(label, 1);
      break;
    }
    case Kind::kAnimatedImage: {
      auto* label = new QLabel(page);
      label->setObjectName(QStringLiteral("previewImage"));
      label->setAlignment(Qt::AlignCenter);
      auto* movie = new QMovie(path, QByteArray(), label);
      label->setMovie(movie);
      movie->start();
      layout->addWidget(label, 1);
      break;
    }
    case Kind::kText: {
      QFile file(path);
      QByteArray bytes;
      if (file.open(QIODevice::ReadOnly)) bytes = file.read(kTextCap);
      const bool cut = QFileInfo(path).size() > kTextCap;
      auto* text = new QPlainTextEdit(page);
      text->setObjectName(QStringLiteral("previewText"));
      text->setReadOnly(true);
      text->setPlainText(QString::fromUtf8(bytes));
      layout->addWidget(text, 1);
      if (cut) {
        auto* note =
            PlainLabel(QStringLiteral("(only the first %1 shown)").arg(SizeText(kTextCap)), page);
        note->setObjectName(QStringLiteral("previewTextCut"));
        layout->addWidget(note);
      }
      break;
    }
    case Kind::kPdf: {
      auto* scroll = new QScrollArea(page);
      auto* pages = new QWidget;
      auto* pages_layout = new QVBoxLayout(pages);
      std::unique_ptr<Poppler::Document> doc = Poppler::Document::load(path);
      int shown = 0;
      if (doc && !doc->isLocked()) {
        doc->setRenderHint(Poppler::Document::Antialiasing);
        doc->setRenderHint(Poppler::Document::TextAntialiasing);
        for (int i = 0; i < doc->numPages() && i < kPdfPageCap; ++i) {
          std::unique_ptr<Poppler::Page> p = doc->page(i);
          if (!p) continue;
          const QSizeF points = p->pageSizeF();
          const double dpi = points.width() > 0 ? 72.0 * width / points.width() : 72.0;
          const QImage image = p->renderToImage(dpi, dpi);
          auto* label = new QLabel(pages);
          label->setObjectName(QStringLiteral("previewPdfPage%1").arg(i));
          label->setPixmap(QPixmap::fromImage(image));
          pages_layout->addWidget(label);
          ++shown;
        }
      }
      if (shown == 0) {
        pages_layout->addWidget(PlainLabel(QFileInfo(path).fileName(), pages));
      }
      scroll->setWidget(pages);
      scroll->setWidgetResizable(true);
      layout->addWidget(scroll, 1);
      break;
    }
    case Kind::kFacts: {
      const QFileInfo info(path);
      auto* icon = new QLabel(page);
      icon->setAlignment(Qt::AlignCenter);
      icon->setPixmap(Images::PixmapNamed(IconFor(path)));
      layout->addStretch(1);
      layout->addWidget(icon);
      auto* name = PlainLabel(info.fileName(), page);
      name->setObjectName(QStringLiteral("previewFactsName"));
      layout->addWidget(name);
      layout->addWidget(PlainLabel(SizeText(info.size()), page));
      layout->addWidget(
          PlainLabel(info.lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm")), page));
      layout->addStretch(1);
      break;
    }
    case Kind::kMissing: {
      auto* label = PlainLabel(QFileInfo(path).fileName() + QStringLiteral("\n文件不存在"), page);
      label->setObjectName(QStringLiteral("previewMissing"));
      layout->addWidget(label, 1);
      break;
    }
    case Kind::kNone:
      break;
  }
  return page;
}

}  // namespace qv::platform
