/*
 * Shows a centred prompt in a text browser, one word of which is a link, and turns a click on that
 * word into a step back in the navigation stack. loadView builds the browser and viewDidLoad fills
 * its document, so they must run in that order. A click brings only a URL: the handler finds the
 * text range that carries it and passes that range to the public decision method, whose answer
 * says whether the URL goes to the platform's opener.
 */
#include "app/shell/qu_nt_analysis.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include "app/platform/navigation_controller.h"
#include "app/platform/storyboard.h"
#include "app/platform/url_opener.h"
#include "app/platform/window.h"
#include "app/shell/qu_appearance_utils.h"

namespace qv::shell {

QuNtAnalysis::QuNtAnalysis(QObject* parent) : platform::ViewController(parent) {}

void QuNtAnalysis::RegisterScenes() {
  platform::Storyboard::registerScene(QStringLiteral("Sync"), QStringLiteral("QuNtAnalysis"),
                                      [] { return new QuNtAnalysis; });
}

void QuNtAnalysis::loadView() {
  auto* view = new QWidget;
  auto* layout = new QVBoxLayout(view);
  promt_ = new QTextBrowser(view);
  promt_->setObjectName(QStringLiteral("promt"));
  // Links are answered here, never followed by the view itself.
  promt_->setOpenLinks(false);
  promt_->setOpenExternalLinks(false);
  layout->addWidget(promt_);
  connect(promt_, &QTextBrowser::anchorClicked, this,
          [this](const QUrl& url) { anchorClicked(url); });
  setView(view);
}

void QuNtAnalysis::viewDidLoad() {
  // The tint of the window's root screen, else the brand colour.
  QColor tint = QuAppearanceUtils::getNavigationBarColor();
  if (platform::Window* key = platform::Window::keyWindow();
      key != nullptr && key->rootViewController() != nullptr) {
    tint = key->rootViewController()->view()->palette().color(QPalette::Highlight);
  }
  QTextDocument* doc = promt_->document();
  doc->clear();
  QTextCursor cursor(doc);
  QTextBlockFormat block;
  block.setAlignment(Qt::AlignCenter);
  // Set before any text goes in: the three insertions below contain no line break, so they stay in
  // this one block and are centred together.
  cursor.setBlockFormat(block);
  QTextCharFormat plain;
  QFont font = promt_->font();
  font.setPixelSize(18);
  plain.setFont(font);
  QTextCharFormat link = plain;
  link.setForeground(tint);
  link.setUnderlineColor(tint);
  link.setFontUnderline(true);
  link.setAnchor(true);
  link.setAnchorHref(kNtAnalysisLink);
  // The prompt must contain the link word, since the split rests on its index. Here it starts at
  // 1: one character goes in plain, two as the link, and the rest from index 3 plain again.
  const int at = kNtAnalysisPrompt.indexOf(kNtAnalysisLinkWord);
  cursor.insertText(kNtAnalysisPrompt.left(at), plain);
  cursor.insertText(kNtAnalysisLinkWord, link);
  cursor.insertText(kNtAnalysisPrompt.mid(at + kNtAnalysisLinkWord.size()), plain);
  promt_->setReadOnly(true);
}

void QuNtAnalysis::anchorClicked(const QUrl& url) {
  // The range of the first fragment that carries the clicked link.
  for (QTextBlock b = promt_->document()->begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (f.charFormat().anchorHref() == url.toString()) {
        if (textViewShouldInteractWithURLInRange(promt_, url, f.position(), f.length())) {
          platform::UrlOpener::Instance().OpenUrl(url);
        }
        return;
      }
    }
  }
}

bool QuNtAnalysis::textViewShouldInteractWithURLInRange(QTextBrowser* text_view, const QUrl&,
                                                        int start, int length) {
  const QString text = text_view != nullptr ? text_view->toPlainText() : QString();
  const int word = text.indexOf(kNtAnalysisLinkWord);
  // The link's own format makes it a separate fragment, so its range is exactly start 1, length 2.
  // The same word clicked in any other range is not taken for the link.
  if (word >= 0 && start == word && length == kNtAnalysisLinkWord.size()) {
    if (platform::NavigationController* nav = navigationController()) {
      nav->popViewControllerAnimated(true);
    }
    // Answered without a navigation controller too, so the internal link never reaches the URL
    // opener.
    return false;
  }
  return true;
}

}  // namespace qv::shell
