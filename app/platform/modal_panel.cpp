#include "app/platform/modal_panel.h"

#include <QFrame>
#include <QKeyEvent>
#include <QList>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "app/platform/window.h"

namespace qv::platform {

namespace {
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

void ModalPanel::placeBox() {
  const int width =
      placement_ == Placement::kCentre ? std::min(270, this->width() - 20) : this->width() - 16;
  box_->setFixedWidth(std::max(width, 100));
  box_->adjustSize();
  const QSize size = box_->sizeHint().expandedTo(QSize(box_->width(), 0));
  const int x = (this->width() - box_->width()) / 2;
  const int y = placement_ == Placement::kCentre ? (height() - size.height()) / 2
                                                 : height() - size.height() - 8;
  box_->setGeometry(x, std::max(0, y), box_->width(), size.height());
}

}  // namespace qv::platform
