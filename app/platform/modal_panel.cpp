#include "app/platform/modal_panel.h"

#include <QFrame>
#include <QKeyEvent>
#include <QList>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/platform/window.h"

namespace qv::platform {

namespace {

// The width of an alert, as on the phone; a long one gets up to the wider width on a larger
// window, and always keeps this margin from the window's edges.
constexpr int kAlertWidth = 270;
constexpr int kWideAlertWidth = 480;
constexpr int kEdge = 10;
// Below this the scrolling part would show too little to read.
constexpr int kLeastScrollingHeight = 48;

QList<QPointer<ModalPanel>>& Panels() {
  static auto* panels = new QList<QPointer<ModalPanel>>;
  return *panels;
}
}  // namespace

ModalPanel::ModalPanel(Placement placement, QWidget* parent)
    : QWidget(parent), placement_(placement) {
  box_ = new QFrame(this);
  box_->setObjectName(QStringLiteral("panelBox"));
  box_->setAutoFillBackground(true);
  box_->setFrameShape(QFrame::StyledPanel);
  box_layout_ = new QVBoxLayout(box_);
  box_layout_->setContentsMargins(12, 12, 12, 8);
  box_layout_->setSpacing(8);
  setFocusPolicy(Qt::StrongFocus);
}

ModalPanel::~ModalPanel() { Panels().removeAll(this); }

void ModalPanel::present(Window* window) {
  if (window == nullptr) return;
  Panels().removeAll(this);
  Panels().append(this);
  window->addOverlay(this);
  placeBox();
  // Keys must not reach the screen beneath.
  if (!isAncestorOf(window->focusWidget())) setFocus(Qt::OtherFocusReason);
}

void ModalPanel::setKeyActions(std::function<void()> escape, std::function<void()> confirm) {
  escape_ = std::move(escape);
  confirm_ = std::move(confirm);
}

void ModalPanel::keyPressEvent(QKeyEvent* event) {
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  const std::function<void()>* action = nullptr;
  if (plain && event->key() == Qt::Key_Escape) action = &escape_;
  if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    action = &confirm_;
  }
  if (action == nullptr || !*action) {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
  // The action may delete the panel: it runs on a copy.
  const std::function<void()> run = *action;
  run();
}

ModalPanel* ModalPanel::Topmost() {
  for (auto it = Panels().crbegin(); it != Panels().crend(); ++it) {
    if (*it && (*it)->isVisible()) return *it;
  }
  return nullptr;
}

void ModalPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 90));
}

void ModalPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeBox();
}

void ModalPanel::setScrollingPart(QScrollArea* area) {
  scrolling_ = area;
  if (isVisible()) placeBox();
}

void ModalPanel::placeBox() {
  const int room_w = std::max(100, width() - 2 * kEdge);
  const int room_h = std::max(kLeastScrollingHeight, height() - 2 * kEdge);
  int width = placement_ == Placement::kCentre ? std::min(kAlertWidth, room_w) : this->width() - 16;
  box_->setFixedWidth(std::max(width, 100));
  if (scrolling_ != nullptr && scrolling_->widget() != nullptr) {
    // The scrolling part's content at the box's width, with no scroll bar.
    auto content_height = [this] {
      QWidget* content = scrolling_->widget();
      const QMargins m = box_layout_->contentsMargins();
      const int inner = box_->contentsRect().width() - m.left() - m.right();
      return content->hasHeightForWidth() ? content->heightForWidth(inner)
                                          : content->sizeHint().height();
    };
    int wanted = content_height();
    // A long text is easier to read wider than a phone's alert when the window has the room.
    if (placement_ == Placement::kCentre && wanted > room_h / 2 && room_w > kAlertWidth) {
      box_->setFixedWidth(std::min(kWideAlertWidth, room_w));
      wanted = content_height();
    }
    scrolling_->setFixedHeight(wanted);
    const int natural = box_->sizeHint().height();
    // A scroll bar only where the part is cut: one shown while the box was laid out narrower
    // would otherwise stay, narrow the text by its width and push its last line out of sight.
    scrolling_->setVerticalScrollBarPolicy(natural > room_h ? Qt::ScrollBarAsNeeded
                                                            : Qt::ScrollBarAlwaysOff);
    if (natural > room_h) {
      scrolling_->setFixedHeight(std::max(kLeastScrollingHeight, wanted - (natural - room_h)));
    }
  } else {
    box_->adjustSize();
  }
  const QSize size = box_->sizeHint().expandedTo(QSize(box_->width(), 0));
  const int x = (this->width() - box_->width()) / 2;
  const int y = placement_ == Placement::kCentre ? (height() - size.height()) / 2
                                                 : height() - size.height() - 8;
  box_->setGeometry(x, std::max(0, y), box_->width(), size.height());
}

}  // namespace qv::platform
