/*
 * Keeps a fixed-height spinner row in step with one refreshing flag. A pull and the owner's begin
 * and end calls meet in setRefreshing, but only the pull emits valueChanged, after the flag is
 * set, so a pull made from its handler is ignored.
 */
#include "app/platform/refresh_control.h"

#include <QHBoxLayout>

#include "app/platform/activity_indicator.h"
#include "app/platform/table_view.h"

namespace qv::platform {

RefreshControl::RefreshControl(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("refreshControl"));
  setFixedHeight(50);
  auto* layout = new QHBoxLayout(this);
  spinner_ = new ActivityIndicator(this);
  spinner_->setFixedSize(24, 24);
  layout->addWidget(spinner_, 0, Qt::AlignCenter);
  hide();
}

void RefreshControl::attach(TableView* table) { table_ = table; }

void RefreshControl::beginRefreshing() { setRefreshing(true); }

void RefreshControl::endRefreshing() { setRefreshing(false); }

void RefreshControl::pull() {
  if (refreshing_) return;
  setRefreshing(true);
  emit valueChanged();
}

void RefreshControl::setRefreshing(bool refreshing) {
  if (refreshing_ == refreshing) return;
  refreshing_ = refreshing;
  setVisible(refreshing);
  if (refreshing) {
    spinner_->startAnimating();
  } else {
    spinner_->stopAnimating();
  }
  // Comes after the visibility change, so the table works out its inset from the new state.
  if (table_) table_->updateContentInset();
}

}  // namespace qv::platform
