// The table edit controller's states: idle, editing with nothing selected, editing with all.
#include "app/shell/qu_table_view_customed_editor.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/platform/navigation_controller.h"
#include "app/platform/refresh_control.h"
#include "app/platform/table_view_controller.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"

namespace qv::shell {
namespace {

using platform::testing::UiTestHarness;

class SelectingScreen : public platform::TableViewController,
                        public IQuTableViewCustomedEditorTarget {
 public:
  void selectAllCells() override { calls.push_back("selectAll"); }
  void deSelectAllCells() override { calls.push_back("deselectAll"); }
  void setEditingAnimated(bool editing, bool animated) override {
    calls.push_back(editing ? "setEditing YES" : "setEditing NO");
    platform::TableViewController::setEditingAnimated(editing, animated);
  }
  std::vector<std::string> calls;
};

class PlainScreen : public platform::ViewController {};

QString RightTitle(platform::ViewController* vc) {
  return vc->navigationItem()->rightBarButtonItem()->title();
}

TEST(QuTableViewCustomedEditorTest, StateTable) {
  UiTestHarness harness;
  auto* screen = new SelectingScreen;
  auto* nav = new platform::NavigationController(screen);
  harness.window().setRootViewController(nav);
  QuTableViewCustomedEditor editor(screen, QStringLiteral("选择"), QStringLiteral("取消"));
  // Idle.
  EXPECT_EQ(QStringLiteral("选择"), RightTitle(screen));
  EXPECT_EQ(nullptr, screen->navigationItem()->leftBarButtonItem());
  EXPECT_FALSE(screen->isEditing());
  // First press: editing, nothing selected, the cancel button shown.
  editor.iSetEditing();
  EXPECT_EQ(kEditorSelectAllTitle, RightTitle(screen));
  EXPECT_EQ(editor.cancelBarButton(), screen->navigationItem()->leftBarButtonItem());
  EXPECT_TRUE(screen->isEditing());
  EXPECT_TRUE(screen->tableView()->allowsMultipleSelectionDuringEditing());
  EXPECT_TRUE(editor.begEditing());
  EXPECT_TRUE(editor.toggleEditing());
  EXPECT_EQ((std::vector<std::string>{"setEditing YES"}), screen->calls);
  // Four more presses alternate select all and deselect all; editing is never entered again.
  screen->calls.clear();
  const QString titles[] = {kEditorDeselectAllTitle, kEditorSelectAllTitle, kEditorDeselectAllTitle,
                            kEditorSelectAllTitle};
  for (const QString& title : titles) {
    editor.iSetEditing();
    EXPECT_EQ(title, RightTitle(screen));
  }
  EXPECT_EQ((std::vector<std::string>{"selectAll", "deselectAll", "selectAll", "deselectAll"}),
            screen->calls);
  EXPECT_TRUE(screen->isEditing());
  // Cancel: queued on the main thread; back to idle with "编辑".
  screen->calls.clear();
  editor.cancelBarButton()->trigger();
  harness.drain();
  EXPECT_EQ(kEditorEditTitle, RightTitle(screen));
  EXPECT_EQ(nullptr, screen->navigationItem()->leftBarButtonItem());
  EXPECT_FALSE(screen->isEditing());
  EXPECT_FALSE(screen->tableView()->allowsMultipleSelectionDuringEditing());
  EXPECT_FALSE(editor.begEditing());
  EXPECT_FALSE(editor.toggleEditing());
  // After a reset the next press enters editing again, with the cancel button back.
  screen->calls.clear();
  editor.iSetEditing();
  EXPECT_EQ((std::vector<std::string>{"setEditing YES"}), screen->calls);
  EXPECT_EQ(editor.cancelBarButton(), screen->navigationItem()->leftBarButtonItem());
}

TEST(QuTableViewCustomedEditorTest, InitialFlagAndNoCancelTitle) {
  UiTestHarness harness;
  auto* screen = new PlainScreen;
  harness.window().setRootViewController(new platform::NavigationController(screen));
  QuTableViewCustomedEditor editor(screen, QStringLiteral("any"), QString(), true);
  // The edit title is never shown; the screen starts editing.
  EXPECT_EQ(kEditorSelectAllTitle, RightTitle(screen));
  EXPECT_TRUE(screen->isEditing());
  EXPECT_EQ(nullptr, editor.cancelBarButton());
  // A screen with neither callback only sees the titles change.
  editor.iSetEditing();
  EXPECT_EQ(kEditorDeselectAllTitle, RightTitle(screen));
  EXPECT_EQ(nullptr, screen->navigationItem()->leftBarButtonItem());
  // The right button's press is the controller's.
  screen->navigationItem()->rightBarButtonItem()->trigger();
  EXPECT_EQ(kEditorSelectAllTitle, RightTitle(screen));
}

}  // namespace
}  // namespace qv::shell
