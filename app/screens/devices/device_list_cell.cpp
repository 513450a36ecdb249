/*
 * Builds the rows and the table header of a device list and places their labels by hand. In the
 * device cell, the setters for hidden lines store vertical offsets, then call place, which turns
 * them into geometry. A resize works out the name's offset again from the folder line, while the
 * icon keeps the offset it was last given. The header instead measures its three lines afresh at
 * each layout. Both derive their preferred height from the picture and the texts.
 */
#include "app/screens/devices/device_list_cell.h"

#include <QLabel>
#include <algorithm>

#include "app/platform/device.h"
#include "app/platform/plain_text.h"

namespace qv::screens {

namespace {

// A header line as tall as its text needs, descent included: an underscore in a Chinese name lies
// below the glyphs' baseline.
int LineOf(const QLabel* label) {
  return std::max(label->sizeHint().height(), platform::LineHeight(label));
}

// Plain text keeps a name that contains markup characters from being rendered as rich text. The
// parent owns the label, so nothing here deletes it.
QLabel* MakeLabel(QWidget* parent, const QString& name, int point_size) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPointSize(point_size);
  label->setFont(font);
  return label;
}

// Without a pixmap the picture counts as 40 high, so its room is kept. The layout code uses the
// result as the width too, which makes the picture's box a square.
int PixmapHeight(const QLabel* label) {
  const QPixmap pixmap = label->pixmap();
  return pixmap.isNull() ? 40 : pixmap.height();
}

}  // namespace

DeviceListCell::DeviceListCell(QWidget* parent)
    : platform::TableViewCell(kStyleDefault, QStringLiteral("CellPeerDeviceList"), parent) {
  // The children belong to the content view because place computes their positions in its
  // coordinates.
  QWidget* content = contentView();
  iconImageView = new QLabel(content);
  iconImageView->setObjectName(QStringLiteral("deviceIcon"));
  iconLabel = MakeLabel(content, QStringLiteral("deviceIconLabel"), 9);
  midUpLabel = MakeLabel(content, QStringLiteral("deviceName"), 14);
  midDownLabel = MakeLabel(content, QStringLiteral("deviceFolder"), 10);
  midDownLabel->setStyleSheet(QStringLiteral("color: gray"));
  rightLabel = MakeLabel(content, QStringLiteral("deviceCreator"), 11);
  rightLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void DeviceListCell::setMidDownLabelHidden(bool hidden) {
  // isHidden reads the label's own flag, not whether it is on screen, so the test also works
  // before the cell is shown. The layout can run ahead of setHidden because place goes by
  // holds_mid_space_, not by that flag.
  if (midDownLabel->isHidden() == hidden) return;
  if (hidden) {
    makeMidUpLabelCenterVertically();
  } else {
    makeMidDownLabelAppear();
  }
  midDownLabel->setHidden(hidden);
}

void DeviceListCell::setIconLabelHidden(bool hidden) {
  if (iconLabel->isHidden() == hidden) return;
  if (hidden) {
    centerYAlignIconImageViewOnly();
  } else {
    centerYAlignIconImageViewAndIconLabel();
  }
  iconLabel->setHidden(hidden);
}

void DeviceListCell::makeMidUpLabelCenterVertically() {
  holds_mid_space_ = false;
  midUpLabelCenterY.constant = 0;
  place();
}

void DeviceListCell::makeMidDownLabelAppear() {
  holds_mid_space_ = true;
  // Raising the name by half the folder line centres the pair, the gap aside. In a view 80 high
  // with a name of 20 and a folder line of 16, the offset is 8, the name starts at 40 - 10 - 8 =
  // 22 and the pair ends at 58.
  midUpLabelCenterY.constant = midDownLabel->sizeHint().height() / 2.0;
  place();
}

void DeviceListCell::centerYAlignIconImageViewAndIconLabel() {
  // Negative moves the icon up, since place adds this offset but subtracts midUpLabelCenterY. A
  // label 14 high with a spacing of 2 gives -8.
  imageCenterY.constant = -0.5 * (iconLabel->sizeHint().height() + imageLabelSpaceY.constant);
  place();
}

void DeviceListCell::centerYAlignIconImageViewOnly() {
  imageCenterY.constant = 0;
  place();
}

// The folder line counts even while hidden, so hiding it does not change the height. With no
// pixmap, a name of 20 and a folder line of 16 give 30 + max(40, 36) = 70.
QSize DeviceListCell::sizeThatFits(const QSize&) const {
  const int middle = midUpLabel->sizeHint().height() + midDownLabel->sizeHint().height();
  return QSize(platform::Device::ScreenSize().width(),
               30 + std::max(PixmapHeight(iconImageView), middle));
}

void DeviceListCell::resizeEvent(QResizeEvent* event) {
  // The content view takes the new size first: the labels are placed in it.
  platform::TableViewCell::resizeEvent(event);
  // The middle labels centre or stack by whether the folder line shows.
  if (midDownLabel->isHidden()) {
    makeMidUpLabelCenterVertically();
  } else {
    makeMidDownLabelAppear();
  }
}

void DeviceListCell::place() {
  const int w = contentView()->width();
  const int h = contentView()->height();
  const int icon = PixmapHeight(iconImageView);
  const int icon_top = h / 2 + static_cast<int>(imageCenterY.constant) - icon / 2;
  iconImageView->setGeometry(kIconLeft, icon_top, icon, icon);
  iconLabel->setGeometry(5, icon_top + icon + static_cast<int>(imageLabelSpaceY.constant),
                         icon + 20, iconLabel->sizeHint().height());
  const int left = kIconLeft + icon + 12;
  const int up_h = midUpLabel->sizeHint().height();
  const int up_top = h / 2 - up_h / 2 - static_cast<int>(midUpLabelCenterY.constant);
  // The name stops 80 short of the right edge, where rightLabel begins; the folder line runs on to
  // 15 from the edge.
  midUpLabel->setGeometry(left, up_top, w - left - 80, up_h);
  const int space = holds_mid_space_ ? static_cast<int>(midUpLabelSpaceMidDownLabel.constant) : 0;
  midDownLabel->setGeometry(left, up_top + up_h + space, w - left - 15,
                            midDownLabel->sizeHint().height());
  rightLabel->setGeometry(w - 80, h / 2 - 10, 65, 20);
}

DeviceListTableHeaderView::DeviceListTableHeaderView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("DeviceListTableHeaderView"));
  imageView = new QLabel(this);
  imageView->setObjectName(QStringLiteral("headerImage"));
  label1 = MakeLabel(this, QStringLiteral("headerSyncName"), 15);
  label2 = MakeLabel(this, QStringLiteral("headerDeviceName"), 12);
  label3 = MakeLabel(this, QStringLiteral("headerFolder"), 10);
  label3->setStyleSheet(QStringLiteral("color: gray"));
}

QSize DeviceListTableHeaderView::sizeThatFits(const QSize&) const {
  // The lines are measured with LineOf, as in layoutSubviews, so the height asked for matches the
  // heights the labels are given.
  const int labels = LineOf(label1) + LineOf(label2) + LineOf(label3);
  return QSize(platform::Device::ScreenSize().width(),
               30 + std::max(PixmapHeight(imageView), labels));
}

void DeviceListTableHeaderView::layoutSubviews() {
  Label2CenterY.constant = (LineOf(label3) - LineOf(label1)) / 2.0;
  const int w = width();
  const int h = height();
  const int image = PixmapHeight(imageView);
  imageView->setGeometry(15, (h - image) / 2, image, image);
  const int left = 15 + image + 12;
  const int h2 = LineOf(label2);
  const int top2 = h / 2 - h2 / 2 + static_cast<int>(Label2CenterY.constant);
  // A little air between the lines: the sync's large name must not touch the device's name. The
  // margins of the header's height (15 above and below) hold it.
  label2->setGeometry(left, top2, w - left - 15, h2);
  label1->setGeometry(left, top2 - kHeaderLineGap - LineOf(label1), w - left - 15, LineOf(label1));
  label3->setGeometry(left, top2 + h2 + kHeaderLineGap, w - left - 15, LineOf(label3));
}

// A new text or image at an unchanged size moves nothing until layoutSubviews runs again.
void DeviceListTableHeaderView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutSubviews();
}

SyncCellInDeviceList::SyncCellInDeviceList(QWidget* parent)
    : platform::TableViewCell(kStyleDefault, QStringLiteral("SyncCellInDeviceList"), parent) {
  // The image label gets no object name, so a search by name finds only the three text labels.
  imgView = new QLabel(contentView());
  label1 = MakeLabel(contentView(), QStringLiteral("label1"), 12);
  label2 = MakeLabel(contentView(), QStringLiteral("label2"), 12);
  label3 = MakeLabel(contentView(), QStringLiteral("label3"), 12);
}

}  // namespace qv::screens
