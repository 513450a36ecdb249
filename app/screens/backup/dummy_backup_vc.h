// The backup tab's root: phone backup is not offered yet. The screen announces it and asks
// whether the user wants it; an answer only shows a thank-you line. Neither the answer is sent
// nor stored; only the fact that the user answered survives a restart, by state restoration.
#ifndef QV_APP_SCREENS_BACKUP_DUMMY_BACKUP_VC_H_
#define QV_APP_SCREENS_BACKUP_DUMMY_BACKUP_VC_H_

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "app/platform/view_controller.h"

namespace qv::screens {

inline const QString kPreservationArchiveKeyStatSent =
    QStringLiteral("kPreservationArchiveKeyStatSent");
inline const QString kBackupThanks = QStringLiteral("感谢使用本软件！");

// Thread contract: main thread only.
class DummyBackupVC : public platform::ViewController {
  Q_OBJECT

 public:
  explicit DummyBackupVC(QObject* parent = nullptr);

  // The scene "BackupRoot" of the storyboard "Backup": a navigation controller around this screen.
  static void RegisterScenes();

  void need() { sendPollResult(true); }
  void noneed() { sendPollResult(false); }
  void sendPollResult(bool flag);

  void encodeRestorableStateWithCoder(platform::Coder& coder) const override;
  void decodeRestorableStateWithCoder(const platform::Coder& coder) override;

  bool hasSentStat() const { return has_sent_stat_; }
  // Opacity of a part (1 when fully shown).
  static double alphaOf(const QWidget* widget);
  QLabel* message1() const { return message1_; }
  QLabel* message2() const { return message2_; }
  QPushButton* button1() const { return button1_; }
  QPushButton* button2() const { return button2_; }
  QLabel* l() const { return l_; }

 protected:
  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QLabel> message1_;  // the announcement (a read-only text)
  QPointer<QLabel> message2_;
  QPointer<QPushButton> button1_;
  QPointer<QPushButton> button2_;
  QPointer<QLabel> l_;
  void centreThanks();

  bool has_sent_stat_ = false;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_BACKUP_DUMMY_BACKUP_VC_H_
