// The passphrase checker: the rule while typing and at commit, the return key, and its timer.
#include "app/shell/qu_text_field_input_checker.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <memory>
#include <thread>

#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"

namespace qv::shell {
namespace {

using platform::testing::UiTestHarness;

class Screen : public QuTextFieldInputCheckerDelegate {
 public:
  void inputLegal(bool legal) override { heard.push_back(legal); }
  bool respondsToCommit() const override { return responds; }
  void commit() override { ++commits; }
  std::vector<bool> heard;
  int commits = 0;
  bool responds = true;
};

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<UiTestHarness>();
    field_ = new QLineEdit(harness_->window().content());
    field_->setObjectName(QStringLiteral("field"));
    label_ = new QLabel(harness_->window().content());
    field_->setGeometry(10, 10, 200, 30);
    label_->setGeometry(10, 50, 300, 20);
    field_->show();
    label_->show();
    checker_ = std::make_unique<QuTextFieldInputChecker>(field_, label_);
    checker_->setDelegate(&screen_);
  }
  void TearDown() override {
    checker_.reset();
    harness_.reset();
  }
  // Types into the field and lets the timer tick once.
  void TypeAndTick(const QString& text) {
    field_->clear();
    bool ascii = true;
    for (QChar ch : text) ascii = ascii && ch.unicode() < 0x80;
    if (ascii) {
      ASSERT_TRUE(harness_->type(field_, text));
    } else {
      // Keys cannot carry an accented letter; an input method inserts it.
      field_->setFocus();
      field_->insert(text);
    }
    QTest::qWait(650);
    harness_->drain();
  }

  std::unique_ptr<UiTestHarness> harness_;
  QLineEdit* field_ = nullptr;
  QLabel* label_ = nullptr;
  Screen screen_;
  std::unique_ptr<QuTextFieldInputChecker> checker_;
};

TEST_F(CheckerTest, RuleWhileTypingAndAtCommit) {
  struct Case {
    const char* text;
    bool warned_while_typing;  // a disallowed character shows the rule at the next tick
    bool commits;
  } cases[] = {
      {"abc", false, false},     {"abcd 1234", true, false}, {"abcdéfgh", true, false},
      {"abcd1234", false, true}, {"abc1234", false, false},  {"ABCDEFGHIJ", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    screen_.heard.clear();
    TypeAndTick(QString::fromUtf8(c.text));
    EXPECT_TRUE(checker_->timerRunning());
    ASSERT_FALSE(screen_.heard.empty());
    EXPECT_EQ(!c.warned_while_typing, screen_.heard.back());
    EXPECT_EQ(c.warned_while_typing ? kPassphraseRuleText : QString(), label_->text());
    EXPECT_EQ(c.commits, checker_->canCommit());
    EXPECT_FALSE(checker_->timerRunning());
    // Only a refused commit shows the rule for a short text.
    if (!c.commits) {
      EXPECT_EQ(kPassphraseRuleText, label_->text());
      EXPECT_FALSE(screen_.heard.back());
    }
  }
}

TEST_F(CheckerTest, ReturnAnswersByTheRuleAndAlwaysCommits) {
  field_->setText(QStringLiteral("abcd1234"));
  EXPECT_TRUE(checker_->textFieldShouldReturn());
  EXPECT_EQ(1, screen_.commits);
  field_->setText(QStringLiteral("abc"));
  EXPECT_FALSE(checker_->textFieldShouldReturn());
  EXPECT_EQ(2, screen_.commits);
  // The key itself reaches the checker.
  field_->setFocus();
  QTest::keyClick(field_, Qt::Key_Return);
  EXPECT_EQ(3, screen_.commits);
  // No delegate: false even for a legal text.
  checker_->setDelegate(nullptr);
  field_->setText(QStringLiteral("abcd1234"));
  EXPECT_FALSE(checker_->textFieldShouldReturn());
}

TEST_F(CheckerTest, TimerFollowsEditingAndTheForeground) {
  EXPECT_FALSE(checker_->timerRunning());
  field_->setFocus();
  harness_->drain();
  EXPECT_TRUE(checker_->timerRunning());
  auto* other = new QLineEdit(harness_->window().content());
  other->setGeometry(10, 80, 100, 30);
  other->show();
  other->setFocus();  // editing ends
  harness_->drain();
  EXPECT_FALSE(checker_->timerRunning());
  checker_->registerCheckTimer();
  harness_->background();
  EXPECT_FALSE(checker_->timerRunning());
  // Back in the foreground the timer runs again, even with the field not being edited.
  harness_->foreground();
  EXPECT_TRUE(checker_->timerRunning());
  // From another thread the change is queued to the main thread.
  std::thread([this] { checker_->unRegisterCheckTimer(); }).join();
  harness_->drain();
  EXPECT_FALSE(checker_->timerRunning());
}

TEST_F(CheckerTest, ReleasedWithItsFieldGoneFirst) {
  delete field_;
  field_ = nullptr;
  EXPECT_FALSE(checker_->isInputLegal());
  checker_.reset();
}

}  // namespace
}  // namespace qv::shell
