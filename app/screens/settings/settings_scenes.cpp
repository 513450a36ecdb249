/*
 * Fills the storyboard "Setting" with named factories that make its screens on request. The root
 * scene asks the storyboard for the settings screen by name and wraps it in a navigation
 * controller, so the scene names must match between the registrations and the lookups. The one
 * segue leads from the settings screen to the passphrase screen, and the terms of use are a small
 * controller built here. Registration has to run before the first lookup of a scene.
 */
#include "app/screens/settings/settings_scenes.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/platform/storyboard.h"
#include "app/screens/settings/qu_about.h"
#include "app/screens/settings/qu_feedback_view_controller.h"
#include "app/screens/settings/qu_set_token_view_controller.h"
#include "app/screens/settings/qu_settings_view_controller.h"
#include "app/shell/qu_navigation_controller.h"

namespace qv::screens {

namespace {

// The terms of use: a page of text.
class CopyRightText : public platform::ViewController {
 protected:
  void loadView() override {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    auto* text =
        new QLabel(QStringLiteral("使用夸维尔即表示您同意：夸维尔只在您自己的设备之间同步文件，"
                                  "不经过任何中心服务器；请妥善保管您的同步口令。"),
                   view);
    text->setObjectName(QStringLiteral("copyRightText"));
    // Plain text keeps the label from guessing that its content is markup.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addStretch();
    setView(view);
  }
};

}  // namespace

void RegisterSettingScenes() {
  using platform::Storyboard;
  const QString setting = QStringLiteral("Setting");
  Storyboard::registerScene(setting, QStringLiteral("QuSettingsViewController"),
                            [] { return new QuSettingsViewController; });
  // Captures the name by value, because the stored factory outlives this function's local string.
  Storyboard::registerScene(setting, QStringLiteral("SettingRoot"), [setting] {
    platform::ViewController* root =
        Storyboard::instantiateViewController(setting, QStringLiteral("QuSettingsViewController"));
    return new shell::QuNavigationController(root);
  });
  Storyboard::registerScene(setting, QStringLiteral("QuSetTokenViewController"),
                            [] { return new QuSetTokenViewController; });
  Storyboard::registerScene(setting, QStringLiteral("QuFeedbackViewController"),
                            [] { return new QuFeedbackViewController; });
  Storyboard::registerScene(setting, QStringLiteral("QuAbout"), [] { return new QuAbout; });
  Storyboard::registerScene(setting, QStringLiteral("CopyRightText"),
                            [] { return new CopyRightText; });
  // The segue's identifier and its destination scene share one name.
  Storyboard::registerSegue(setting, QStringLiteral("QuSettingsViewController"),
                            QStringLiteral("QuSetTokenViewController"),
                            QStringLiteral("QuSetTokenViewController"),
                            Storyboard::SegueKind::kPush);
}

}  // namespace qv::screens
