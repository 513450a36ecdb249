// The QR scanner over the platform's QR source (no camera, a picture of a code, typed text) and
// the share screen's code, read back with zbar.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <memory>

#include "app/platform/animator.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/qr_code.h"
#include "app/platform/qr_source.h"
#include "app/platform/serial_queue.h"
#include "app/platform/tab_bar_controller.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"
#include "app/screens/qr/qu_scanning_view.h"
#include "app/screens/qr/scan_sync_view_controller.h"
#include "app/screens/qr/share_sync_view_controller.h"

namespace qv::screens {
namespace {

using platform::testing::UiTestHarness;

// A receiver of the scanner's result that notes where it was called.
class Receiver : public QObject, public QrCodeScanDelegate {
 public:
  QStringList codes;
  // The two flags start at the passing value and stick once a call breaks them, so they mean
  // something only after codes is seen to hold an entry.
  bool on_main_thread = true;
  bool on_scanner_queue = false;
  void qrScannerFinishedWithData(const QString& data) override {
    codes << data;
    on_main_thread = on_main_thread && QThread::currentThread() == qApp->thread();
    on_scanner_queue = on_scanner_queue || platform::SerialQueue::CurrentLabel() == "myQueue";
  }
};

// One that also takes typed text.
class TypingReceiver : public Receiver, public QrInputReceiver {
 public:
  QStringList typed;
  void inputFinishedWithString(const QString& text) override { typed << text; }
};

// Each test gets a new harness and starts without a camera; a test that wants a picture read as
// the source sets it before it opens the scanner.
class QrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<UiTestHarness>();
    platform::QrSource::useNoCamera();
  }
  void TearDown() override {
    // The screens are taken down and pending events run while the harness still exists. The QR
    // source and the image chooser are static settings and would otherwise carry over into the
    // next test.
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
    platform::QrSource::useNoCamera();
    ScanSyncViewController::setImageChooser({});
    harness_.reset();
  }

  // The scanner pushed over a plain screen, as the sync list's segue does.
  ScanSyncViewController* Open(QObject* receiver, const QString& prompt = {}) {
    // nav_ always refers to the latest navigation stack, and Close pops from that one.
    nav_ = new platform::NavigationController(new platform::ViewController);
    harness_->window().setRootViewController(nav_);
    harness_->drain();
    auto* scanner = new ScanSyncViewController;
    // An empty prompt is not passed on, so the scanner keeps its own default text, which the first
    // test checks.
    if (!prompt.isEmpty()) scanner->setPromptTitleForQr(prompt);
    // The prompt and the receiver are set before the push, so the scanner has both by the time it
    // is shown.
    scanner->setAnswerTo(receiver);
    nav_->pushViewControllerAnimated(scanner, false);
    harness_->drain();
    return scanner;
  }

  // Leaves the scanner by popping it, as a user going back would; the typing tests rely on this to
  // trigger the handing over of the text.
  void Close() {
    nav_->popViewControllerAnimated(false);
    harness_->drain();
  }

  QString CodeImage(const QString& text) {
    const QString path = dir_.filePath(QStringLiteral("code.png"));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns the
    // path. The file name is fixed, so a second call in one test overwrites the first picture.
    EXPECT_TRUE(platform::QrCode::encode(text, 6).save(path));
    return path;
  }

  std::unique_ptr<UiTestHarness> harness_;
  platform::NavigationController* nav_ = nullptr;
  QTemporaryDir dir_;
};

TEST_F(QrTest, WithoutACameraTheNoticeShowsAndNoSessionRuns) {
  Receiver receiver;
  ScanSyncViewController* scanner = Open(&receiver);
  // ASSERT ends the test here, before the next lines would use a null pointer.
  ASSERT_NE(nullptr, scanner->cameraNotice());
  EXPECT_TRUE(scanner->cameraNotice()->isVisible());
  EXPECT_TRUE(scanner->cameraNotice()->text().startsWith(QStringLiteral("需要为 夸维尔 打开相机")));
  EXPECT_FALSE(scanner->hasSession());
  EXPECT_EQ(nullptr, harness_->find(QStringLiteral("QuScanningView")));
  EXPECT_EQ(QStringLiteral("添加备份"), scanner->title());
  // The presenter set no prompt.
  EXPECT_EQ(QStringLiteral("Scanning qr code ..."), scanner->textPromt()->toPlainText());
  harness_->screenshot(QStringLiteral("qr-scanner-no-camera-unit"));
  Close();
  scanner = Open(&receiver, QStringLiteral("请扫描"));
  EXPECT_EQ(QStringLiteral("请扫描"), scanner->textPromt()->toPlainText());
}

TEST_F(QrTest, APictureOfACodeReachesTheReceiverOnItsOwnThread) {
  Receiver receiver;
  // Set before Open, because the scanner is to find this picture as its source when it is shown.
  platform::QrSource::useImageFile(CodeImage(QStringLiteral("我的电脑;/home/me/照片")));
  ScanSyncViewController* scanner = Open(&receiver);
  EXPECT_EQ(nullptr, scanner->cameraNotice());
  // The wait keeps the event loop running, which a call queued to this thread needs in order to
  // arrive.
  ASSERT_TRUE(QTest::qWaitFor([&receiver] { return !receiver.codes.isEmpty(); }, 10000));
  // Lets a possible second delivery arrive as well; the list comparison below checks the number of
  // codes along with the text.
  harness_->drain();
  EXPECT_EQ(QStringList{QStringLiteral("我的电脑;/home/me/照片")}, receiver.codes);
  EXPECT_TRUE(receiver.on_main_thread);
  EXPECT_FALSE(receiver.on_scanner_queue);
  EXPECT_TRUE(scanner->dataReturned());
  EXPECT_FALSE(scanner->hasSession());  // the reading stopped
  EXPECT_EQ(1, scanner->beeps());
}

TEST_F(QrTest, TheImageButtonReadsTheChosenPicture) {
  Receiver receiver;
  // Opened without a camera or a source picture, so the code can come only from the picture chosen
  // below.
  ScanSyncViewController* scanner = Open(&receiver);
  const QString path = CodeImage(QStringLiteral("书房电脑;/data/同步"));
  // The chooser is static and stays set until TearDown, so the path is captured by value.
  ScanSyncViewController::setImageChooser([path](QWidget*) { return path; });
  ASSERT_TRUE(harness_->tap(QStringLiteral("scanFromImage")));
  ASSERT_TRUE(QTest::qWaitFor([&receiver] { return !receiver.codes.isEmpty(); }, 10000));
  // value(0) gives an empty string on an empty list instead of failing inside Qt.
  EXPECT_EQ(QStringLiteral("书房电脑;/data/同步"), receiver.codes.value(0));
  EXPECT_TRUE(receiver.on_main_thread);
  EXPECT_TRUE(scanner->dataReturned());
  // Choosing nothing reads nothing.
  ScanSyncViewController::setImageChooser([](QWidget*) { return QString(); });
  ASSERT_TRUE(harness_->tap(QStringLiteral("scanFromImage")));
  // The count still includes the code from the first picture, so 1 means that nothing was added.
  EXPECT_EQ(1, receiver.codes.size());
}

TEST_F(QrTest, TypedTextGoesOnlyToAReceiverThatTakesIt) {
  TypingReceiver typing;
  // The parts of this test differ in the receiver and in what happened before leaving. The text is
  // checked after Close, since leaving the screen is what hands it over.
  ScanSyncViewController* scanner = Open(&typing);
  ASSERT_TRUE(harness_->tap(QStringLiteral("scanSwitchInput")));
  ASSERT_NE(nullptr, scanner->userInputTextView());
  EXPECT_EQ(nullptr, scanner->viewPreview());
  // The example entry is a placeholder: the box holds no text of its own.
  EXPECT_EQ(scanner->placeHolderInTextview(), scanner->userInputTextView()->placeholderText());
  EXPECT_TRUE(scanner->userInputTextView()->toPlainText().isEmpty());
  scanner->userInputTextView()->setPlainText(QStringLiteral("客厅电脑;/srv/共享"));
  Close();
  EXPECT_EQ(QStringList{QStringLiteral("客厅电脑;/srv/共享")}, typing.typed);

  // Leaving with the box untouched hands over nothing: the example is not the user's text.
  TypingReceiver untouched;
  scanner = Open(&untouched);
  ASSERT_TRUE(harness_->tap(QStringLiteral("scanSwitchInput")));
  Close();
  EXPECT_TRUE(untouched.typed.isEmpty());

  Receiver plain;
  scanner = Open(&plain);
  ASSERT_TRUE(harness_->tap(QStringLiteral("scanSwitchInput")));
  scanner->userInputTextView()->setPlainText(QStringLiteral("x;/y"));
  Close();
  // This receiver has no inputFinishedWithString; the check is that typed text does not reach it
  // as a scanned code instead.
  EXPECT_TRUE(plain.codes.isEmpty());

  // After a code was read, leaving hands over no typed text.
  TypingReceiver after;
  platform::QrSource::useImageFile(CodeImage(QStringLiteral("读到的")));
  scanner = Open(&after);
  // The code has to be read before the text is typed, or this would repeat the first part of the
  // test.
  ASSERT_TRUE(QTest::qWaitFor([&after] { return !after.codes.isEmpty(); }, 10000));
  ASSERT_TRUE(harness_->tap(QStringLiteral("scanSwitchInput")));
  scanner->userInputTextView()->setPlainText(QStringLiteral("typed;/later"));
  Close();
  EXPECT_TRUE(after.typed.isEmpty());
}

// Where a widget lies in the screen's view.
QRect InView(QWidget* widget, QWidget* view) {
  // Both corners of a comparison have to be in the same coordinates, so positions are mapped to
  // the screen's view, whatever the widget's direct parent is.
  return QRect(widget->mapTo(view, QPoint(0, 0)), widget->size());
}

// The typing box takes the top half of the picture's place at any width: inside the screen, as
// wide as the rest of its content, clear of the status line below it; the camera notice is not
// left lying under the box.
TEST_F(QrTest, TheManualBoxLaysItselfOutForTheWidth) {
  // A plain white picture is readable as an image but holds no code, so the scanner ends up
  // showing its status line.
  const QString blank = dir_.filePath(QStringLiteral("blank.png"));
  QImage white(300, 300, QImage::Format_RGB32);
  white.fill(Qt::white);
  ASSERT_TRUE(white.save(blank));
  const struct {
    const char* name;
    bool picture_first;
  } cases[] = {{"straight from the camera notice", false}, {"after a picture without code", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    ScanSyncViewController* scanner = Open(&receiver);
    if (c.picture_first) {
      ScanSyncViewController::setImageChooser([blank](QWidget*) { return blank; });
      ASSERT_TRUE(harness_->tap(QStringLiteral("scanFromImage")));
      // This status text says that no code was found in the picture; waiting for it makes sure the
      // reading is over before the box is opened.
      ASSERT_TRUE(QTest::qWaitFor(
          [scanner] {
            return scanner->lblStatus()->text() == QStringLiteral("图片中没有找到二维码");
          },
          10000));
      harness_->drain();
    }
    ASSERT_TRUE(harness_->tap(QStringLiteral("scanSwitchInput")));
    QTextEdit* box = scanner->userInputTextView();
    ASSERT_NE(nullptr, box);
    QWidget* view = scanner->view();
    // The widths grow and then return to the first, so the layout is checked when shrinking as
    // well.
    for (const int width : {320, 375, 1000, 320}) {
      SCOPED_TRACE(width);
      harness_->window().resize(width, 600);
      harness_->drain();
      // Running animations are brought to their end, so the rectangles below are final positions
      // and not ones in between.
      platform::Animator::instance().finishAll();
      const QRect placed = InView(box, view);
      const QRect prompt = InView(scanner->textPromt(), view);
      EXPECT_TRUE(box->isVisible());
      EXPECT_EQ(prompt.left(), placed.left());
      EXPECT_EQ(prompt.right(), placed.right()) << "the box is " << placed.width() << " wide";
      // QRect::right() is left + width - 1, so in a view 320 wide the last allowed column is 319.
      EXPECT_LE(placed.right(), view->width() - 1);
      EXPECT_GT(placed.top(), prompt.bottom());
      QLabel* status = scanner->lblStatus();
      // The status line is required to be visible only after a picture, as only that case has
      // waited for a message in it.
      if (c.picture_first) {
        EXPECT_TRUE(status->isVisible());
        EXPECT_FALSE(placed.intersects(InView(status, view))) << "the status line is covered";
      }
      harness_->screenshot(QStringLiteral("qr-manual-input-%1-%2")
                               .arg(c.picture_first ? "picture" : "notice")
                               .arg(width));
      QLabel* notice = scanner->cameraNotice();
      // The notice may be gone or merely hidden; if it still shows, it must not share any area
      // with the box.
      if (notice != nullptr && notice->isVisible()) {
        EXPECT_FALSE(placed.intersects(InView(notice, view))) << "the notice lies under the box";
      }
    }
    Close();
    // Undoes the height of 600 used in the loop, so the next case does not open its screen at that
    // size.
    harness_->window().resize(320, 568);
    harness_->drain();
  }
}

// A picture read once is not the scanner's camera: the scanner opened again, or shown again after
// another tab, has none, says so, and carries no word of the earlier picture.
TEST_F(QrTest, AScannerShownAgainForgetsThePictureChosenBefore) {
  const QString blank = dir_.filePath(QStringLiteral("blank.png"));
  QImage white(300, 300, QImage::Format_RGB32);
  white.fill(Qt::white);
  ASSERT_TRUE(white.save(blank));
  const struct {
    const char* name;
    bool by_tabs;
  } ways[] = {{"opened again", false}, {"back from another tab", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Receiver receiver;
    ScanSyncViewController* scanner = nullptr;
    platform::TabBarController* tabs = nullptr;
    if (way.by_tabs) {
      // The sync list's tab and the settings' tab, as the program shows them.
      tabs = new platform::TabBarController;
      // nav_ is set by hand here, because Open would make a plain navigation stack the root
      // instead of the tabs.
      nav_ = new platform::NavigationController(new platform::ViewController);
      tabs->setViewControllers(
          {nav_, new platform::NavigationController(new platform::ViewController)});
      harness_->window().setRootViewController(tabs);
      harness_->drain();
      scanner = new ScanSyncViewController;
      scanner->setAnswerTo(&receiver);
      nav_->pushViewControllerAnimated(scanner, false);
      harness_->drain();
    } else {
      scanner = Open(&receiver);
    }
    ScanSyncViewController::setImageChooser([blank](QWidget*) { return blank; });
    ASSERT_TRUE(harness_->tap(QStringLiteral("scanFromImage")));
    ASSERT_TRUE(QTest::qWaitFor(
        [scanner] {
          return scanner->lblStatus()->text() == QStringLiteral("图片中没有找到二维码");
        },
        10000));
    // The two ways differ in the object checked afterwards: switching tabs must bring back the
    // same scanner, still on top of its stack, while reopening makes a new one.
    if (way.by_tabs) {
      ASSERT_TRUE(harness_->tap(QStringLiteral("tab1")));
      EXPECT_FALSE(scanner->view()->isVisible());
      ASSERT_TRUE(harness_->tap(QStringLiteral("tab0")));
      ASSERT_EQ(scanner, nav_->topViewController());
    } else {
      Close();
      scanner = Open(&receiver);
    }
    harness_->drain();
    // Gives a late result from the earlier picture time to show up before the state is checked.
    QTest::qWait(200);
    harness_->drain();
    ASSERT_NE(nullptr, scanner->cameraNotice());
    EXPECT_TRUE(scanner->cameraNotice()->isVisible());
    EXPECT_FALSE(scanner->hasSession());
    // Either an empty text or a hidden label will do; a failure prints the leftover text.
    EXPECT_TRUE(scanner->lblStatus()->text().isEmpty() || !scanner->lblStatus()->isVisible())
        << scanner->lblStatus()->text().toStdString();
    harness_->screenshot(
        QStringLiteral("qr-scanner-shown-again-%1").arg(way.by_tabs ? "tabs" : "reopened"));
    // The receiver lives for one round of the loop, so the screens that refer to it are taken down
    // before it goes out of scope.
    harness_->window().setRootViewController(nullptr);
    harness_->drain();
  }
}

TEST_F(QrTest, ScanningViewSweepsItsLine) {
  QWidget parent;
  parent.resize(200, 300);
  auto* scanning = new QuScanningView(QRect(0, 0, 200, 300));
  // The view is built without a parent, and its measures follow from the rectangle alone: the line
  // is as wide as the view, 200, and 5 high.
  EXPECT_EQ(300, scanning->scanHeight());
  EXPECT_EQ(5, scanning->margin());
  EXPECT_EQ(5, scanning->line()->height());
  EXPECT_EQ(200, scanning->line()->width());
  scanning->setParent(&parent);
  // The sweep is looked for only after the view has a parent and events have run.
  harness_->drain(200);
  EXPECT_TRUE(platform::Animator::instance().isRunning(scanning->line(), "sweep"));
  // Deleting a child takes it off its parent's list, so parent does not delete it again at the end
  // of the test.
  delete scanning;
}

TEST_F(QrTest, ShareScreenDrawsOnlyAGivenText) {
  ShareSyncViewController empty;
  // Asking for the view loads it; with no text set, both the image and the label stay empty.
  empty.view();
  EXPECT_TRUE(empty.image().isNull());
  EXPECT_TRUE(empty.imageView()->pixmap().isNull());
  // Bytes handed over are kept, never drawn.
  empty.setDataToBeQrencoded(QByteArray("bytes"));
  EXPECT_EQ(QByteArray("bytes"), empty.getDataToBeQrencoded());

  ShareSyncViewController share;
  // The text has to be set before view() is called, because the code is drawn when the view loads.
  share.setStrToBeEncoded(QStringLiteral("同步目录;1a2b3c4d"));
  share.view();
  ASSERT_FALSE(share.image().isNull());
  // The drawn code is decoded again, so the test checks what a scanner would read and not just
  // that an image exists.
  EXPECT_EQ(QStringList{QStringLiteral("同步目录;1a2b3c4d")},
            platform::QrCode::decode(share.image()));
  // Setting the text later changes nothing until the view loads again.
  share.setStrToBeEncoded(QStringLiteral("later"));
  EXPECT_EQ(QStringList{QStringLiteral("同步目录;1a2b3c4d")},
            platform::QrCode::decode(share.image()));
  // Fast transformation repeats pixels without smoothing, which keeps the edges of the code's
  // squares sharp.
  const QImage doubled =
      ShareSyncViewController::resizeImage(share.image(), Qt::FastTransformation, 2.0);
  EXPECT_EQ(share.image().size() * 2, doubled.size());
}

}  // namespace
}  // namespace qv::screens
