// The favourite-first prompt: its text with the link word, and the link popping back.
#include "app/shell/qu_nt_analysis.h"

#include <gtest/gtest.h>

#include <QTextBlock>

#include "app/platform/navigation_controller.h"
#include "app/platform/storyboard.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"

namespace qv::shell {
namespace {

TEST(QuNtAnalysisTest, LinkWordPopsBackAndOpensNothing) {
  platform::testing::UiTestHarness harness;
  QuNtAnalysis::RegisterScenes();
  auto* root = new platform::ViewController;
  auto* nav = new platform::NavigationController(root);
  harness.window().setRootViewController(nav);
  auto* prompt = qobject_cast<QuNtAnalysis*>(platform::Storyboard::instantiateViewController(
      QStringLiteral("Sync"), QStringLiteral("QuNtAnalysis")));
  ASSERT_NE(nullptr, prompt);
  nav->pushViewControllerAnimated(prompt, false);
  harness.drain();
  QTextBrowser* text = prompt->promt();
  EXPECT_EQ(kNtAnalysisPrompt, text->toPlainText());
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_EQ(Qt::AlignCenter, text->document()->begin().blockFormat().alignment());
  // Another range answers true (the platform would open it) and stays.
  EXPECT_TRUE(
      prompt->textViewShouldInteractWithURLInRange(text, QUrl(QStringLiteral("https://x")), 0, 2));
  EXPECT_EQ(prompt, nav->topViewController());
  // The link word itself: back one screen, nothing opened.
  emit text->anchorClicked(QUrl(kNtAnalysisLink));
  harness.drain();
  EXPECT_EQ(root, nav->topViewController());
  EXPECT_TRUE(harness.captureUrls().empty());
  platform::Storyboard::clear();
}

}  // namespace
}  // namespace qv::shell
