/*
 * Builds and paints one table row: a content widget filling the cell, default labels made on first
 * request, and a highlight and separator drawn by the cell itself. The label, image and accessory
 * methods share one lazily built layout, so a cell that uses none of them keeps a bare content
 * view for its own widgets. State setters store a value and schedule a repaint, which reads it
 * back. A press and release inside the cell ends in the tapped signal.
 */
#include "app/platform/table_view_cell.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace qv::platform {

TableViewCell::TableViewCell(Style style, const QString& reuse_identifier, QWidget* parent)
    : QWidget(parent), style_(style), reuse_identifier_(reuse_identifier) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("contentView"));
}

// Every default-layout user calls this first. The text column has stretch 1, so it takes the spare
// width and pushes whatever follows it to the right edge.
void TableViewCell::ensureDefaultLayout() {
  if (row_layout_ != nullptr) return;
  row_layout_ = new QHBoxLayout(content_);
  row_layout_->setContentsMargins(15, 4, 10, 4);
  row_layout_->setSpacing(10);
  text_layout_ = new QVBoxLayout;
  text_layout_->setSpacing(2);
  row_layout_->addLayout(text_layout_, 1);
}

QLabel* TableViewCell::textLabel() {
  if (text_label_ == nullptr) {
    ensureDefaultLayout();
    text_label_ = new QLabel(content_);
    text_label_->setObjectName(QStringLiteral("textLabel"));
    text_label_->setTextFormat(Qt::PlainText);
    text_layout_->insertWidget(0, text_label_);
  }
  return text_label_;
}

QLabel* TableViewCell::detailTextLabel() {
  if (detail_label_ == nullptr) {
    ensureDefaultLayout();
    // Creates the title too, so a cell asked only for its detail still has a title label above or
    // before it.
    textLabel();
    detail_label_ = new QLabel(content_);
    detail_label_->setObjectName(QStringLiteral("detailTextLabel"));
    detail_label_->setTextFormat(Qt::PlainText);
    QPalette pal = detail_label_->palette();
    pal.setColor(QPalette::WindowText, Qt::gray);
    detail_label_->setPalette(pal);
    if (style_ == kStyleValue1) {
      row_layout_->addWidget(detail_label_);
    } else {
      text_layout_->addWidget(detail_label_);
    }
  }
  return detail_label_;
}

QLabel* TableViewCell::imageView() {
  if (image_view_ == nullptr) {
    ensureDefaultLayout();
    image_view_ = new QLabel(content_);
    image_view_->setObjectName(QStringLiteral("imageView"));
    image_view_->setFixedSize(40, 40);
    image_view_->setScaledContents(true);
    row_layout_->insertWidget(0, image_view_);
  }
  return image_view_;
}

void TableViewCell::setAccessoryView(QWidget* view) {
  if (accessory_ == view) return;
  // Deletion waits for the event loop, so an accessory can be replaced from within its own signal
  // handler.
  if (accessory_) accessory_->deleteLater();
  accessory_ = view;
  if (view != nullptr) {
    ensureDefaultLayout();
    view->setParent(content_);
    row_layout_->addWidget(view);
    view->show();
  }
}

void TableViewCell::setSelectedAnimated(bool selected, bool) {
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

void TableViewCell::setSeparatorInset(const QMargins& inset) {
  separator_inset_ = inset;
  update();
}

void TableViewCell::setSeparatorVisible(bool visible) {
  if (separator_visible_ == visible) return;
  separator_visible_ = visible;
  update();
}

void TableViewCell::setBackgroundView(QWidget* view) {
  if (background_ == view) return;
  if (background_) background_->deleteLater();
  background_ = view;
  if (view != nullptr) {
    view->setParent(this);
    view->setGeometry(rect());
    // Goes to the bottom of the sibling stack so that it doesn't cover the content view.
    view->lower();
    view->show();
  }
}

void TableViewCell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No layout manages the cell's direct children, so both are sized by hand here.
  content_->setGeometry(rect());
  if (background_) background_->setGeometry(rect());
}

void TableViewCell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (selected_ || pressed_) p.fillRect(rect(), QColor(217, 217, 217));
  if (const std::optional<QLine> line = separatorLine()) {
    p.setPen(QColor(200, 199, 204));
    p.drawLine(*line);
  }
}

std::optional<QLine> TableViewCell::separatorLine() const {
  if (!separator_visible_) return std::nullopt;
  // The insets are measured from both edges: the last pixel is width - 1 - right.
  const int first = separator_inset_.left();
  // At width 320 with insets 15 and 0 the line runs from 15 to 319. With 160 on both sides, last
  // is 159, below first, and nothing is drawn.
  const int last = width() - 1 - separator_inset_.right();
  if (last < first) return std::nullopt;
  return QLine(first, height() - 1, last, height() - 1);
}

void TableViewCell::mousePressEvent(QMouseEvent* event) {
  pressed_ = true;
  update();
  event->accept();
}

void TableViewCell::mouseReleaseEvent(QMouseEvent* event) {
  pressed_ = false;
  update();
  // The pressed widget also receives a release that happens outside it, so dragging off the cell
  // before letting go cancels the tap.
  if (rect().contains(event->position().toPoint())) emit tapped(this);
}

}  // namespace qv::platform
