// Runs a list or grid screen's multiple-selection mode from its navigation bar: an edit button on
// the right that enters editing and then toggles select-all and deselect-all, and an optional
// cancel button on the left.
#ifndef QV_APP_SHELL_QU_TABLE_VIEW_CUSTOMED_EDITOR_H_
#define QV_APP_SHELL_QU_TABLE_VIEW_CUSTOMED_EDITOR_H_

#include <QObject>
#include <QPointer>
#include <QString>

#include "app/platform/bar_items.h"
#include "app/platform/view_controller.h"

namespace qv::shell {

inline const QString kEditorSelectAllTitle = QStringLiteral("全   选");
inline const QString kEditorDeselectAllTitle = QStringLiteral("全不选");
inline const QString kEditorEditTitle = QStringLiteral("编辑");

// What a screen may answer; a screen that does not implement it only sees the titles change.
class IQuTableViewCustomedEditorTarget {
 public:
  virtual ~IQuTableViewCustomedEditorTarget() = default;
  virtual void selectAllCells() = 0;
  virtual void deSelectAllCells() = 0;
};

// Thread contract: main thread; reset may be called from any thread (its work is queued there).
// The screen is held weakly.
class QuTableViewCustomedEditor : public QObject {
  Q_OBJECT

 public:
  QuTableViewCustomedEditor(platform::ViewController* target_vc, const QString& edit_button_title,
                            const QString& cancel_button_title, bool initial_status = false);

  void iSetEditing();
  void reset();
  void setEditingAnimated(bool editing, bool animated);

  bool begEditing() const { return beg_editing_; }
  bool toggleEditing() const { return toggle_editing_; }
  platform::BarButtonItem* cancelBarButton() const { return cancel_bar_button_; }
  platform::ViewController* targetVc() const { return target_vc_; }

 private:
  platform::BarButtonItem* rightButton() const;

  bool beg_editing_ = false;
  bool toggle_editing_ = false;
  QPointer<platform::BarButtonItem> cancel_bar_button_;  // owned by this until shown
  QPointer<platform::ViewController> target_vc_;
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_TABLE_VIEW_CUSTOMED_EDITOR_H_
