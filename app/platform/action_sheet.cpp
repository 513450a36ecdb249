/*
 * Builds a column of choices in a bottom panel and reports the chosen index to a delegate. The
 * constructor fixes the button order and the indexes, showInView turns them into widgets, and a
 * click runs clicked and then dismiss, which hides the panel and schedules the sheet's deletion. A
 * delegate may delete the sheet inside a callback, so the code after each callback checks a
 * guarded pointer before it touches a member.
 */
#include "app/platform/action_sheet.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/platform/modal_panel.h"
#include "app/platform/window.h"

namespace qv::platform {

ActionSheet::ActionSheet(const QString& title, IActionSheetDelegate* delegate,
                         const QString& cancel_button_title,
                         const QString& destructive_button_title,
                         const QStringList& other_button_titles, QObject* parent)
    : QObject(parent), title_(title) {
  delegate_ = delegate;
  // A delegate that is also a QObject is watched through a QPointer, and the flag lets delegate()
  // tell one that has been destroyed from one that was never a QObject. A delegate of the second
  // kind must outlive the sheet's last callback.
  delegate_object_ = dynamic_cast<QObject*>(delegate);
  delegate_is_object_ = delegate_object_ != nullptr;
  if (!destructive_button_title.isEmpty()) {
    destructive_index_ = 0;
    buttons_.append(destructive_button_title);
  }
  buttons_.append(other_button_titles);
  if (!cancel_button_title.isEmpty()) {
    // The size before appending is the cancel index: one destructive and two other titles make it
    // 3.
    cancel_index_ = buttons_.size();
    buttons_.append(cancel_button_title);
  }
}

ActionSheet::~ActionSheet() {
  if (panel_) delete panel_.data();
}

IActionSheetDelegate* ActionSheet::delegate() const {
  if (delegate_is_object_ && !delegate_object_) return nullptr;
  return delegate_;
}

bool ActionSheet::isVisible() const { return panel_ && panel_->isVisible(); }

void ActionSheet::showInView(QWidget* view) {
  Window* window = view ? qobject_cast<Window*>(view->window()) : nullptr;
  if (window == nullptr) window = Window::keyWindow();
  // A sheet is built once, so a second call changes nothing. With no window the call returns
  // without queuing the sheet.
  if (window == nullptr || panel_ || dismissed_) return;
  setParent(window);
  panel_ = new ModalPanel(ModalPanel::Placement::kBottom);
  panel_->setObjectName(QStringLiteral("actionSheet"));
  QVBoxLayout* layout = panel_->box_layout();
  if (!title_.isEmpty()) {
    auto* title = new QLabel(panel_->box());
    title->setObjectName(QStringLiteral("sheetTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    title->setText(title_);
    layout->addWidget(title);
  }
  for (int i = 0; i < buttons_.size(); ++i) {
    auto* button = new QPushButton(buttons_[i], panel_->box());
    button->setObjectName(QStringLiteral("sheetButton%1").arg(i));
    if (i == destructive_index_) {
      QPalette pal = button->palette();
      pal.setColor(QPalette::ButtonText, Qt::red);
      button->setPalette(pal);
    }
    connect(button, &QPushButton::clicked, this, [this, i] { clicked(i); });
    layout->addWidget(button);
  }
  panel_->present(window);
}

void ActionSheet::clicked(int index) {
  if (dismissed_) return;
  QPointer<ActionSheet> self = this;
  if (IActionSheetDelegate* d = delegate()) d->actionSheetClickedButtonAtIndex(this, index);
  if (self) dismiss(index);
}

void ActionSheet::dismissWithClickedButtonIndexAnimated(int index, bool) { dismiss(index); }

void ActionSheet::dismiss(int index) {
  if (dismissed_) return;
  // Set before the callbacks, so that a delegate which dismisses the sheet from inside one does
  // not start a second round.
  dismissed_ = true;
  QPointer<ActionSheet> self = this;
  if (IActionSheetDelegate* d = delegate()) d->actionSheetWillDismissWithButtonIndex(this, index);
  if (!self) return;
  if (panel_) panel_->hide();
  if (IActionSheetDelegate* d = delegate()) d->actionSheetDidDismissWithButtonIndex(this, index);
  if (self) deleteLater();
}

}  // namespace qv::platform
