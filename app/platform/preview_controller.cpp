/*
 * Turns the data source's answer for the current index into one page widget above a paging bar.
 * reloadData refreshes the item count, then showCurrent fetches the path, has kindForPath choose a
 * kind and makePage build the widget, and replaces the page before. Images and PDF pages follow
 * later resizes through their own widgets, without going back to the controller. The layout and
 * the bar exist only once loadView has run, so showCurrent calls view() before it touches them.
 */
#include "app/platform/preview_controller.h"

#include <poppler-qt6.h>

#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMovie>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QStringDecoder>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/platform/images.h"
#include "app/platform/thumbnails.h"

namespace qv::platform {

namespace {

// The format is fixed to plain text because file names are passed in: one that looks like markup
// must be shown as typed.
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

// Goes by the last suffix alone, ignoring case, and does not open the file: "A.PNG" gets the image
// icon, while "a.tar.gz" is looked up as "gz" and gets the generic one.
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
  // A zero byte marks the file as binary even where the bytes around it are valid UTF-8, which
  // zero itself is.
  if (head.contains('\0')) return false;
  QStringDecoder decoder(QStringDecoder::Utf8);
  (void)decoder.decode(head);
  // A multi-byte character cut at the end of the sample is not an error.
  return !decoder.hasError() || head.size() == 4096;
}

// The largest area a page can get: the screen the window is on, in device pixels. Decoding to it
// once keeps every later resize a plain scale of an image already in memory.
QSize LargestPageSize(const QWidget* widget) {
  const QScreen* screen = widget != nullptr && widget->screen() != nullptr
                              ? widget->screen()
                              : QGuiApplication::primaryScreen();
  // With no screen to measure, a fixed size still bounds the decoding.
  if (screen == nullptr) return QSize(2048, 2048);
  // QScreen::size is in device-independent pixels, so 1920x1080 at a ratio of 2 gives 3840x2160.
  const QSize size = screen->size() * screen->devicePixelRatio();
  return size.expandedTo(QSize(320, 320));
}

// An image shown whole in whatever size the page gets, aspect kept and never enlarged; it
// follows the page as the window is resized.
class FittedImage : public QLabel {
 public:
  FittedImage(QImage image, QWidget* parent) : QLabel(parent), image_(std::move(image)) {
    setAlignment(Qt::AlignCenter);
    // The page decides the size; the image's own size must not push the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    setMinimumSize(1, 1);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // The constructor sets no pixmap; the first one comes from the first resize event.
    fit();
  }

 private:
  void fit() {
    const QSize room = contentsRect().size();
    if (room.isEmpty() || image_.isNull()) return;
    // An image that fits keeps its size, a larger one is reduced until it fits both ways: in a
    // room of 800x800, 100x50 stays as it is and 4000x3000 becomes 800x600.
    const QSize target = image_.width() <= room.width() && image_.height() <= room.height()
                             ? image_.size()
                             : image_.size().scaled(room, Qt::KeepAspectRatio);
    // A resize that leaves the target unchanged, as for a small image in a growing window, needs
    // no new scaling.
    if (!pixmap().isNull() && pixmap().size() == target) return;
    // A very flat image can round to nothing: 10000x5 in a room 800 wide gives 800x0, which is
    // raised to 800x1. The target already carries the aspect ratio, so the scaling itself ignores
    // it.
    setPixmap(QPixmap::fromImage(image_.scaled(target.expandedTo(QSize(1, 1)),
                                               Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  }

  // Kept at its decoded size, so each fit scales from the full image and repeated resizes do not
  // add up their losses.
  QImage image_;
};

// The pages of a PDF, rendered at the width the page gets, again when that width changes.
class PdfPages : public QScrollArea {
 public:
  PdfPages(const QString& path, QWidget* parent) : QScrollArea(parent) {
    auto* pages = new QWidget;
    auto* layout = new QVBoxLayout(pages);
    doc_ = Poppler::Document::load(path);
    // A file that poppler cannot load, or one locked by a password, adds no page labels, so the
    // file name is shown instead.
    if (doc_ && !doc_->isLocked()) {
      doc_->setRenderHint(Poppler::Document::Antialiasing);
      doc_->setRenderHint(Poppler::Document::TextAntialiasing);
      for (int i = 0; i < doc_->numPages() && i < PreviewController::kPdfPageCap; ++i) {
        if (!doc_->page(i)) continue;
        auto* label = new QLabel(pages);
        label->setObjectName(QStringLiteral("previewPdfPage%1").arg(i));
        // A label shorter than its page for a moment must not cut the page's top.
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        layout->addWidget(label);
        // The document's own page index is stored with the label, because a skipped page makes
        // positions in labels_ differ from page numbers.
        labels_.append({i, label});
      }
    }
    if (labels_.isEmpty()) layout->addWidget(PlainLabel(QFileInfo(path).fileName(), pages));
    setWidget(pages);
    setWidgetResizable(true);
    // A first rendering before the real width is known, with pages 300 pixels wide; the first
    // resize event replaces it if the width differs.
    render(320);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QScrollArea::resizeEvent(event);
    render(viewport()->width());
  }

 private:
  void render(int viewport_width) {
    const int width = std::max(viewport_width - 20, 100);
    // Rendering runs here on the calling thread for each page, so a resize that changes only the
    // height must not repeat it.
    if (width == rendered_width_) return;
    rendered_width_ = width;
    for (const auto& [index, label] : labels_) {
      std::unique_ptr<Poppler::Page> page = doc_->page(index);
      if (!page) continue;
      const QSizeF points = page->pageSizeF();
      // PDF sizes are in points, 72 to the inch. A page 600 points wide shown at 480 pixels needs
      // 72 * 480 / 600 = 57.6 dpi. A page that reports no width is rendered at 72.
      const double dpi = points.width() > 0 ? 72.0 * width / points.width() : 72.0;
      label->setPixmap(QPixmap::fromImage(page->renderToImage(dpi, dpi)));
    }
    // The pages' new heights do not reach the scroll area by themselves: the pages would keep
    // the heights of the width before (the first display's 320) and each page would be cut at
    // its top and bottom until the window is resized again. So the labels' sizes are settled
    // now and the scroll area sizes the pages to them.
    if (QWidget* pages = widget(); pages != nullptr && pages->layout() != nullptr) {
      pages->layout()->activate();
    }
    QEvent request(QEvent::LayoutRequest);
    QScrollArea::event(&request);
  }

  // Stays open for the life of the widget, since render fetches the pages again for each new
  // width.
  std::unique_ptr<Poppler::Document> doc_;
  QList<QPair<int, QLabel*>> labels_;
  int rendered_width_ = 0;
};

}  // namespace

PreviewController::PreviewController(QObject* parent) : ViewController(parent) {
  setHidesBottomBarWhenPushed(true);
}

// The flag records whether the source was a QObject when it was set. Without it, a QPointer
// cleared by the source's destruction would look the same as a source that never was a QObject. A
// source of the latter sort must outlive its use here or be replaced first. Setting a source does
// not reload anything.
void PreviewController::setDataSource(IPreviewControllerDataSource* source) {
  source_ = source;
  source_object_ = dynamic_cast<QObject*>(source);
  source_is_object_ = source_object_ != nullptr;
}

IPreviewControllerDataSource* PreviewController::dataSource() const {
  return source_is_object_ && !source_object_ ? nullptr : source_;
}

// The checks run from the most specific to the least: a readable image, then the PDF signature,
// then text, with the facts page for what is left. Directories leave before any reading is tried.
// The text test must come after the PDF one, since the start of a PDF can pass as text.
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
  // An empty file counts as text and gets an empty text page.
  if (info.size() == 0 || LooksLikeText(path)) return Kind::kText;
  return Kind::kFacts;
}

void PreviewController::loadView() {
  auto* view = new QWidget;
  layout_ = new QVBoxLayout(view);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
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
  // The page, inserted above the bar, takes all the height the bar leaves.
  layout_->addWidget(bar);
  // Neither button checks the range itself; setCurrentPreviewItemIndex ignores a step past either
  // end.
  connect(previous_, &QToolButton::clicked, this,
          [this] { setCurrentPreviewItemIndex(index_ - 1); });
  connect(next_, &QToolButton::clicked, this, [this] { setCurrentPreviewItemIndex(index_ + 1); });
  setView(view);
}

// Asks again at each appearance, since the number of items or the files may have changed while the
// view was away.
void PreviewController::viewWillAppear(bool) { reloadData(); }

void PreviewController::reloadData() {
  IPreviewControllerDataSource* source = dataSource();
  // No source, or a negative answer, counts as no items.
  count_ = source ? std::max(source->numberOfPreviewItemsInPreviewController(this), 0) : 0;
  showCurrent();
}

void PreviewController::setCurrentPreviewItemIndex(int index) {
  // While no count is known, any index is taken, which lets a caller choose the starting item
  // before the view loads. With 5 items, -1 and 5 are ignored and the current item stays.
  if (count_ > 0 && (index < 0 || index >= count_)) return;
  index_ = std::max(index, 0);
  if (isViewLoaded()) showCurrent();
}

void PreviewController::showCurrent() {
  view();
  // Deletion waits for the event loop, and page_ is cleared now so that it refers only to the new
  // page.
  if (page_) page_->deleteLater();
  page_ = nullptr;
  IPreviewControllerDataSource* source = dataSource();
  path_.clear();
  if (source != nullptr && index_ >= 0 && index_ < count_) {
    path_ = source->previewControllerPreviewItemAtIndex(this, index_);
  }
  // No items, or a source that has gone since it was counted, gives the blank page. An empty path
  // from a live source goes to kindForPath instead and becomes the missing page.
  kind_ = count_ == 0 || (path_.isEmpty() && source == nullptr) ? Kind::kNone : kindForPath(path_);
  if (kind_ != Kind::kNone) {
    page_ = makePage(path_, kind_);
  } else {
    // Even a blank page takes the stretch, which keeps the bar at the bottom.
    page_ = new QWidget;
  }
  layout_->insertWidget(0, page_, 1);
  previous_->setEnabled(index_ > 0);
  next_->setEnabled(index_ + 1 < count_);
  // The index counts from 0 and the text from 1: index 0 of 3 reads "1 / 3", with previous
  // disabled.
  position_->setText(count_ > 0 ? QStringLiteral("%1 / %2").arg(index_ + 1).arg(count_)
                                : QString());
  setTitle(path_.isEmpty() ? QString() : QFileInfo(path_).fileName());
}

QWidget* PreviewController::makePage(const QString& path, Kind kind) {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("previewPage"));
  auto* layout = new QVBoxLayout(page);
  switch (kind) {
    case Kind::kImage: {
      Thumbnails::Result result;
      const QImage image = Thumbnails::fittedImage(path, LargestPageSize(view()), &result);
      // An image that fails to decode, though its header was readable, is replaced by the icon for
      // its suffix.
      auto* label = new FittedImage(
          image.isNull() ? Images::PixmapNamed(IconFor(path)).toImage() : image, page);
      label->setObjectName(QStringLiteral("previewImage"));
      layout->addWidget(label, 1);
      break;
    }
    case Kind::kAnimatedImage: {
      auto* label = new QLabel(page);
      label->setObjectName(QStringLiteral("previewImage"));
      label->setAlignment(Qt::AlignCenter);
      // The label owns the movie, so playing ends when the page is deleted.
      auto* movie = new QMovie(path, QByteArray(), label);
      label->setMovie(movie);
      movie->start();
      layout->addWidget(label, 1);
      break;
    }
    case Kind::kText: {
      QFile file(path);
      QByteArray bytes;
      // Reads at most the cap, so a huge file is not loaded whole; one that cannot be opened
      // leaves the text empty.
      if (file.open(QIODevice::ReadOnly)) bytes = file.read(kTextCap);
      const bool cut = QFileInfo(path).size() > kTextCap;
      auto* text = new QPlainTextEdit(page);
      text->setObjectName(QStringLiteral("previewText"));
      text->setReadOnly(true);
      // Bytes that are not valid UTF-8, including a character split by the cap, show as
      // replacement characters.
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
      layout->addWidget(new PdfPages(path, page), 1);
      break;
    }
    case Kind::kFacts: {
      const QFileInfo info(path);
      auto* icon = new QLabel(page);
      icon->setAlignment(Qt::AlignCenter);
      icon->setPixmap(Images::PixmapNamed(IconFor(path)));
      // Equal stretches above and below keep the icon and the facts together in the middle.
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
