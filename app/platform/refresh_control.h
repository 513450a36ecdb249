#ifndef QV_APP_PLATFORM_REFRESH_CONTROL_H_
#define QV_APP_PLATFORM_REFRESH_CONTROL_H_

#include <QPointer>
#include <QWidget>

namespace qv::platform {

class ActivityIndicator;
class TableView;

// Pull to refresh at the top of a table: a pull (a wheel turn upwards at the top, or pull() from
// a test) starts refreshing, shows the spinner above the rows and emits valueChanged; the owner
// calls endRefreshing when its load is done.
//
// Thread contract: main thread only.
class RefreshControl : public QWidget {
  Q_OBJECT

 public:
  explicit RefreshControl(QWidget* parent = nullptr);

  bool isRefreshing() const { return refreshing_; }
  // Shows refreshing without emitting valueChanged.
  void beginRefreshing();
  void endRefreshing();
  // What the user's pull does.
  void pull();

  // Called by the table that takes the control.
  void attach(TableView* table);

 signals:
  void valueChanged();

 private:
  void setRefreshing(bool refreshing);

  QPointer<TableView> table_;
  ActivityIndicator* spinner_ = nullptr;
  bool refreshing_ = false;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_REFRESH_CONTROL_H_
