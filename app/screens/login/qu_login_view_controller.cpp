/*
 * Builds the first-run passphrase screen in code and turns a legal passphrase into a running core
 * with the next screen as the window's root. loadView() makes the widgets, viewDidLoad() scales
 * the layout constants and connects the table, and the table then asks for four cells, whose
 * tagged controls are picked out and wired. Row 3 also installs the input checker, which needs the
 * label of row 0 and the field of row 1. The button ends in commit(), which either stays with an
 * alert or replaces the root. Window resizes and keyboard moves both end in relayout(), the latter
 * through content_offset_.
 */
#include "app/screens/login/qu_login_view_controller.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "app/platform/alert_view.h"
#include "app/platform/animator.h"
#include "app/platform/device.h"
#include "app/platform/images.h"
#include "app/platform/keyboard.h"
#include "app/platform/notification_center.h"
#include "app/platform/secure_text_field.h"
#include "app/platform/storyboard.h"
#include "app/platform/table_view_cell.h"
#include "app/platform/window.h"
#include "app/shell/qu_app_delegate.h"
#include "app/shell/qu_appearance_utils.h"
#include "app/shell/qu_kernel.h"
#include "core/foundation/base/errors.h"

namespace qv::screens {

namespace {

// QWidget has no tag of its own, so the number is kept as a dynamic property that viewWithTag()
// reads back.
const char kTagProperty[] = "tag";
// Tags start at 1: an unset property converts to 0, so a tag of 0 would match an untagged root in
// viewWithTag().
constexpr int kTagAcc = 1;
constexpr int kTagWarning = 2;
constexpr int kTagCheckbox = 3;
constexpr int kTagLogButton = 4;
// Shared by the page and by rows 2 and 3, so that the box and the button seem to stand directly on
// the page.
const QColor kPlainRowBackground = QColor::fromRgbF(0.937255, 0.937255, 0.956863, 1);

// The box drawn when the bundle has no artwork of that name.
QPixmap CheckboxPixmap(bool checked) {
  // The pen is 2 wide and centred on the outline, so the box from 2 to 18 paints from 1 to 19 and
  // stays inside the 20 pixels.
  QPixmap pixmap(20, 20);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(shell::QuAppearanceUtils::getNavigationBarColor(), 2));
  p.drawRoundedRect(QRectF(2, 2, 16, 16), 3, 3);
  if (checked) {
    p.drawLine(QPointF(5, 10), QPointF(9, 14));
    p.drawLine(QPointF(9, 14), QPointF(15, 6));
  }
  return pixmap;
}

QPixmap ImageOr(const QString& name, bool checked) {
  QPixmap image = platform::Images::PixmapNamed(name);
  return image.isNull() ? CheckboxPixmap(checked) : image;
}

void Tag(QWidget* view, int tag) { view->setProperty(kTagProperty, tag); }

// One cell per row, as the storyboard's four prototype cells: each holds one tagged subview.
platform::TableViewCell* MakeRowCell(int row) {
  // The row number is the reuse identifier, "0" to "3". The same text is used to register the
  // factories and to dequeue, so the three places must change together.
  auto* cell = new platform::TableViewCell(platform::TableViewCell::kStyleDefault,
                                           QString::asprintf("%d", row));
  auto* layout = new QHBoxLayout(cell->contentView());
  layout->setContentsMargins(16, 0, 16, 0);
  switch (row) {
    case 0: {
      auto* label = new QLabel(cell->contentView());
      label->setObjectName(QStringLiteral("warningInputIlegal"));
      // Whatever text is set is shown literally, with no markup interpreted.
      label->setTextFormat(Qt::PlainText);
      Tag(label, kTagWarning);
      layout->addWidget(label);
      break;
    }
    case 1: {
      auto* field = new platform::SecureTextField(cell->contentView());
      field->setObjectName(QStringLiteral("acc"));
      field->setPlaceholder(QStringLiteral("请输入同步口令"));
      Tag(field, kTagAcc);
      layout->addWidget(field);
      break;
    }
    case 2: {
      auto* box = new QPushButton(QStringLiteral("显示口令"), cell->contentView());
      box->setObjectName(QStringLiteral("checkbox"));
      box->setFlat(true);
      Tag(box, kTagCheckbox);
      layout->addWidget(box, 0, Qt::AlignLeft);
      break;
    }
    default: {
      auto* button = new QPushButton(QStringLiteral("开始同步"), cell->contentView());
      button->setObjectName(QStringLiteral("logButton"));
      button->setMinimumHeight(44);
      Tag(button, kTagLogButton);
      // One layout stands for both side spaces. setupConstraintForLoginButtonInView() finds it by
      // this name, so renaming it would leave the button's margins unscaled.
      layout->setObjectName(QStringLiteral("leftSpace|rightSpace"));
      layout->addWidget(button);
      break;
    }
  }
  return cell;
}

}  // namespace

QuLoginViewController::QuLoginViewController(QObject* parent) : platform::ViewController(parent) {}

// The keyboard handlers capture a bare this, so they must be gone before the object is.
QuLoginViewController::~QuLoginViewController() {
  platform::NotificationCenter::Default().RemoveObserver(this);
}

void QuLoginViewController::RegisterScenes() {
  platform::Storyboard::registerScene(QStringLiteral("Sync"),
                                      QStringLiteral("QuLoginViewController"),
                                      [] { return new QuLoginViewController; });
}

QWidget* QuLoginViewController::viewWithTag(QWidget* root, int tag) {
  if (root == nullptr) return nullptr;
  if (root->property(kTagProperty).toInt() == tag) return root;
  // findChildren() searches all levels, so this works for one cell as well as for the whole
  // screen. Over the whole screen a tag must be unique, as the first match is returned.
  for (QWidget* child : root->findChildren<QWidget*>()) {
    const QVariant value = child->property(kTagProperty);
    if (value.isValid() && value.toInt() == tag) return child;
  }
  return nullptr;
}

// Only builds the tree; positions come from relayout(). The bar and contentview_ are siblings,
// which lets the content slide up for the keyboard while the bar stays where it is.
void QuLoginViewController::loadView() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("QuLoginViewController"));
  view->setAutoFillBackground(true);
  QPalette pal = view->palette();
  pal.setColor(QPalette::Window, kPlainRowBackground);
  view->setPalette(pal);

  contentview_ = new QWidget(view);
  contentview_->setObjectName(QStringLiteral("contentview"));
  logo_ = new QLabel(QStringLiteral("Quorvel"), contentview_);
  logo_->setObjectName(QStringLiteral("logo"));
  logo_->setAlignment(Qt::AlignCenter);
  QFont logo_font = logo_->font();
  logo_font.setPixelSize(34);
  logo_font.setBold(true);
  logo_->setFont(logo_font);
  QPalette logo_pal = logo_->palette();
  logo_pal.setColor(QPalette::WindowText, shell::QuAppearanceUtils::getNavigationBarColor());
  logo_->setPalette(logo_pal);
  table_ = new platform::TableView(contentview_);
  table_->setObjectName(QStringLiteral("loginTable"));
  table_->setSeparatorStyle(platform::SeparatorStyle::kNone);
  table_->setAllowsSelection(false);

  bar_ = new QWidget(view);
  bar_->setObjectName(QStringLiteral("Bar"));
  bar_->setAutoFillBackground(true);
  QPalette bar_pal = bar_->palette();
  bar_pal.setColor(QPalette::Window, shell::QuAppearanceUtils::getNavigationBarColor());
  bar_pal.setColor(QPalette::WindowText, Qt::white);
  bar_->setPalette(bar_pal);
  auto* bar_layout = new QHBoxLayout(bar_);
  auto* bar_title = new QLabel(QStringLiteral("设置同步口令"), bar_);
  bar_title->setAlignment(Qt::AlignCenter);
  bar_title->setPalette(bar_pal);
  bar_layout->addWidget(bar_title);

  // The root's resizes drive relayout(). Its key presses include an Esc typed in the field, which
  // QLineEdit leaves unhandled and Qt passes up through the parents.
  view->installEventFilter(this);
  setView(view);
}

void QuLoginViewController::viewDidLoad() {
  observeKeyboard();
  contentview_->installEventFilter(this);
  image_checked_ = ImageOr(QStringLiteral("icon-checkbox-checked"), true);
  image_un_checked_ = ImageOr(QStringLiteral("icon-checkbox-unchecked"), false);
  selected_ = false;
  const QSizeF scale = shell::QuAppearanceUtils::getInstance()->scaleAgainstIphone5s();
  // Scaled in place, so this must run once per object. At a height scale of 1.5 the top space goes
  // from 20 to 30 and the table from 240 to 360; a second pass would give 45 and 540.
  top_space_ *= scale.height();
  tableview_height_ *= scale.height();
  logo_height_ *= scale.height();
  logo_tableview_vertical_space_ *= scale.height();
  logo_width_ *= scale.width();
  // No lifecycle observer here: leaving the foreground deletes nothing. The data folder holds the
  // core's databases and the local sync folders.
  origin_status_bar_style_ = 0;  // a desktop window has no status bar style to switch
  setRestorationIdentifier(QStringLiteral("QuLoginViewController"));
  // The factories have to be registered before reloadData() below, which leads to the first
  // dequeue.
  for (int row = 0; row < 4; ++row) {
    table_->registerCellFactory(QString::asprintf("%d", row), [row] { return MakeRowCell(row); });
  }
  table_->setDataSource(this);
  table_->setDelegate(this);
  relayout();
  table_->reloadData();
}

void QuLoginViewController::observeKeyboard() {
  auto& center = platform::NotificationCenter::Default();
  // Removing first makes a repeated call harmless: commit() calls this again after a failed
  // initialisation, and a keyboard move should still be handled once.
  center.RemoveObserver(this, platform::kKeyboardWillShow);
  center.RemoveObserver(this, platform::kKeyboardWillHide);
  // One handler serves both notifications, since the keyboard's end frame alone tells how far the
  // content must move.
  auto handler = [this](const platform::Notification& n) { handleKeyboardShowup(n); };
  center.AddObserver(this, platform::kKeyboardWillShow, handler);
  center.AddObserver(this, platform::kKeyboardWillHide, handler);
}

void QuLoginViewController::viewDidAppear(bool) {
  if (bar_ != nullptr) bar_->raise();
  // The screen is there for the passphrase: the keyboard goes to its field, as on the passphrase
  // change screen. After the loop turns, once the window has taken the screen.
  QPointer<QuLoginViewController> self(this);
  QTimer::singleShot(0, this, [self] {
    // By the time this fires the screen may be gone or covered, and acc_ is null until the table
    // has asked for row 1.
    if (self == nullptr || !self->isAppeared() || self->acc_ == nullptr) return;
    if (self->acc_->isEnabled() && self->acc_->isVisible())
      self->acc_->setFocus(Qt::OtherFocusReason);
  });
}

void QuLoginViewController::viewWillDisappear(bool) {
  platform::NotificationCenter::Default().RemoveObserver(this);
}

void QuLoginViewController::relayout() {
  QWidget* root = view();
  const int width = root->width();
  const int bar_height = 44;
  bar_->setGeometry(0, 0, width, bar_height);
  // The offset is 0 at rest and negative with the keyboard up: at -216 the content's top is at 44
  // - 216 = -172.
  contentview_->setGeometry(0, bar_height + content_offset_, width, root->height() - bar_height);
  int y = static_cast<int>(top_space_);
  logo_->setGeometry((width - static_cast<int>(logo_width_)) / 2, y, static_cast<int>(logo_width_),
                     static_cast<int>(logo_height_));
  // At scale 1 the logo starts at 20, and the table at 20 + 90 + 20 = 130, both within
  // contentview_.
  y += static_cast<int>(logo_height_ + logo_tableview_vertical_space_);
  // The table is at least as high as its four rows. At scale 1 the constant wins, 240 against 18 +
  // 60 + 44 + 100 = 222; at 0.5 the rows win, 172 against 120. The first three numbers repeat the
  // fixed heights in tableViewHeightForRowAtIndexPath() and must follow them.
  const int table_height =
      std::max(static_cast<int>(tableview_height_),
               18 + 60 + 44 + tableViewHeightForRowAtIndexPath(nullptr, {0, 3}));
  table_->setGeometry(0, y, width, table_height);
}

bool QuLoginViewController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view() && event->type() == QEvent::Resize) relayout();
  // The release is only noticed, not consumed: like a resize, it goes on to the base class. Esc
  // below is the one event stopped here.
  if (watched == contentview_ && event->type() == QEvent::MouseButtonRelease) dismissKeyboard();
  // Esc does what a tap beside the field does: the keyboard goes, the half-typed passphrase
  // stays in its field, and the screen stays (there is nothing behind it to go back to).
  if (watched == view() && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
      static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
    dismissKeyboard();
    return true;
  }
  return platform::ViewController::eventFilter(watched, event);
}

int QuLoginViewController::tableViewHeightForRowAtIndexPath(platform::TableView*,
                                                            const platform::IndexPath& ip) {
  switch (ip.row) {
    case 0:
      return 18;
    case 1:
      return 60;
    case 2:
      return 44;
    default:
      // Only the button's row grows with the screen: 100 at scale 1, 150 at 1.5.
      return static_cast<int>(
          100 * shell::QuAppearanceUtils::getInstance()->scaleAgainstIphone5s().height());
  }
}

// May run more than once for a row, so each case must bear repetition: state is set again from
// selected_, while connections and margin scaling are guarded to happen once per control.
platform::TableViewCell* QuLoginViewController::tableViewCellForRowAtIndexPath(
    platform::TableView* table, const platform::IndexPath& ip) {
  platform::TableViewCell* cell =
      table->dequeueReusableCellWithIdentifier(QString::asprintf("%ld", static_cast<long>(ip.row)));
  if (cell == nullptr) return nullptr;
  switch (ip.row) {
    case 0:
      if (auto* label = qobject_cast<QLabel*>(viewWithTag(cell, kTagWarning))) {
        // A palette does not take under the application's style sheet; the rule does.
        label->setStyleSheet(QStringLiteral("color: red"));
        warning_input_ilegal_ = label;
      }
      break;
    case 1:
      if (auto* field = qobject_cast<QLineEdit*>(viewWithTag(cell, kTagAcc))) {
        // Taken from selected_, so a row built again keeps the choice made with the box.
        platform::SetSecureTextEntry(field, !selected_);
        field->setClearButtonEnabled(true);
        acc_ = field;
      }
      break;
    case 2:
      if (auto* box = qobject_cast<QPushButton*>(viewWithTag(cell, kTagCheckbox))) {
        // A reused cell brings the same box back. Connecting it twice would run
        // switchButtonImage() twice per click, and the two toggles would cancel out.
        if (checkbox_ != box) {
          checkbox_ = box;
          connect(box, &QPushButton::clicked, this, [this] { switchButtonImage(); });
        }
        box->setIcon(QIcon(selected_ ? image_checked_ : image_un_checked_));
      }
      break;
    default:
      // Guards the connection and also the margins, which are scaled in place. The pointer is a
      // QPointer, so if the button is destroyed it reads null and a new button is set up in full.
      if (log_button_ == nullptr) {
        if (auto* button = qobject_cast<QPushButton*>(viewWithTag(cell, kTagLogButton))) {
          log_button_ = button;
          connect(button, &QPushButton::clicked, this, [this] { commit(); });
          button->setStyleSheet(
              QStringLiteral("QPushButton { background-color: %1; color: white; border-radius: "
                             "6px; }")
                  .arg(shell::QuAppearanceUtils::getNavigationBarColor().name()));
          setupConstraintForLoginButtonInView(cell->contentView());
        }
      }
      // Succeeds only once rows 0 and 1 have been served. Otherwise the checker stays null and the
      // next request for this row tries again.
      if (input_checker_ == nullptr) installInputChecker();
      break;
  }
  if (ip.row >= 2) {
    cell->setAutoFillBackground(true);
    QPalette pal = cell->palette();
    pal.setColor(QPalette::Window, kPlainRowBackground);
    cell->setPalette(pal);
  }
  return cell;
}

void QuLoginViewController::setupConstraintForLoginButtonInView(QWidget* view) {
  if (view == nullptr) return;
  const double scale = shell::QuAppearanceUtils::getInstance()->scaleAgainstIphone5s().width();
  // The storyboard names the button's side spaces "leftSpace" and "rightSpace"; here they are
  // the margins of the cell's layout.
  for (QLayout* layout : view->findChildren<QLayout*>()) {
    if (!layout->objectName().contains(QStringLiteral("leftSpace"))) continue;
    // The scaled margins are cut to whole pixels: 16 at a width scale of 1.3 is 20.8 and becomes
    // 20.
    QMargins m = layout->contentsMargins();
    m.setLeft(static_cast<int>(m.left() * scale));
    m.setRight(static_cast<int>(m.right() * scale));
    layout->setContentsMargins(m);
  }
}

void QuLoginViewController::installInputChecker() {
  // Without a checker commit() refuses, so nothing can be sent before both the field and the
  // warning label exist.
  if (acc_ == nullptr || warning_input_ilegal_ == nullptr) return;
  input_checker_ = new shell::QuTextFieldInputChecker(acc_, warning_input_ilegal_, this);
  input_checker_->setDelegate(this);
}

// Reached from the button and, through the delegate interface, from the checker, as when Return is
// pressed in the field. canCommit() is asked here, so both ways pass the same test.
void QuLoginViewController::commit() {
  if (input_checker_ == nullptr || !input_checker_->canCommit()) return;
  // Dropped before dismissKeyboard() below, so that the keyboard going away does not set the
  // content sliding on a screen about to be replaced.
  platform::NotificationCenter::Default().RemoveObserver(this, platform::kKeyboardWillShow);
  platform::NotificationCenter::Default().RemoveObserver(this, platform::kKeyboardWillHide);
  shell::QuKernel* kernel = shell::QuKernel::singleInstance();
  // Through the bridge, which logs a failed initialisation. Its result is still looked at: a core
  // without an account must not get the tab bar. A start that fails after a good initialisation
  // gets the screen that says why, as at launch.
  int rc = ERR_OK;
  // Blocks until the core has answered. rc reports the initialisation alone; the result of the
  // start is read from startupError() further down.
  kernel->InitializeKernelWithAccount(acc_->text(), pw_ != nullptr ? pw_->text() : QString(), &rc);
  dismissKeyboard();
  if (rc != ERR_OK) {
    // The screen stays in use, so it must follow the keyboard again. The passphrase is still in
    // the field, and another tap on the button tries again.
    observeKeyboard();
    // In the user's words, with the file or folder at fault and what to do about it.
    auto* alert =
        new platform::AlertView(kInitializeFailedTitle, kernel->initializeFault().message(),
                                nullptr, QStringLiteral("确定"), {});
    alert->show();
    return;
  }
  platform::Window* window = this->window();
  if (window == nullptr) return;
  // Two outcomes remain after a good initialisation: a started core gets the tab bar, while a
  // start that failed, for example with ERR_DATA_NOT_WRITABLE, gets the scene chosen for that
  // error.
  const QString scene =
      kernel->startupError() == ERR_OK
          ? QStringLiteral("QuTabBarViewController")
          : shell::QuAppDelegate::firstSceneForStartupError(kernel->startupError());
  if (platform::ViewController* next =
          platform::Storyboard::instantiateViewController(QStringLiteral("Sync"), scene)) {
    // Kept as the last step: nothing in commit() touches this object once the root has been
    // replaced.
    window->setRootViewController(next);
  }
}

void QuLoginViewController::switchButtonImage() {
  // True means the passphrase is readable, hence the negation wherever the secure mode is set.
  selected_ = !selected_;
  if (checkbox_ != nullptr)
    checkbox_->setIcon(QIcon(selected_ ? image_checked_ : image_un_checked_));
  if (acc_ != nullptr) {
    platform::SetSecureTextEntry(acc_, !selected_);
    if (!acc_->text().isEmpty()) {
      // Redraws the text in the new mode.
      const int end = acc_->text().size();
      // The cursor steps back and forth, from 7 to 8 for eight characters, and ends behind the
      // text wherever it stood before. The check for empty text keeps end - 1 from being -1.
      acc_->setCursorPosition(end - 1);
      acc_->setCursorPosition(end);
    }
  }
}

void QuLoginViewController::handleKeyboardShowup(const platform::Notification& notification) {
  const QRect end = notification.user_info.value(platform::kKeyboardFrameEndKey).toRect();
  platform::Window* window = this->window();
  const int screen_height =
      window != nullptr ? window->content()->height() : platform::Device::ScreenSize().height();
  // The distance from the bottom of the window to the keyboard's top. In a window 800 high, a
  // keyboard of 216 has its top at 584, giving -216; once hidden its top is at 800, giving 0.
  adjustUiByDeltaYDurationHideStatusBar(end.y() - screen_height, 0.2, false);
}

void QuLoginViewController::adjustUiByDeltaYDurationHideStatusBar(int delta_y, double, bool) {
  transFormSubviews(delta_y);
}

void QuLoginViewController::transFormSubviews(int delta_y) {
  QPointer<QuLoginViewController> self(this);
  // Starts from the current offset, so a keyboard that hides halfway through its rise turns the
  // content round without a jump. delta_y is the final offset, not an amount to add.
  platform::Animator::instance().animate(contentview_, QStringLiteral("transform"), content_offset_,
                                         delta_y, 200, [self](const QVariant& value) {
                                           // The animator is shared by the whole application and
                                           // may still be stepping when this screen is gone.
                                           if (self == nullptr) return;
                                           self->content_offset_ = value.toInt();
                                           self->relayout();
                                         });
}

void QuLoginViewController::dismissKeyboard() {
  // Only focus inside this screen is cleared; a field elsewhere, such as in an alert, keeps it.
  // Losing focus is also what ends editing and stops the checker's timer.
  if (QWidget* focus = QApplication::focusWidget();
      focus != nullptr && view()->isAncestorOf(focus)) {
    focus->clearFocus();
  }
  if (platform::Window* window = this->window()) platform::Keyboard::Hide(window);
}

}  // namespace qv::screens
