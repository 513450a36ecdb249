#include "app/screens/browser/browse_cell.h"

#include <QLabel>
#include <QMovie>
#include <QToolButton>
#include <cmath>

#include "app/platform/images.h"
#include "app/platform/plain_text.h"
#include "app/screens/browser/thumbnail_cache.h"
#include "app/shell/image_with_type.h"
#include "app/shell/sync_models.h"
#include "core/foundation/base/errors.h"

namespace qv::screens {
namespace {

constexpr int kIconSize = 42;
constexpr int kMargin = 15;
constexpr int kStarWidth = 48;

const char* const kDownloadingNames[] = {"iconFilenameTopAligh",
                                         "iconDownloadingtipBotAlign",
                                         "filenameDownloadtipLeadingAlign",
                                         "filenameDownloadtipTrailingAlign",
                                         "filenameDownloadtipVerticalSpace",
                                         "filenameLargerscaleThanDownloadtip"};

}  // namespace

BrowseCell::BrowseCell(QWidget* parent)
    : platform::TableViewCell(kStyleDefault, kReuseIdentifier, parent) {
  QWidget* content = contentView();
  icon = new QLabel(content);
  icon->setObjectName(QStringLiteral("browseIcon"));
  icon->setAlignment(Qt::AlignCenter);
  filename = new QLabel(content);
  filename->setObjectName(QStringLiteral("browseFilename"));
  filename->setTextFormat(Qt::PlainText);
  downloadingTip = new QLabel(content);
  downloadingTip->setObjectName(QStringLiteral("browseDownloadingTip"));
  downloadingTip->setTextFormat(Qt::PlainText);
  QFont small = downloadingTip->font();
  small.setPointSizeF(small.pointSizeF() * 0.8);
  downloadingTip->setFont(small);
  downloadingTip->setStyleSheet(QStringLiteral("color: rgb(128,128,128)"));
  favor = new QToolButton(content);
  favor->setObjectName(QStringLiteral("browseFavor"));
  favor->setAutoRaise(true);
  favor->setIconSize(QSize(24, 24));
  favorTitle = new QLabel(content);
  favorTitle->setObjectName(QStringLiteral("browseFavorTitle"));
  favorTitle->setAlignment(Qt::AlignCenter);
  favorTitle->setTextFormat(Qt::PlainText);
  favorTitle->setFont(small);

  // The layout rules the cell's nib holds: the layout with the tip is installed.
  for (const char* name : kDownloadingNames) {
    owned_.push_back(
        std::make_unique<LayoutConstraint>(LayoutConstraint{QString::fromLatin1(name)}));
    constraintsWhenDownloading.append(owned_.back().get());
  }
  held_ = constraintsWhenDownloading;
  owned_.push_back(std::make_unique<LayoutConstraint>(
      LayoutConstraint{QStringLiteral("filenameCenterYEqualsContentCenterY")}));
  normalConstraints.append(owned_.back().get());
}

BrowseCell::~BrowseCell() = default;

QPixmap BrowseCell::favoredIcon(bool favoured) {
  static const QPixmap on =
      platform::Images::PixmapNamed(QStringLiteral("icon-button-favor-favored"));
  static const QPixmap off =
      platform::Images::PixmapNamed(QStringLiteral("icon-button-favor-nonfavor"));
  return favoured ? on : off;
}

QString BrowseCell::favoredTitle(bool favoured) {
  return favoured ? QStringLiteral("已收藏") : QStringLiteral("收藏");
}

QColor BrowseCell::favoredColor(bool favoured) {
  return favoured ? QColor::fromRgbF(0.99609375f, 0.66796875f, 0.296875f, 1.0f)
                  : QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1.0f);
}

void BrowseCell::awakeFromNib() {
  downloadingTip->setVisible(false);
  bool all_held = true;
  for (const LayoutConstraint* c : constraintsWhenDownloading) all_held &= held_.contains(c);
  if (all_held) {
    removeConstraintsForContentView(constraintsWhenDownloading);
    addConstraintsForContentView(normalConstraints);
  }
  setStarImage(favoredIcon(false));
  favorTitle->setText(favoredTitle(false));
  downloading_ = true;  // so that the call below switches and records the layout
  updateDownloadingStatus(false);
}

void BrowseCell::prepareForReuse() {
  platform::TableViewCell::prepareForReuse();
  setStarImage(favoredIcon(false));
  favorTitle->setText(favoredTitle(false));
  favorTitle->setStyleSheet(QString());
  favorTitle->setPalette(QPalette());
}

void BrowseCell::setupWith(const shell::FileMetaIOS& meta, const ThumbnailCache* thumbnails) {
  platform::SetElidedPlainText(filename, meta.name);
  // The name's line height depends on the fonts its characters need.
  layoutContent();
  setFavored(meta.isFavourited);
  if (meta.type == 1) {
    showIcon(shell::ImageWithType::iconForFolder(false));
  } else {
    std::optional<shell::Thumbnail> thumb =
        thumbnails != nullptr ? thumbnails->lookup(meta.path) : std::nullopt;
    if (thumb && !thumb->isNull()) {
      if (thumb->isAnimated()) {
        showIcon(QPixmap());
        movie_ = new QMovie(thumb->animated_path, QByteArray(), icon);
        icon->setMovie(movie_);
        movie_->start();
      } else {
        showIcon(QPixmap::fromImage(thumb->image));
      }
    } else {
      showIcon(shell::ImageWithType::iconForFilename(meta.name));
    }
  }
  // A local copy in a folder this device cannot read or write whole is no copy kept in step.
  updateDownloadingStatus(meta.isFavourited &&
                          (!meta.is_local || folder_state_.code == ERR_PERMISSION_DENY));
}

void BrowseCell::showIcon(const QPixmap& pixmap) {
  if (movie_ != nullptr) {
    icon->setMovie(nullptr);
    movie_->deleteLater();
    movie_ = nullptr;
  }
  icon->setPixmap(pixmap);
}

void BrowseCell::setStarImage(const QPixmap& image) {
  star_image_ = image;
  favor->setIcon(QIcon(image));
}

bool BrowseCell::favored() const {
  return !star_image_.isNull() && star_image_.cacheKey() == favoredIcon(true).cacheKey();
}

void BrowseCell::setFavored(bool favoured) {
  if (favoured == favored()) return;
  setStarImage(favoredIcon(favoured));
  favorTitle->setText(favoredTitle(favoured));
  QPalette palette = favorTitle->palette();
  palette.setColor(QPalette::WindowText, favoredColor(favoured));
  favorTitle->setPalette(palette);
  // The cell's style sheet outranks a palette, so the colour goes into the label's own sheet too.
  favorTitle->setStyleSheet(QStringLiteral("color: %1").arg(favoredColor(favoured).name()));
}

void BrowseCell::setFolderState(const shell::LocalFolderState& state) {
  if (state == folder_state_) return;
  folder_state_ = state;
  if (downloading_) showTip();
}

void BrowseCell::setFolderState(int state) { setFolderState(shell::LocalFolderState{state, {}}); }

void BrowseCell::showTip() {
  if (folder_state_.code == 0) {
    platform::SetElidedPlainText(downloadingTip, QStringLiteral("正在下载中"));
    downloadingTip->setStyleSheet(QStringLiteral("color: rgb(128,128,128)"));
    return;
  }
  // In the sync list's words and colours for the folder; cut to the row, whole in the tooltip.
  platform::SetElidedPlainText(downloadingTip, folder_state_.words());
  downloadingTip->setStyleSheet(folder_state_.code == ERR_TREE_AWAITING_COPY
                                    ? QStringLiteral("color: darkorange")
                                    : QStringLiteral("color: red"));
}

void BrowseCell::updateDownloadingStatus(bool downloading) {
  if (downloading == downloading_) return;
  downloading_ = downloading;
  if (downloading) {
    showTip();
    downloadingTip->setVisible(true);
    removeConstraintsForContentView(normalConstraints);
    addConstraintsForContentView(constraintsWhenDownloading);
  } else {
    downloadingTip->setVisible(false);
    removeConstraintsForContentView(constraintsWhenDownloading);
    addConstraintsForContentView(normalConstraints);
  }
  layoutContent();
}

void BrowseCell::removeConstraintsForContentView(const QList<const LayoutConstraint*>& list) {
  for (const LayoutConstraint* c : list) held_.removeAll(c);
}

void BrowseCell::addConstraintsForContentView(const QList<const LayoutConstraint*>& list) {
  for (const LayoutConstraint* c : list) {
    if (!held_.contains(c)) held_.append(c);
  }
}

void BrowseCell::resizeEvent(QResizeEvent* event) {
  platform::TableViewCell::resizeEvent(event);
  layoutContent();
}

void BrowseCell::layoutContent() {
  const QRect bounds = contentView()->rect();
  const int h = bounds.height();
  const int icon_top = (h - kIconSize) / 2;
  icon->setGeometry(kMargin, icon_top, kIconSize, kIconSize);
  const int star_left = bounds.width() - kStarWidth - 4;
  favor->setGeometry(star_left, h / 2 - 26, kStarWidth, 32);
  favorTitle->setGeometry(star_left - 4, h / 2 + 8, kStarWidth + 8, 16);
  const int text_left = kMargin + kIconSize + 10;
  const int text_width = std::max(0, star_left - 6 - text_left);
  const int line = platform::LineHeight(filename);
  const int tip_line = downloadingTip->fontMetrics().height();
  if (held_.contains(normalConstraints.value(0))) {
    filename->setGeometry(text_left, (h - line) / 2, text_width, line);
  } else {
    // Name at the icon's top, tip at its bottom, both sharing their left and right edges.
    filename->setGeometry(text_left, icon_top, text_width, line);
    downloadingTip->setGeometry(text_left, icon_top + kIconSize - tip_line, text_width, tip_line);
  }
}

}  // namespace qv::screens
