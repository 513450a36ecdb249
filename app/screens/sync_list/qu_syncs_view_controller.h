// The list of the user's syncs: the root of the first tab. It keeps itself current (on appearing,
// on pull-to-refresh, and while visible on the core's sync-modify, sync-start and sync-finish
// notifications and every few seconds, for the status of each folder), applies each
// change as one batch of row updates, opens an inline action row below a sync (favourite,
// device list, delete) and opens the directory browser at a sync's root.
#ifndef QV_APP_SCREENS_SYNC_LIST_QU_SYNCS_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_SYNC_LIST_QU_SYNCS_VIEW_CONTROLLER_H_

#include <QList>
#include <QPixmap>
#include <QPointer>
#include <functional>
#include <optional>
#include <vector>

#include "app/platform/action_sheet.h"
#include "app/platform/alert_view.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/refresh_control.h"
#include "app/platform/table_view_controller.h"
#include "app/screens/qr/qr_code_scan_delegate.h"
#include "app/screens/sync_list/qu_empty_view.h"
#include "app/screens/table/qu_dir_hier_table_view_controller.h"
#include "app/shell/sync_models.h"

class QTimer;
class QToolButton;

namespace qv::screens {

class EditCell;
class QuEmptyView;
class SyncCell;

// Thread contract: every field lives on the main thread. Loads query the core on the global
// queue and hand their result to the main queue, waiting there, so the change test, the diff,
// the apply and the empty state see the list together. handleSyncChange may be called on any
// thread and only starts a load; reloadUI moves itself to the main queue.
class QuSyncsViewController : public QuDirHierTableViewController,
                              public platform::IActionSheetDelegate,
                              public platform::INavigationControllerDelegate,
                              public QrCodeScanDelegate {
  Q_OBJECT

 public:
  using Block = std::function<void()>;
  explicit QuSyncsViewController(QObject* parent = nullptr);
  ~QuSyncsViewController() override;

  // Loading.
  void loadDataAsync(Block before, Block after);
  void handleSyncChange();
  void issueRefreshingOperation();
  static bool sortComparator(const shell::SyncInfoIOS& a, const shell::SyncInfoIOS& b);
  bool shouldUpdateTableView(const std::vector<shell::SyncInfoIOS>& fresh);
  struct Diff {
    QList<platform::IndexPath> insert, remove, reload;
  };
  Diff checkDiffForFiles(const std::vector<shell::SyncInfoIOS>& fresh);
  void updateDataSource(const std::vector<shell::SyncInfoIOS>& fresh, const Diff& diff);
  void showEmptySync();
  void hideEmptySync();
  bool isEmptyShown() const;

  // Rows.
  void setupCellForSync(SyncCell* cell, int data_index, const shell::SyncInfoIOS& sync);
  void editButtonPressedInCell(QToolButton* button);
  void hideEditCell();
  void reloadUI();
  void reloadEditCell();
  void scrollToThisIndexIfNecessary(const platform::IndexPath& ip);
  bool isIndexpathWithinTopTwoAmong(const platform::IndexPath& ip,
                                    const QList<platform::IndexPath>& visible) const;
  void isNearLastVisibleCell(const platform::IndexPath& edit_row);
  EditCell* getEditCell();
  platform::TableViewCell* cellBeingEdited();
  void clearSeperatorInsetForCell(platform::TableViewCell* cell);
  void restoreSeperatorInsetForCell(platform::TableViewCell* cell);

  // Actions.
  void toggleFavor();
  void toggleFavouriteAt(const platform::IndexPath& ip, bool batch_mode);
  void deleteSync();
  void handleDestroyTree();
  void showDevices(QToolButton* button);
  void qrScanSync();
  void shareSyncdir();
  void qrScannerFinishedWithData(const QString& data) override;
  QList<shell::SyncInfoIOS> filterContentForSearchText(const QString& text,
                                                       const QString& scope) const;

  // Platform callbacks.
  int tableViewNumberOfRowsInSection(platform::TableView*, int section) override;
  platform::TableViewCell* tableViewCellForRowAtIndexPath(platform::TableView* table,
                                                          const platform::IndexPath& ip) override;
  int tableViewHeightForRowAtIndexPath(platform::TableView*, const platform::IndexPath&) override {
    return 70;
  }
  void tableViewDidSelectRowAtIndexPath(platform::TableView* table,
                                        const platform::IndexPath& ip) override;
  bool tableViewCanEditRowAtIndexPath(platform::TableView*, const platform::IndexPath& ip) override;
  platform::EditingStyle tableViewEditingStyleForRowAtIndexPath(
      platform::TableView*, const platform::IndexPath&) override {
    return platform::EditingStyle::kNone;
  }
  void alertViewDidDismissWithButtonIndex(platform::AlertView* alert, int index) override;
  void actionSheetWillDismissWithButtonIndex(platform::ActionSheet* sheet, int index) override;
  void prepareForSegueSender(platform::StoryboardSegue& segue, QObject* sender) override;
  void encodeRestorableStateWithCoder(platform::Coder& coder) const override;
  void decodeRestorableStateWithCoder(const platform::Coder& coder) override;

  // State, for tests and the stories.
  const std::optional<std::vector<shell::SyncInfoIOS>>& syncdirs() const { return syncdirs_; }
  QuEmptyView* emptyView() const { return emptyView_; }
  std::function<void()> onReAppear() const { return onReAppear_; }
  // How often the list asks the core again while it shows.
  static constexpr int kStatusPeriodMs = 5000;
  const shell::SyncInfoIOS* selectedSync() const;

 protected:
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

 private:
  // Applies one load's result on the main queue; `seen` is local_changes_ when the load began.
  void applyLoaded(std::optional<std::vector<shell::SyncInfoIOS>> fresh, quint64 seen);
  // The data index shown at a table row (-1 for the action row).
  int dataIndexForRow(int row) const;
  void setBackButton(const QString& title);
  void startObservingSyncModify();
  void stopObservingSyncModify();

  std::optional<std::vector<shell::SyncInfoIOS>> syncdirs_;
  // Counts the changes this screen made to syncdirs_ itself (a delete, a favourite), so that a
  // load that read the core before one of them is not applied over it. Main thread only.
  quint64 local_changes_ = 0;
  std::optional<int> selected_sync_id_;
  std::function<void()> onReAppear_;
  QPixmap unfavored_, favored_, devListIcon_, devListIconHightlight_;
  QPointer<QuEmptyView> emptyView_;
  QPointer<QWidget> title_view_;
  // Loads the list again while it shows: a folder that goes, comes back or gets its records
  // changes only the core's status of its tree, which the core announces with no event.
  QPointer<QTimer> status_timer_;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_SYNC_LIST_QU_SYNCS_VIEW_CONTROLLER_H_
