// A small screen that asks the user to mark a file as a favourite and wait for its download before
// opening it again; the word for favourite is a link back to the previous screen. A scene of the
// storyboard "Sync" that no screen opens. It records no analytics, whatever its name says.
#ifndef QV_APP_SHELL_QU_NT_ANALYSIS_H_
#define QV_APP_SHELL_QU_NT_ANALYSIS_H_

#include <QPointer>
#include <QTextBrowser>
#include <QUrl>

#include "app/platform/view_controller.h"

namespace qv::shell {

inline const QString kNtAnalysisPrompt =
    QStringLiteral("请收藏该文件，等待自动下载完成后再尝试打开");
inline const QString kNtAnalysisLinkWord = QStringLiteral("收藏");
inline const QString kNtAnalysisLink = QStringLiteral("quorvel://handle-string-tapped");

// Thread contract: main thread only.
class QuNtAnalysis : public platform::ViewController {
  Q_OBJECT

 public:
  explicit QuNtAnalysis(QObject* parent = nullptr);

  static void RegisterScenes();

  // The link action: the link word's own range pops back and answers false; any other link
  // answers true (the platform opens it).
  bool textViewShouldInteractWithURLInRange(QTextBrowser* text_view, const QUrl& url, int start,
                                            int length);

  QTextBrowser* promt() const { return promt_; }

 protected:
  void loadView() override;
  void viewDidLoad() override;

 private:
  void anchorClicked(const QUrl& url);

  QPointer<QTextBrowser> promt_;
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_QU_NT_ANALYSIS_H_
