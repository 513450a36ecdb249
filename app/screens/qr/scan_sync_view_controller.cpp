/*
 * Reads a QR code through platform::QrSource, from the camera or from one picture file, and passes
 * its text to answerTo_. beginReading() starts the source and lays the sweep over the preview; the
 * source's callbacks hop to the main thread, where stopReading() ends the session before deliver()
 * queues the call to the receiver. Showing the screen tries the camera, and hiding it stops the
 * reading. switchInputMethod() puts a text box in the preview's place, and viewWillDisappear()
 * hands over what was typed if no code has been returned.
 */
#include "app/screens/qr/scan_sync_view_controller.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QRect>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/platform/animator.h"
#include "app/platform/bar_items.h"
#include "app/platform/dispatch.h"
#include "app/platform/file_dialog.h"
#include "app/platform/keyboard.h"
#include "app/platform/notification_center.h"
#include "app/platform/qr_source.h"
#include "app/platform/storyboard.h"
#include "app/screens/qr/qu_scanning_view.h"
#include "app/shell/platform_log.h"

namespace qv::screens {

namespace {

// One chooser serves all instances, as a function-local static made on first use. While it is
// empty, openImageFile() falls back to the platform's file dialog.
ScanSyncViewController::ImageChooser& Chooser() {
  static ScanSyncViewController::ImageChooser chooser;
  return chooser;
}

const QString kCameraNotice = QStringLiteral(
    "需要为 夸维尔 打开相机访问权限，请导航至 设置-->隐私-->相机， 打开夸维尔一栏右侧的开关。");

const QString kNoCodeInPicture = QStringLiteral("图片中没有找到二维码");

}  // namespace

ScanSyncViewController::ScanSyncViewController(QObject* parent) : platform::ViewController(parent) {
  setRestorationIdentifier(QStringLiteral("ScanSyncViewController"));
}

// The observers capture a bare this, so they must go before the object does. The source is stopped
// through a static call that names no screen, hence the check of session_: a screen with no
// reading of its own must not end another's.
ScanSyncViewController::~ScanSyncViewController() {
  platform::NotificationCenter::Default().RemoveObserver(this);
  if (session_) platform::QrSource::stopReading();
}

void ScanSyncViewController::setImageChooser(ImageChooser chooser) {
  Chooser() = std::move(chooser);
}

void ScanSyncViewController::setAnswerTo(QObject* receiver) { answerTo_ = receiver; }

void ScanSyncViewController::loadView() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("scanView"));
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(10, 10, 10, 10);
  textPromt_ = new QTextEdit(view);
  textPromt_->setObjectName(QStringLiteral("textPromt"));
  textPromt_->setReadOnly(true);
  textPromt_->setAcceptRichText(false);
  textPromt_->setFixedHeight(60);
  layout->addWidget(textPromt_);
  auto* preview = new QWidget(view);
  preview->setObjectName(QStringLiteral("viewPreview"));
  preview->setMinimumHeight(240);
  viewPreview_ = preview;
  layout->addWidget(preview, 1);
  auto* status = new QLabel(view);
  status->setObjectName(QStringLiteral("lblStatus"));
  lblStatus_ = status;
  layout->addWidget(status);
  auto* image = new QPushButton(QStringLiteral("从图片读取"), view);
  image->setObjectName(QStringLiteral("scanFromImage"));
  QObject::connect(image, &QPushButton::clicked, this, [this] { openImageFile(); });
  layout->addWidget(image);
  auto* manual = new QPushButton(QStringLiteral("手动输入"), view);
  manual->setObjectName(QStringLiteral("scanSwitchInput"));
  QObject::connect(manual, &QPushButton::clicked, this, [this] { switchInputMethod(); });
  layout->addWidget(manual);
  // The view is a plain QWidget, so the filter is how this class learns of its resizes; the camera
  // notice lies outside the layout and has to be moved by hand.
  view->installEventFilter(this);
  setView(view);
}

void ScanSyncViewController::viewDidLoad() {
  session_ = false;
  isReading_ = false;
  setTitle(QStringLiteral("添加备份"));
  // The default fills in only when the opener set no prompt. setPromptTitleForQr() changes just
  // the string, so a prompt set after this point does not reach the text box.
  if (promptTitleForQr_.isEmpty()) promptTitleForQr_ = QStringLiteral("Scanning qr code ...");
  placeHolderInTextview_ = QStringLiteral("我的电脑;/home/me/文档");
  textPromt_->setPlainText(promptTitleForQr_);
  loadBeepSound();
}

void ScanSyncViewController::viewWillAppear(bool) {
  // A message about a picture read before belongs to that picture, not to the camera that is
  // tried anew here (the screen comes back from another tab, for example).
  if (lblStatus_) lblStatus_->clear();
  if (!startReading()) addCameraNotice();
}

// The label is made at the first failure and shown again at later ones, so repeated visits without
// a camera do not pile up labels.
void ScanSyncViewController::addCameraNotice() {
  if (userInputTextView_) return;  // typing by hand has taken the picture's place
  if (cameraNotice_) {
    cameraNotice_->show();
    return;
  }
  QWidget* main = view();
  auto* label = new QLabel(kCameraNotice, main);
  label->setObjectName(QStringLiteral("cameraNotice"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  cameraNotice_ = label;
  placeCameraNotice();
  label->show();
  label->raise();
}

// Centres a box 62% of the view's width and 125 high; 62.5 is half that height. In a view of 400 x
// 600 the width is 248, x is (400 - 248) / 2 = 76 and y is 237.5, cut to 237. Does nothing until
// the notice exists.
void ScanSyncViewController::placeCameraNotice() {
  if (!cameraNotice_) return;
  QWidget* main = view();
  const int width = static_cast<int>(0.62 * main->width());
  cameraNotice_->setGeometry((main->width() - width) / 2,
                             static_cast<int>(main->height() / 2.0 - 62.5), width, 125);
}

bool ScanSyncViewController::eventFilter(QObject* watched, QEvent* event) {
  // The notice keeps its place as the view takes its final size.
  if (watched == view() && event->type() == QEvent::Resize) placeCameraNotice();
  // The event is passed on after the notice has moved, so the resize still reaches the view and
  // its layout.
  return platform::ViewController::eventFilter(watched, event);
}

// Pairs with viewDidDisappear(), which removes both observers. Without that, each new appearance
// would add another pair and one keyboard notice would move the box more than once.
void ScanSyncViewController::viewDidAppear(bool) {
  platform::NotificationCenter& center = platform::NotificationCenter::Default();
  center.AddObserver(this, platform::kKeyboardWillShow,
                     [this](const platform::Notification& n) { keyBoardShow(n); });
  center.AddObserver(this, platform::kKeyboardWillHide,
                     [this](const platform::Notification& n) { keyBoardHide(n); });
}

void ScanSyncViewController::viewDidDisappear(bool) {
  platform::NotificationCenter::Default().RemoveObserver(this, platform::kKeyboardWillShow);
  platform::NotificationCenter::Default().RemoveObserver(this, platform::kKeyboardWillHide);
}

void ScanSyncViewController::viewWillDisappear(bool) {
  stopReading();
  // A scanned code wins over typed text. Once data_returned is set, nothing in this class clears
  // it, so from then on this instance sends no typed text.
  if (state_->data_returned.load()) return;
  if (!userInputTextView_ || userInputTextView_->toPlainText().isEmpty()) return;
  // QrInputReceiver is optional: a receiver that lacks it, or one already destroyed, makes the
  // cast null and the text is dropped. Unlike deliver(), this calls the receiver directly, before
  // the method returns.
  if (auto* receiver = dynamic_cast<QrInputReceiver*>(answerTo_.data())) {
    receiver->inputFinishedWithString(userInputTextView_->toPlainText());
  }
}

bool ScanSyncViewController::startReading() { return beginReading(QString()); }

bool ScanSyncViewController::beginReading(const QString& picture) {
  // The callbacks own a share of the state, so a code that arrives after the screen is gone still
  // finds live atomics. The screen itself is held weakly, and self is tested only on the main
  // thread, where the screen lives.
  std::shared_ptr<Reading> state = state_;
  QPointer<ScanSyncViewController> self(this);
  platform::QrSource::OnCode on_code = [state, self](const QString& text) {
    // On "myQueue": only the shared state here; the rest goes to the main thread.
    if (text.isEmpty()) return;
    state->is_reading = false;
    // The beep is counted here on the queue, but the bell is rung in the main-thread part below.
    if (state->has_player.load()) ++state->beeps;
    platform::DispatchMainAsync([self, text] {
      if (!self) return;
      // The session and its overlay end before the receiver is told, so whatever it does next
      // starts with this reading already stopped.
      self->stopReading();
      self->isReading_ = false;
      if (self->state_->has_player.load()) QApplication::beep();
      self->deliver(text);
    });
    state->data_returned = true;
  };
  platform::QrSource::OnNone on_none = [self] {
    platform::DispatchMainAsync([self] {
      if (self) self->noCodeInPicture();
    });
  };
  if (picture.isEmpty()) {
    QString error;
    // A failed start returns before session_ is set or an overlay is made, so there is nothing to
    // undo; the caller answers false with the camera notice. The picture branch always ends in
    // true, and a picture without a code is reported later through on_none.
    if (!platform::QrSource::startReading(queue_, on_code, &error, on_none)) {
      shell::PlatformLog(error);
      return false;
    }
  } else {
    platform::QrSource::readImageFile(picture, queue_, on_code, on_none);
  }
  session_ = true;
  state_->is_reading = true;
  if (lblStatus_) lblStatus_->clear();
  if (viewPreview_) {
    // Made without a parent and attached afterwards on purpose: setParent() sends the ParentChange
    // event that starts the sweep. With the parent passed to the constructor,
    // QuScanningView::event() could not see the change, since virtual calls made while the base is
    // being built stay in the base.
    auto* scanning = new QuScanningView(viewPreview_->rect());
    scanning->setParent(viewPreview_);
    scanning->show();
    scanning_ = scanning;
  }
  return true;
}

// Does in one call what on_code splits between the queue and the main thread. stopReading()
// touches the overlay widget, so call this on the main thread.
void ScanSyncViewController::captureOutput(const QString& text) {
  if (text.isEmpty()) return;
  state_->is_reading = false;
  if (state_->has_player.load()) ++state_->beeps;
  stopReading();
  isReading_ = false;
  deliver(text);
  // deliver() has only queued its call, so a receiver on this same thread runs after the flag is
  // set.
  state_->data_returned = true;
}

void ScanSyncViewController::deliver(const QString& text) {
  // The receiver hears the code on its own thread, queued, never on the scanner's queue.
  QObject* receiver = answerTo_.data();
  // The receiver is typed as a plain QObject, so the cast finds out whether it takes codes; one
  // that does not is passed over silently.
  if (receiver == nullptr || dynamic_cast<QrCodeScanDelegate*>(receiver) == nullptr) return;
  // The receiver may be destroyed between queueing and running, so the queued call looks it up
  // again through a weak pointer.
  QPointer<QObject> weak(receiver);
  QMetaObject::invokeMethod(
      receiver,
      [weak, text] {
        if (auto* delegate = dynamic_cast<QrCodeScanDelegate*>(weak.data())) {
          delegate->qrScannerFinishedWithData(text);
        }
      },
      Qt::QueuedConnection);
}

// Runs on the main thread, sent there by on_none. The message stays until the next reading starts
// or the screen appears again, both of which clear lblStatus_.
void ScanSyncViewController::noCodeInPicture() {
  stopReading();
  isReading_ = false;
  if (lblStatus_) lblStatus_->setText(kNoCodeInPicture);
}

// Can be called with nothing running: session_ guards the source and scanning_ the overlay. It
// leaves isReading_ alone, which is the caller's to update.
void ScanSyncViewController::stopReading() {
  if (session_) platform::QrSource::stopReading();
  session_ = false;
  state_->is_reading = false;
  if (scanning_) {
    // deleteLater() frees the overlay only once control is back in the event loop; hiding it takes
    // it off the preview now.
    scanning_->hide();
    scanning_->deleteLater();
  }
  scanning_ = nullptr;
}

void ScanSyncViewController::startStopReading() {
  if (isReading_) {
    stopReading();
  } else if (!startReading()) {
    addCameraNotice();
  }
  isReading_ = !isReading_;
}

void ScanSyncViewController::openImageFile() {
  const QString path = Chooser() ? Chooser()(view())
                                 : platform::GetOpenFileName(
                                       view(), QStringLiteral("选择二维码图片"),
                                       QStringLiteral("图片 (*.png *.jpg *.jpeg *.bmp *.gif)"));
  if (!path.isEmpty()) readImageFile(path);
}

void ScanSyncViewController::readImageFile(const QString& path) {
  // scanning_ holds a single overlay and beginReading() overwrites it. Without this stop, the
  // overlay of a running camera reading would be left on the preview with nothing pointing to it.
  stopReading();
  // This one picture only: the next reading (this screen shown again, or a new scanner) finds
  // the camera as it was.
  beginReading(path);
  // With this set, the next startStopReading() ends the picture's reading instead of trying the
  // camera.
  isReading_ = true;
  if (cameraNotice_) cameraNotice_->hide();
}

void ScanSyncViewController::switchInputMethod() {
  QWidget* main = view();
  auto* layout = qobject_cast<QBoxLayout*>(main->layout());
  // Only the first switch builds the box and places it in the layout. A later call reuses it, but
  // still empties it and gives it the focus.
  const bool made_now = !userInputTextView_;
  if (made_now) {
    auto* text = new QTextEdit;
    text->setObjectName(QStringLiteral("userInputTextView"));
    text->setAcceptRichText(false);
    text->setStyleSheet(QStringLiteral("background: yellow"));
    userInputTextView_ = text;
  }
  stopReading();
  // The example entry is a hint, not text: typing starts in an empty box.
  userInputTextView_->clear();
  userInputTextView_->setPlaceholderText(placeHolderInTextview_);
  // The box takes the top half of the picture's place, and keeps it as the screen's width and
  // height change: the layout holds it, with an empty half of the same stretch below it.
  int at = layout != nullptr ? layout->indexOf(viewPreview_.data()) : -1;
  if (viewPreview_) {
    viewPreview_->hide();
    if (layout != nullptr) layout->removeWidget(viewPreview_);
    viewPreview_->deleteLater();
    // The QPointer would clear itself only when the deferred delete runs; until then
    // beginReading() would still lay an overlay on the dying preview.
    viewPreview_ = nullptr;
  }
  if (made_now) {
    userInputTextView_->setParent(main);
    if (layout != nullptr) {
      if (at < 0) at = 1;  // below the prompt
      layout->insertWidget(at, userInputTextView_, 1);
      layout->insertStretch(at + 1, 1);
    }
    userInputTextView_->show();
    userInputTextView_->raise();
  }
  // The camera notice is the picture's message; where the user types, it would lie under the
  // box and say nothing about it.
  if (cameraNotice_) cameraNotice_->hide();
  userInputTextView_->setFocus();
}

void ScanSyncViewController::switchInput() {
  performSegueWithIdentifierSender("QrToType", nullptr);
}

void ScanSyncViewController::prepareForSegueSender(platform::StoryboardSegue&, QObject*) {
  navigationItem()->setBackBarButtonItem(new platform::BarButtonItem(QStringLiteral("DeviceList")));
}

void ScanSyncViewController::loadBeepSound() {
  // No sound file ships with the desktop build: the desktop's bell stands in for the "beep".
  if (QApplication::instance() == nullptr) {
    shell::PlatformLog(QStringLiteral("Could not play beep file."));
    shell::PlatformLog(QStringLiteral("no application to play the bell"));
    return;
  }
  // Gates both the beep count and the bell: with no application object the flag stays false and
  // codes are read in silence.
  state_->has_player = true;
}

void ScanSyncViewController::keyBoardShow(const platform::Notification& note) {
  const QRect keyboard = note.user_info.value(platform::kKeyboardFrameEndKey).toRect();
  shell::PlatformLog(QString::asprintf("y of keyboard: %lf", static_cast<double>(keyboard.y())));
  if (!userInputTextView_) return;
  QRect frame = userInputTextView_->geometry();
  // geometry() is relative to the parent, so the box is mapped to the window before it is compared
  // with the keyboard's frame, which must be in window coordinates too.
  const QRect in_main = QRect(
      userInputTextView_->parentWidget()->mapTo(view()->window(), frame.topLeft()), frame.size());
  if (in_main.bottom() + 1 <= keyboard.y()) return;
  // bottom() is the last row inside the box, so + 1 gives its edge. With that edge at 380 and the
  // keyboard's top at 300 the shift is 380 - 295 = 85, which leaves a gap of 5.
  const int shift = in_main.bottom() + 1 - (keyboard.y() - 5);
  frame.moveTop(frame.y() - shift);
  // The move takes 1000 ms, and the box may be destroyed in that time.
  QPointer<QTextEdit> text = userInputTextView_;
  const QRect from = userInputTextView_->geometry();
  platform::Animator::instance().animate(userInputTextView_, QStringLiteral("keyboard"), from,
                                         frame, 1000, [text](const QVariant& v) {
                                           if (text) text->setGeometry(v.toRect());
                                         });
}

void ScanSyncViewController::keyBoardHide(const platform::Notification& note) {
  // The box exists only after switchInputMethod(), so before that a closing keyboard changes
  // nothing here.
  if (!userInputTextView_) return;
  const QRect keyboard = note.user_info.value(platform::kKeyboardFrameEndKey).toRect();
  QRect frame = userInputTextView_->geometry();
  frame.setHeight(frame.height() + keyboard.height());
  QPointer<QTextEdit> text = userInputTextView_;
  platform::Animator::instance().animate(userInputTextView_, QStringLiteral("keyboard"),
                                         userInputTextView_->geometry(), frame, 1000,
                                         [text](const QVariant& v) {
                                           if (text) text->setGeometry(v.toRect());
                                         });
}

}  // namespace qv::screens
