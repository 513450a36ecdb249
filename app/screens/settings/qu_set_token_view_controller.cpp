/*
 * Edits the sync passphrase in a masked field and gives it to the kernel, staying open if the
 * kernel refuses it. loadView builds the widgets; viewDidLoad attaches the input checker, fills in
 * the old passphrase and makes the bar buttons. The checker reports through inputLegal, which
 * switches the confirm button, and commit asks it again before setAccount runs. setOldToken must
 * be called before the view loads, because the field is filled once, in viewDidLoad.
 */
#include "app/screens/settings/qu_set_token_view_controller.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/platform/alert_view.h"
#include "app/platform/bar_items.h"
#include "app/platform/images.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/notification_center.h"
#include "app/platform/secure_text_field.h"
#include "app/shell/qu_error_words.h"
#include "app/shell/qu_kernel.h"

namespace qv::screens {

QuSetTokenViewController::QuSetTokenViewController(QObject* parent)
    : platform::ViewController(parent) {
  // No restoration identifier: the screen holds the passphrase, which never goes into the
  // restoration archive.
}

// Makes the widgets without content; viewDidLoad relies on the field, the warning label and the
// check button being there.
void QuSetTokenViewController::loadView() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("setTokenView"));
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(16, 24, 16, 16);
  textField_ = new platform::SecureTextField(view);
  textField_->setObjectName(QStringLiteral("tokenField"));
  layout->addWidget(textField_);
  illegalWarnLabel_ = new QLabel(view);
  illegalWarnLabel_->setObjectName(QStringLiteral("illegalWarnLabel"));
  // The warning is shown as it is written, with no part of it read as markup.
  illegalWarnLabel_->setTextFormat(Qt::PlainText);
  illegalWarnLabel_->setWordWrap(true);
  illegalWarnLabel_->setStyleSheet(QStringLiteral("color: red"));
  layout->addWidget(illegalWarnLabel_);
  auto* row = new QHBoxLayout;
  checkBut_ = new QToolButton(view);
  checkBut_->setObjectName(QStringLiteral("checkBut"));
  checkBut_->setAutoRaise(true);
  QObject::connect(checkBut_, &QToolButton::clicked, this, [this] { checkUncheck(); });
  row->addWidget(checkBut_);
  auto* show = new QLabel(QStringLiteral("显示口令"), view);
  row->addWidget(show);
  row->addStretch();
  layout->addLayout(row);
  layout->addStretch();
  setView(view);
}

void QuSetTokenViewController::viewDidLoad() {
  // The checker gets its delegate before the confirm button exists. A report that comes during
  // this set-up finds no button in inputLegal and is dropped there.
  checker_ = new shell::QuTextFieldInputChecker(textField_, illegalWarnLabel_, this);
  checker_->setDelegate(this);
  textField_->setInputMethodHints(Qt::ImhLatinOnly | Qt::ImhNoPredictiveText);
  // The field starts masked and the check button starts unchecked. checkUncheck flips both
  // together, so the two starting states must agree.
  textField_->setSecureTextEntry(true);
  textField_->setClearButtonEnabled(true);
  textField_->setText(oldToken_);
  setTitle(QStringLiteral("设置同步口令"));
  auto* cancel = new platform::BarButtonItem(QStringLiteral("取消"), [this] { dismiss(); });
  cancel->setObjectName(QStringLiteral("tokenCancel"));
  navigationItem()->setLeftBarButtonItem(cancel);
  // Esc is "取消" here, as in the program's dialogs: the screen closes and the core is not
  // touched. Only while the keys reach this screen, so a message over it takes Esc itself.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), view(), nullptr, nullptr,
                               Qt::WidgetWithChildrenShortcut);
  QObject::connect(escape, &QShortcut::activated, this, [this] { dismiss(); });
  auto* done = new platform::BarButtonItem(QStringLiteral("确定"), [this] { commit(); });
  done->setObjectName(QStringLiteral("tokenCommit"));
  navigationItem()->setRightBarButtonItem(done);
  checked_ = platform::Images::PixmapNamed(QStringLiteral("icon-checkbox-checked"));
  unchecked_ = platform::Images::PixmapNamed(QStringLiteral("icon-checkbox-unchecked"));
  checkBut_->setIcon(QIcon(unchecked_));
  // In its default style the tool button draws its text when its icon is null, so the state can
  // still be read if the pixmap is empty.
  checkBut_->setText(QStringLiteral("□"));
  checkedStatus_ = false;
}

// The focus is set after the loop turns. The QPointer covers a field that was destroyed in
// between.
void QuSetTokenViewController::viewDidAppear(bool) {
  QPointer<platform::SecureTextField> field(textField_);
  QTimer::singleShot(0, this, [field] {
    if (field && field->isEnabled()) field->setFocus();
  });
}

void QuSetTokenViewController::inputLegal(bool legal) {
  if (platform::BarButtonItem* done = navigationItem()->rightBarButtonItem())
    done->setEnabled(legal);
}

void QuSetTokenViewController::commit() {
  // Asked again here, since commit() overrides a base method and a call need not come from the
  // button that inputLegal switches.
  if (!checker_ || !checker_->canCommit()) return;
  // A refused change must not look done: the screen stays, with the core's reason.
  const int rc = setAccount();
  if (rc != 0) {
    auto* alert = new platform::AlertView(QStringLiteral("设置同步口令失败"),
                                          shell::QuErrorWords::textWithCode(rc), nullptr,
                                          QStringLiteral("确定"), {});
    alert->show();
    return;
  }
  // Done after success alone: on a refusal the screen stays, and the checker has to go on hearing
  // its notifications.
  platform::NotificationCenter::Default().RemoveObserver(checker_);
  dismiss();
}

// Returns the kernel's code, where 0 means accepted. It checks nothing itself; commit does that
// before calling it. The two byte arrays are locals because constData() points into them and they
// must last through the call.
int QuSetTokenViewController::setAccount() {
  // Both passphrase screens give the bridge's one account password.
  const QByteArray token = textField_->text().toUtf8();
  const QByteArray password = shell::QuKernel::accountPassword().toUtf8();
  return shell::QuKernel::singleInstance()->SetAccount(token.constData(), password.constData());
}

void QuSetTokenViewController::dismiss() {
  // Having a navigation controller is not enough: the screen is popped if it is in that
  // controller's stack, and is dismissed as a modal one otherwise.
  if (navigationController() != nullptr &&
      navigationController()->viewControllers().contains(this)) {
    navigationController()->popViewControllerAnimated(true);
  } else {
    dismissViewControllerAnimatedCompletion(true);
  }
}

// The icon and text are chosen from the old status, before it flips. From false, the button gets
// the checked icon and "☑", the field is unmasked, and the status becomes true.
void QuSetTokenViewController::checkUncheck() {
  checkBut_->setIcon(QIcon(checkedStatus_ ? unchecked_ : checked_));
  checkBut_->setText(checkedStatus_ ? QStringLiteral("□") : QStringLiteral("☑"));
  textField_->toggleSecureTextEntry();
  checkedStatus_ = !checkedStatus_;
  if (!textField_->text().isEmpty()) {
    const int end = static_cast<int>(textField_->text().size());
    // Steps back one and then to the end, so the position really changes even if the caret was
    // already last: for five characters it goes to 4 and then to 5. An empty text is left out, as
    // it has no position before the end.
    textField_->setCursorPosition(end - 1);
    textField_->setCursorPosition(end);
  }
}

}  // namespace qv::screens
