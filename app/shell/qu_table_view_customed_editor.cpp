/*
 * Drives a screen's editing mode from its navigation bar. The first tap on the right button starts
 * editing, and later taps alternate between selecting and deselecting all cells, with the title
 * showing what the next tap will do. Two flags carry the state: beg_editing_ says a session is
 * open, and toggle_editing_, once it is, is false while everything is selected. The cancel button
 * ends the session through reset, which clears both flags before switching editing off.
 */
#include "app/shell/qu_table_view_customed_editor.h"

#include "app/platform/dispatch.h"
#include "app/platform/refresh_control.h"
#include "app/platform/table_view_controller.h"

namespace qv::shell {

QuTableViewCustomedEditor::QuTableViewCustomedEditor(platform::ViewController* target_vc,
                                                     const QString& edit_button_title,
                                                     const QString& cancel_button_title,
                                                     bool initial_status)
    : target_vc_(target_vc) {
  if (target_vc != nullptr) {
    auto* right = new platform::BarButtonItem(edit_button_title, [this] { iSetEditing(); });
    right->setObjectName(QStringLiteral("editorRight"));
    target_vc->navigationItem()->setRightBarButtonItem(right);
  }
  if (!cancel_button_title.isEmpty()) {
    // Parented to this object, as it is off the bar between sessions and iSetEditing puts the same
    // button back.
    cancel_bar_button_ = new platform::BarButtonItem(
        cancel_button_title, [this] { reset(); }, this);
    cancel_bar_button_->setObjectName(QStringLiteral("editorCancel"));
  }
  if (initial_status) iSetEditing();
}

platform::BarButtonItem* QuTableViewCustomedEditor::rightButton() const {
  return target_vc_ != nullptr ? target_vc_->navigationItem()->rightBarButtonItem() : nullptr;
}

void QuTableViewCustomedEditor::iSetEditing() {
  if (target_vc_ == nullptr) return;
  platform::NavigationItem* item = target_vc_->navigationItem();
  if (cancel_bar_button_ != nullptr && item->leftBarButtonItem() != cancel_bar_button_) {
    item->setLeftBarButtonItem(cancel_bar_button_);
  }
  if (auto* table = qobject_cast<platform::TableViewController*>(target_vc_)) {
    table->tableView()->setAllowsMultipleSelectionDuringEditing(true);
  }
  // The flag flips after the call, which gets the new value. Three taps from rest pass true,
  // false, true: start, select all, deselect all.
  setEditingAnimated(!toggle_editing_, true);
  toggle_editing_ = !toggle_editing_;
}

void QuTableViewCustomedEditor::setEditingAnimated(bool editing, bool animated) {
  if (target_vc_ == nullptr) return;
  auto* target = dynamic_cast<IQuTableViewCustomedEditorTarget*>(target_vc_.data());
  platform::BarButtonItem* right = rightButton();
  // Within a session, false means "select all" and the view stays in editing mode; before one, the
  // value goes to the view controller.
  if (beg_editing_) {
    if (!editing) {
      if (target != nullptr) target->selectAllCells();
      if (right != nullptr) right->setTitle(kEditorDeselectAllTitle);
    } else {
      if (target != nullptr) target->deSelectAllCells();
      if (right != nullptr) right->setTitle(kEditorSelectAllTitle);
    }
  } else {
    if (!editing) {
      if (auto* table = qobject_cast<platform::TableViewController*>(target_vc_)) {
        table->tableView()->setAllowsMultipleSelectionDuringEditing(false);
      }
    } else if (right != nullptr) {
      right->setTitle(kEditorSelectAllTitle);
    }
    target_vc_->setEditingAnimated(editing, animated);
  }
  if (editing) beg_editing_ = true;
}

void QuTableViewCustomedEditor::reset() {
  // The work runs later on the main queue, so the block holds a guarded pointer and does nothing
  // if this object or its screen has gone.
  QPointer<QuTableViewCustomedEditor> self(this);
  platform::DispatchMainAsync([self] {
    if (self == nullptr || self->target_vc_ == nullptr) return;
    platform::NavigationItem* item = self->target_vc_->navigationItem();
    if (item->leftBarButtonItem() != nullptr) {
      // The cancel button comes back to this controller rather than going with the bar.
      if (item->leftBarButtonItem() == self->cancel_bar_button_) {
        self->cancel_bar_button_->setParent(self);
        item->setLeftBarButtonItem(nullptr);
      } else {
        item->setLeftBarButtonItem(nullptr);
      }
    }
    if (platform::BarButtonItem* right = self->rightButton()) right->setTitle(kEditorEditTitle);
    // Both flags must be cleared before the call below; with beg_editing_ still true, false would
    // select all cells instead of ending editing.
    self->toggle_editing_ = false;
    self->beg_editing_ = false;
    self->setEditingAnimated(false, true);
  });
}

}  // namespace qv::shell
