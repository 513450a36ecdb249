/*
 * Builds and lays out two table rows by hand: the row of a sync, and the action row with three
 * buttons. The constructors only create the child widgets; positions come later, from the resize
 * events, which recompute them from the content view's current size. The action row also places
 * its buttons when it wakes, after stretching its spacings by the screen's width factor. A touch
 * released in the action row is turned into a click on one of its buttons, so whatever is
 * connected to that button's clicked signal runs as if it had been pressed directly.
 */
#include "app/screens/sync_list/sync_cell.h"

#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>
#include <algorithm>

#include "app/platform/images.h"
#include "app/platform/plain_text.h"

namespace qv::screens {

namespace {

QLabel* MakeLabel(QWidget* parent, const QString& name, int point_size) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  // Keeps Qt from guessing at rich text: a name such as "<b>x</b>" shows as typed.
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPointSize(point_size);
  label->setFont(font);
  return label;
}

}  // namespace

SyncCell::SyncCell(QWidget* parent)
    : platform::TableViewCell(kStyleDefault, QStringLiteral("SyncCell"), parent) {
  QWidget* content = contentView();
  syncdiricon = new QLabel(content);
  syncdiricon->setObjectName(QStringLiteral("syncdiricon"));
  syncdiricon->setPixmap(platform::Images::PixmapNamed(QStringLiteral("ios-folder-sync"))
                             .scaled(40, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  syncname = MakeLabel(content, QStringLiteral("syncname"), 14);
  devcnt = MakeLabel(content, QStringLiteral("devcnt"), 11);
  speed = MakeLabel(content, QStringLiteral("speed"), 11);
  // Created after the folder icon, so it is stacked above it where the two overlap.
  favorMark = new QLabel(content);
  favorMark->setObjectName(QStringLiteral("favorMark"));
  favorMark->setPixmap(
      platform::Images::PixmapNamed(QStringLiteral("icon-button-cell-favor-favored"))
          .scaled(14, 14, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  favorMark->hide();
  favor = new QToolButton(content);
  favor->setObjectName(QStringLiteral("syncFold"));
  favor->setAutoRaise(true);
  favor->setIconSize(QSize(24, 24));
}

void SyncCell::awakeFromNib() {
  devcnt->setStyleSheet(QStringLiteral("color: gray"));
  speed->setStyleSheet(QStringLiteral("color: gray"));
}

// In a content view 70 high the icon spans x 12 to 52 from y = 15, and the favourite mark starts
// at x = 44, y = 13, over the icon's top right corner.
void SyncCell::resizeEvent(QResizeEvent* event) {
  platform::TableViewCell::resizeEvent(event);
  const int w = contentView()->width();
  const int h = contentView()->height();
  syncdiricon->setGeometry(12, (h - 40) / 2, 40, 40);
  favorMark->setGeometry(44, (h - 40) / 2 - 2, 14, 14);
  speed->setGeometry(w - 140, h / 2 + 2, 80, 18);
  favor->setGeometry(w - 48, (h - 40) / 2, 40, 40);
  layoutLabels();
}

void SyncCell::layoutLabels() {
  const int w = contentView()->width();
  const int h = contentView()->height();
  // The name ends at the row's middle and the status begins just below it; each as tall as its
  // line, so an underscore below the Chinese glyphs' baseline is not cut.
  const int name_height = std::max(22, platform::LineHeight(syncname));
  // The width leaves out 62 on the left for the icon and 52 on the right, so the text stops 4
  // short of the fold button at w - 48.
  syncname->setGeometry(62, h / 2 - name_height, w - 62 - 52, name_height);
  devcnt->setGeometry(62, h / 2 + 2, w - 62 - 52, std::max(18, platform::LineHeight(devcnt)));
}

EditCell::EditCell(QWidget* parent)
    : platform::TableViewCell(kStyleDefault, QStringLiteral("EditCell"), parent) {
  QWidget* content = contentView();
  auto make_button = [content](const QString& name) {
    auto* button = new QToolButton(content);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setIconSize(QSize(30, 30));
    return button;
  };
  favor = make_button(QStringLiteral("editFavor"));
  devlist = make_button(QStringLiteral("editDevlist"));
  del = make_button(QStringLiteral("editDel"));
  del->setText(QStringLiteral("✕"));
  // No image ships for it: the glyph is drawn as large as its neighbours' 30-pixel images.
  QFont cross = del->font();
  cross.setPixelSize(26);
  del->setFont(cross);
  favorLabel = MakeLabel(content, QStringLiteral("favorLabel"), 10);
  deviceListLabel = MakeLabel(content, QStringLiteral("deviceListLabel"), 10);
  deviceListLabel->setText(QStringLiteral("设备列表"));
  // No field holds this label: placeButtons finds it by its object name, so the two strings must
  // stay equal.
  auto* del_label = MakeLabel(content, QStringLiteral("delLabel"), 10);
  del_label->setText(QStringLiteral("删除"));
  for (QLabel* label : {favorLabel, deviceListLabel, del_label}) {
    label->setAlignment(Qt::AlignCenter);
  }
}

void EditCell::awakeFromNib() {
  auto* background = new QLabel;
  background->setPixmap(platform::Images::PixmapNamed(QStringLiteral("ios-background-cell-edit")));
  background->setScaledContents(true);
  setBackgroundView(background);
  const ScreenScale scale = CurrentScreenScale();
  // Multiplies in place, so a second call would stretch the spacings again. This must come before
  // placeButtons, which reads them.
  hscalable1.constant *= scale.width;
  hscalable2.constant *= scale.width;
  placeButtons();
}

void EditCell::placeButtons() {
  const int w = contentView()->width();
  const int h = contentView()->height();
  // The cast drops the fraction before doubling: 48 scaled by 1.1 is 52.8, which gives 104, not
  // 105. Unscaled, a width of 320 puts the centres at 64, 160 and 256.
  const int spacing = static_cast<int>(hscalable1.constant) * 2;
  const int label_width = static_cast<int>(hscalable2.constant) * 2;
  const int centres[3] = {w / 2 - spacing, w / 2, w / 2 + spacing};
  QToolButton* buttons[3] = {favor, devlist, del};
  QLabel* labels[3] = {favorLabel, deviceListLabel,
                       contentView()->findChild<QLabel*>(QStringLiteral("delLabel"))};
  for (int i = 0; i < 3; ++i) {
    buttons[i]->setGeometry(centres[i] - 18, h / 2 - 26, 36, 36);
    if (labels[i] != nullptr) {
      labels[i]->setGeometry(centres[i] - label_width / 2, h / 2 + 12, label_width, 16);
    }
  }
}

void EditCell::resizeEvent(QResizeEvent* event) {
  platform::TableViewCell::resizeEvent(event);
  placeButtons();
}

// Only x counts, in the content view's coordinates. With button centres at 63, 159 and 255 the
// midpoints are 111 and 207: x = 110 picks favor, 111 devlist and 207 del, since a touch on a
// midpoint goes to the right. Doubles keep a midpoint that falls on a half.
QToolButton* EditCell::touchesEndedAt(const QPoint& position) {
  const int x = position.x();
  const double cf = favor->geometry().center().x();
  const double cd = devlist->geometry().center().x();
  const double cx = del->geometry().center().x();
  QToolButton* chosen = x < (cf + cd) / 2 ? favor : (x < (cd + cx) / 2 ? devlist : del);
  // A disabled button swallows the touch.
  if (chosen->isEnabled()) chosen->click();
  return chosen;
}

// The row takes its touches itself: the platform's selection never sees them.
void EditCell::mousePressEvent(QMouseEvent* event) { event->accept(); }

void EditCell::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  // A press that slides off the row before release clicks nothing.
  if (!rect().contains(event->position().toPoint())) return;
  // The buttons' geometry is relative to the content view, so the point is mapped there before it
  // is compared.
  touchesEndedAt(contentView()->mapFrom(this, event->position().toPoint()));
}

}  // namespace qv::screens
