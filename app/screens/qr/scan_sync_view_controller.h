// The QR scanner: it reads a code from the platform's QR source (a desktop has no camera, so the
// user points it at a picture of a code instead) and hands the first code's text to the screen
// that opened it; a second input method takes the text typed by hand.
#ifndef QV_APP_SCREENS_QR_SCAN_SYNC_VIEW_CONTROLLER_H_
#define QV_APP_SCREENS_QR_SCAN_SYNC_VIEW_CONTROLLER_H_

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTextEdit>
#include <atomic>
#include <functional>
#include <memory>

#include "app/platform/serial_queue.h"
#include "app/platform/view_controller.h"
#include "app/screens/qr/qr_code_scan_delegate.h"
#include "app/screens/qr/qu_scanning_view.h"

namespace qv::platform {
struct Notification;
}

namespace qv::screens {

class QuScanningView;

// Thread contract: the screen lives on the main thread. Codes arrive on the serial queue
// "myQueue"; from there only the shared reading state (atomics) is touched, and the rest is sent
// to the main thread, from where the receiver is called queued on its own thread.
class ScanSyncViewController : public platform::ViewController {
  Q_OBJECT

 public:
  // Asks the user for a picture of a code; an empty answer means none was chosen.
  using ImageChooser = std::function<QString(QWidget* parent)>;

  explicit ScanSyncViewController(QObject* parent = nullptr);
  ~ScanSyncViewController() override;

  static void setImageChooser(ImageChooser chooser);

  void setPromptTitleForQr(const QString& prompt) { promptTitleForQr_ = prompt; }
  QString promptTitleForQr() const { return promptTitleForQr_; }
  // The receiver: a QObject that implements QrCodeScanDelegate (and, optionally, QrInputReceiver).
  // Held weakly.
  void setAnswerTo(QObject* receiver);
  QObject* answerTo() const { return answerTo_; }

  bool startReading();
  void stopReading();
  void startStopReading();
  void switchInputMethod();
  void switchInput();
  void loadBeepSound();
  // The image-file button: reads the codes of the chosen picture.
  void openImageFile();
  void readImageFile(const QString& path);
  // A code read on "myQueue".
  void captureOutput(const QString& text);

  // State, for tests.
  bool isReading() const { return isReading_; }
  bool hasSession() const { return session_; }
  bool dataReturned() const { return state_->data_returned.load(); }
  int beeps() const { return state_->beeps.load(); }
  QTextEdit* textPromt() const { return textPromt_; }
  QTextEdit* userInputTextView() const { return userInputTextView_; }
  QWidget* viewPreview() const { return viewPreview_; }
  QLabel* cameraNotice() const { return cameraNotice_; }
  QLabel* lblStatus() const { return lblStatus_; }
  // The scanning overlay while a reading runs, else nullptr.
  QWidget* scanningView() const { return scanning_; }
  QString placeHolderInTextview() const { return placeHolderInTextview_; }

 protected:
  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  void prepareForSegueSender(platform::StoryboardSegue& segue, QObject* sender) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // What the reading on "myQueue" shares with the screen.
  struct Reading {
    std::atomic<bool> data_returned{false};
    std::atomic<bool> is_reading{false};
    std::atomic<int> beeps{0};
    std::atomic<bool> has_player{false};
  };

  // Reads the camera (an empty picture) or that one picture; false when the camera is missing.
  bool beginReading(const QString& picture);
  void addCameraNotice();
  void placeCameraNotice();
  void keyBoardShow(const platform::Notification& note);
  void keyBoardHide(const platform::Notification& note);
  void deliver(const QString& text);
  // The picture held no code: the reading ends and the user is told.
  void noCodeInPicture();

  platform::SerialQueue queue_{"myQueue"};
  std::shared_ptr<Reading> state_ = std::make_shared<Reading>();
  QPointer<QObject> answerTo_;
  QString promptTitleForQr_;
  QString placeHolderInTextview_;
  bool isReading_ = false;
  bool session_ = false;
  QPointer<QWidget> viewPreview_;
  QPointer<QLabel> lblStatus_;
  QPointer<QTextEdit> userInputTextView_;
  QTextEdit* textPromt_ = nullptr;
  QPointer<QLabel> cameraNotice_;
  QPointer<QuScanningView> scanning_;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_QR_SCAN_SYNC_VIEW_CONTROLLER_H_
