/*
 * Drives navigation stacks, tab bars, modal layers, storyboard segues and state restoration
 * through a UiTestHarness window. A test builds a tree of controllers, makes it the window's root,
 * drains pending events, then taps widgets by object name or calls the controllers directly, and
 * checks widgets, controllers and the archive. The trees are built from Screen, which logs its
 * appearance calls to g_events; that log is shared, so a test that compares it clears it just
 * before the step it checks. Storyboard scenes and restoration classes are registered through
 * static calls and outlive a controller tree, so the tests that use them also clear them.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include "app/platform/bar_items.h"
#include "app/platform/coder.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/restoration_archive.h"
#include "app/platform/storyboard.h"
#include "app/platform/tab_bar_controller.h"
#include "app/platform/testing/ui_test_harness.h"
#include "app/platform/window.h"

namespace qv::platform {
namespace {

using testing::UiTestHarness;

// Entries read "<screen name> <event>" in the order the calls came, over all screens together.
// Nothing empties the list between tests.
QStringList g_events;

// One name serves as title, restoration identifier and log prefix. So Screen("syncs") under a
// navigation controller identified as "Tab1" logs "syncs willAppear" and is archived as
// "Tab1/syncs".
class Screen : public ViewController {
 public:
  explicit Screen(const QString& name) : name_(name) {
    setTitle(name);
    setRestorationIdentifier(name);
  }
  // The only state a Screen archives. It starts at 0, so a nonzero value in a freshly built screen
  // shows that decoding ran.
  int editing_index = 0;
  QString segue_seen;
  int memory_warnings = 0;

  // Writes under the same key that decodeRestorableStateWithCoder reads; the two must change
  // together, and the tests also look the key up by its literal text.
  void encodeRestorableStateWithCoder(Coder& coder) const override {
    coder.EncodeInteger(editing_index, "kPreservationArchiveKeyEditingIndex");
  }
  void decodeRestorableStateWithCoder(const Coder& coder) override {
    editing_index =
        static_cast<int>(coder.DecodeIntegerForKey("kPreservationArchiveKeyEditingIndex"));
  }
  // Reads the destination's title, so the destination must already be built when this is called. A
  // segue "X" to a screen titled "scan" is recorded as "X>scan".
  void prepareForSegueSender(StoryboardSegue& segue, QObject*) override {
    segue_seen = segue.identifier + ">" + segue.destination->title();
  }

 protected:
  // The four appearance hooks ignore the animated flag, so a transition logs the same words with
  // or without animation.
  void viewWillAppear(bool) override { g_events << name_ + " willAppear"; }
  void viewDidAppear(bool) override { g_events << name_ + " didAppear"; }
  void viewWillDisappear(bool) override { g_events << name_ + " willDisappear"; }
  void viewDidDisappear(bool) override { g_events << name_ + " didDisappear"; }
  // Only the loss of a parent is logged; gaining one, as in a push, leaves no entry. A null parent
  // outside a removal logs " ?", which makes the comparison of the event list fail.
  void didMoveToParentViewController(ViewController* parent) override {
    if (parent == nullptr)
      g_events << name_ + (isMovingFromParentViewController() ? " removed" : " ?");
  }
  void didReceiveMemoryWarning() override { ++memory_warnings; }

 private:
  QString name_;
};

// A bar button keeps its press while its item is told again what it already is (the passphrase
// screen's checker enables "确定" every half second): it shows pressed, and the release clicks.
TEST(ControllersTest, ABarButtonKeepsItsPressWhileItsItemIsSetAgain) {
  UiTestHarness ui;
  auto* screen = new Screen("token");
  int clicks = 0;
  auto* done = new BarButtonItem("确定", [&clicks] { ++clicks; });
  // The bar's button carries the object name of its item, which is how the test finds the widget.
  done->setObjectName("tokenCommit");
  screen->navigationItem()->setRightBarButtonItem(done);
  auto* nav = new NavigationController(screen);
  ui.window().setRootViewController(nav);
  ui.drain();
  // QPointer turns null if the bar deletes the button, so a rebuilt bar is caught by the assertion
  // below instead of leaving a dangling pointer.
  QPointer<QToolButton> button = ui.find<QToolButton>("tokenCommit");
  ASSERT_FALSE(button.isNull());
  QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
  // Draining in each round, with the mouse still down, lets a rebuild that the bar put off until
  // the event loop happen while it would do harm.
  for (int i = 0; i < 3; ++i) {
    done->setEnabled(true);
    done->setTitle("确定");
    ui.drain();
  }
  ASSERT_FALSE(button.isNull()) << "the bar made its buttons anew under the press";
  EXPECT_TRUE(button->isDown());
  // A click needs press and release on the same button, so the count of 1 also shows that the
  // press survived the three rounds.
  QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
  EXPECT_EQ(clicks, 1);
  // A real change still reaches the bar.
  done->setEnabled(false);
  ui.drain();
  // Looked up again rather than through the old pointer, because a real change may replace the
  // widget.
  ASSERT_NE(ui.find<QToolButton>("tokenCommit"), nullptr);
  EXPECT_FALSE(ui.find<QToolButton>("tokenCommit")->isEnabled());
}

TEST(ControllersTest, ExactlyTheSelectedTabIsTinted) {
  UiTestHarness ui;
  auto* tabs = new TabBarController;
  QList<ViewController*> screens;
  for (const char* title : {"我的同步", "备份", "设置"}) {
    auto* nav = new NavigationController(new Screen(title));
    // The title goes on the navigation controller's own tab item, as that controller, not the
    // Screen inside it, is the tab bar's child.
    nav->setTabBarItem(new TabBarItem(title, {}, {}));
    screens.append(nav);
  }
  tabs->setViewControllers(screens);
  const QColor tint(28, 136, 201);
  tabs->setTintColor(tint);
  ui.window().setRootViewController(tabs);
  ui.drain();
  // Goes forward, back to the first tab and again to one already visited, so a tint left behind on
  // an earlier tab would show.
  for (int selected : {1, 2, 0, 2}) {
    SCOPED_TRACE(selected);
    // Tab buttons are named by position, "tab0" to "tab2", in the order given to
    // setViewControllers.
    ASSERT_TRUE(ui.tap(QStringLiteral("tab%1").arg(selected)));
    int tinted = 0;
    for (int i = 0; i < 3; ++i) {
      auto* button = ui.find<QToolButton>(QStringLiteral("tab%1").arg(i));
      ASSERT_NE(button, nullptr);
      const bool is_tinted = button->palette().color(QPalette::ButtonText) == tint;
      EXPECT_EQ(is_tinted, i == selected) << "tab " << i;
      // The bool adds 0 or 1, so tinted ends as the number of tabs in the tint colour.
      tinted += is_tinted;
    }
    EXPECT_EQ(tinted, 1);
  }
}

TEST(ControllersTest, NavigationTabsAndModalLayersTellAppearanceInOrder) {
  UiTestHarness ui;
  auto* list = new Screen("list");
  auto* settings = new Screen("settings");
  auto* nav1 = new NavigationController(list);
  auto* nav2 = new NavigationController(settings);
  nav1->setTabBarItem(new TabBarItem("我的同步", {}, {}));
  nav2->setTabBarItem(new TabBarItem("设置", {}, {}));
  auto* tabs = new TabBarController;
  tabs->setViewControllers({nav1, nav2});
  g_events.clear();
  ui.window().setRootViewController(tabs);
  ui.drain();
  // The screen of the unselected tab hears nothing, although its controller is already in the
  // tree.
  EXPECT_EQ(g_events, (QStringList{"list willAppear", "list didAppear"}));

  g_events.clear();
  ASSERT_TRUE(ui.tap("tab1"));
  // Both "will" calls come before both "did" calls, and the outgoing screen is told first in each
  // pair. The pushes, pops and modal layers below keep the same pattern.
  EXPECT_EQ(g_events, (QStringList{"list willDisappear", "settings willAppear", "list didDisappear",
                                   "settings didAppear"}));
  // Returns to the first tab for the push below; the events of this tap are dropped by the next
  // clear.
  ASSERT_TRUE(ui.tap("tab0"));

  // The back item belongs to the screen below: list sets it, and it shows once browser is on top.
  list->navigationItem()->setBackBarButtonItem(new BarButtonItem("返回"));
  auto* browser = new Screen("browser");
  browser->setHidesBottomBarWhenPushed(true);
  g_events.clear();
  nav1->pushViewControllerAnimated(browser, true);
  ui.drain();
  EXPECT_EQ(g_events, (QStringList{"list willDisappear", "browser willAppear", "list didDisappear",
                                   "browser didAppear"}));
  EXPECT_FALSE(tabs->tabBar()->isVisible());
  auto* back = ui.find<QToolButton>("navBack");
  ASSERT_NE(back, nullptr);
  // Compares only the end, because the button puts a "‹ " mark before the title.
  EXPECT_TRUE(back->text().endsWith("返回"));
  auto* title = ui.find<QLabel>("navTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->text(), "browser");

  auto* sheet = new Screen("modal");
  g_events.clear();
  // Nothing is drained between presenting and dismissing, so all eight events must have arrived by
  // the time the two calls return, even though both ask for animation.
  browser->presentViewControllerAnimatedCompletion(sheet, true);
  EXPECT_EQ(ui.window().topLayerController(), sheet);
  browser->dismissViewControllerAnimatedCompletion(true);
  EXPECT_EQ(g_events,
            (QStringList{"browser willDisappear", "modal willAppear", "browser didDisappear",
                         "modal didAppear", "modal willDisappear", "browser willAppear",
                         "modal didDisappear", "browser didAppear"}));

  // Watches the popped screen without keeping it alive, so its deletion can be checked after the
  // tap.
  QPointer<Screen> weak = browser;
  g_events.clear();
  ASSERT_TRUE(ui.tap(back));
  // The screen loses its parent only after both screens have had their "did" calls, so "browser
  // removed" comes last.
  EXPECT_EQ(g_events, (QStringList{"browser willDisappear", "list willAppear",
                                   "browser didDisappear", "list didAppear", "browser removed"}));
  EXPECT_TRUE(tabs->tabBar()->isVisible());
  EXPECT_TRUE(weak.isNull());                                 // popped controllers go
  EXPECT_EQ(nav1->popViewControllerAnimated(true), nullptr);  // the root stays

  // The warning reaches settings too, whose tab is not selected, and reaches each screen once.
  ui.memoryWarning();
  EXPECT_EQ(list->memory_warnings, 1);
  EXPECT_EQ(settings->memory_warnings, 1);
}

// The back button reads Chinese whatever led to the screen: the item the screen below set, else
// its title, else "返回", never the toolkit's English.
TEST(ControllersTest, TheBackButtonNamesTheScreenBelowInChinese) {
  UiTestHarness ui;
  const struct {
    const char* what;
    QString below_title;
    // A null pointer and "" differ here: null sets no item, so the title of the screen below is
    // used, while "" sets an item whose empty title wins and leaves only "‹ ".
    const char* back_item;  // nullptr: none set
    QString shown;
  } cases[] = {
      {"no title, no back item", QString(), nullptr, QStringLiteral("‹ 返回")},
      {"a title", QStringLiteral("设置"), nullptr, QStringLiteral("‹ 设置")},
      {"a back item", QString(), "返回", QStringLiteral("‹ 返回")},
      {"a back item without title", QStringLiteral("我的同步"), "", QStringLiteral("‹ ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto* below = new Screen(c.below_title);
    if (c.back_item != nullptr) {
      below->navigationItem()->setBackBarButtonItem(
          new BarButtonItem(QString::fromUtf8(c.back_item)));
    }
    auto* nav = new NavigationController(below);
    // Each case replaces the root of the same window, so the "navBack" found afterwards must
    // belong to the new stack.
    ui.window().setRootViewController(nav);
    nav->pushViewControllerAnimated(new Screen("top"), false);
    ui.drain();
    auto* back = ui.find<QToolButton>("navBack");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->text(), c.shown);
    EXPECT_TRUE(back->toolTip().isEmpty());
  }
  // Empties the window and drains, so that work posted by taking the tree down runs while the
  // harness still exists.
  ui.window().setRootViewController(nullptr);
  ui.drain();
}

// The back title has the room the bar leaves beside the centred title: whole in a wide window,
// cut with one ellipsis (whole in the tooltip) in a narrow one, and never over the title.
TEST(ControllersTest, TheBackTitleTakesTheRoomTheBarLeaves) {
  UiTestHarness ui;
  const QString below_title = QStringLiteral("二零二四年全家福照片与旅行视频的完整备份");
  auto* nav = new NavigationController(new Screen(below_title));
  ui.window().setRootViewController(nav);
  auto* top = new Screen("a");
  nav->pushViewControllerAnimated(top, false);
  ui.drain();
  // The cases reuse one stack, and only the title and the window size change. The bar must
  // therefore lay itself out anew on either change. The back title has 20 characters, so the
  // doubled top title has 40.
  const struct {
    QSize window;
    QString top_title;
    bool back_whole;
  } cases[] = {
      {QSize(1000, 700), QStringLiteral("a"), true},
      {QSize(375, 667), QStringLiteral("a"), false},
      {QSize(320, 568), QStringLiteral("a"), false},
      // A long title keeps its room first, and the back title gets what is left.
      {QSize(1000, 700), below_title + below_title, false},
      {QSize(375, 667), below_title + below_title, false},
  };
  const QChar ellipsis(0x2026);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.window.width()) + " " + c.top_title.toStdString());
    top->setTitle(c.top_title);
    ui.window().resize(c.window);
    ui.drain();
    auto* back = ui.find<QToolButton>("navBack");
    auto* title = ui.find<QLabel>("navTitle");
    ASSERT_NE(back, nullptr);
    ASSERT_NE(title, nullptr);
    const QString whole = QStringLiteral("‹ ") + below_title;
    if (c.back_whole) {
      EXPECT_EQ(back->text(), whole);
      EXPECT_TRUE(back->toolTip().isEmpty());
    } else {
      // More than one ellipsis would mean that text already cut had been cut again.
      EXPECT_EQ(back->text().count(ellipsis), 1) << back->text().toStdString();
      EXPECT_TRUE(back->text().endsWith(ellipsis));
      // With the ellipsis chopped off, the rest must be an unchanged beginning of the full text,
      // "‹ " included. The tooltip holds the title without that mark.
      EXPECT_TRUE(whole.startsWith(back->text().chopped(1)));
      EXPECT_EQ(back->toolTip(), below_title);
    }
    EXPECT_LE(back->fontMetrics().horizontalAdvance(back->text()), back->contentsRect().width());
    // The back button ends before the title's text begins.
    const int back_right = back->mapTo(nav->navigationBar(), QPoint(back->width(), 0)).x();
    // The label can be wider than its centred text, so the place where the text starts is worked
    // out: a label at x 100, 200 wide, with text 80 wide has its text begin at 100 + (200 - 80) /
    // 2 = 160.
    const int title_text = title->fontMetrics().horizontalAdvance(title->text());
    const int title_left = title->x() + (title->width() - title_text) / 2;
    EXPECT_LE(back_right, title_left);
    // QRect::right() is the last pixel inside the rectangle, hence the bar's width less one.
    EXPECT_LE(title->geometry().right(), nav->navigationBar()->width() - 1);
    // Only the wide window must show the long title whole; in the narrow one it may be cut. The
    // size check leaves out the one-letter title.
    if (c.top_title.size() > 1 && c.window.width() >= 1000) {
      EXPECT_EQ(title->text(), c.top_title) << "the title is whole";
    }
  }
  ui.window().setRootViewController(nullptr);
  ui.drain();
}

TEST(ControllersTest, StoryboardSeguesAndRestorationArchive) {
  UiTestHarness ui;
  // Starts from an empty registry, so that only the scenes and the segue below can be found.
  Storyboard::clear();
  Storyboard::registerScene("Sync", "QuSyncsViewController", [] { return new Screen("syncs"); });
  Storyboard::registerScene("Sync", "ScanSyncViewController", [] { return new Screen("scan"); });
  Storyboard::registerSegue("Sync", "QuSyncsViewController", "AddSyncdirButtonItemPressed",
                            "ScanSyncViewController", Storyboard::SegueKind::kPush);
  EXPECT_EQ(Storyboard::instantiateViewController("Sync", "Nope"), nullptr);
  // The cast holds because the factory registered for this scene returns a Screen.
  auto* syncs =
      static_cast<Screen*>(Storyboard::instantiateViewController("Sync", "QuSyncsViewController"));
  ASSERT_NE(syncs, nullptr);
  auto* nav = new NavigationController(syncs);
  nav->setRestorationIdentifier("Tab1");
  ui.window().setRootViewController(nav);
  ui.drain();
  // Runs once syncs sits in a navigation controller, since a push segue needs a stack to push on.
  // It builds the scan scene, lets syncs prepare, and pushes.
  EXPECT_TRUE(syncs->performSegueWithIdentifierSender("AddSyncdirButtonItemPressed", syncs));
  EXPECT_EQ(syncs->segue_seen, "AddSyncdirButtonItemPressed>scan");
  EXPECT_EQ(nav->topViewController()->title(), "scan");
  EXPECT_FALSE(syncs->performSegueWithIdentifierSender("ShareSyncdir", syncs));

  syncs->editing_index = 3;
  ASSERT_TRUE(RestorationArchive::Save(nav));
  // The paths come sorted, not in stack order: scan is on top of syncs but is listed first.
  EXPECT_EQ(RestorationArchive::Paths(), (QStringList{"Tab1", "Tab1/scan", "Tab1/syncs"}));

  // A fresh tree with the same identifiers gets the state back.
  auto* again = new Screen("syncs");
  auto* nav_again = new NavigationController(again);
  nav_again->setRestorationIdentifier("Tab1");
  ui.window().setRootViewController(nav_again);
  // Counts the controllers that got state back: Tab1 and Tab1/syncs. The saved Tab1/scan has no
  // counterpart in this tree and is not counted.
  EXPECT_EQ(RestorationArchive::Restore(nav_again), 2);
  EXPECT_EQ(again->editing_index, 3);
  auto state = RestorationArchive::StateForPath("Tab1/syncs");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->DecodeIntegerForKey("kPreservationArchiveKeyEditingIndex"), 3);
  EXPECT_FALSE(state->ContainsValueForKey("kPreservationArchiveKeySyncs"));
  Storyboard::clear();
}

TEST(ControllersTest, RestorationRecreatesThePushedControllersOfAStackInOrder) {
  UiTestHarness ui;
  auto* nav = new NavigationController(new Screen("syncs"));
  nav->setRestorationIdentifier("Tab1");
  ui.window().setRootViewController(nav);
  // Both pushed screens share one identifier and differ only in their state, 10 and 20, so a
  // mix-up of the two would show.
  for (int depth : {1, 2}) {
    auto* browser = new Screen("browser");
    browser->editing_index = depth * 10;
    nav->pushViewControllerAnimated(browser, false);
  }
  ui.drain();
  ASSERT_TRUE(RestorationArchive::Save(nav));
  // A repeated identifier in the same stack gets a number: the first stays "browser", the second
  // becomes "browser#1".
  EXPECT_EQ(RestorationArchive::Paths(),
            (QStringList{"Tab1", "Tab1/browser", "Tab1/browser#1", "Tab1/syncs"}));

  // Nothing registered for the identifier: the stack stays as it is.
  RestorationArchive::ClearRestorationClasses();
  auto* plain = new NavigationController(new Screen("syncs"));
  plain->setRestorationIdentifier("Tab1");
  ui.window().setRootViewController(plain);
  // Again only Tab1 and Tab1/syncs count; the two browser entries find no controller and no class
  // to make one.
  EXPECT_EQ(RestorationArchive::Restore(plain), 2);
  EXPECT_EQ(plain->viewControllers().size(), 1);

  QStringList made;
  // The factory gets the path and the saved state before the controller exists. It holds made by
  // reference, so the classes must be cleared before this test returns.
  RestorationArchive::RegisterRestorationClass(
      "browser", [&made](const QStringList& path, const Coder& coder) -> ViewController* {
        made << path.join('/') +
                    QStringLiteral(" with %1")
                        .arg(coder.DecodeIntegerForKey("kPreservationArchiveKeyEditingIndex"));
        return new Screen("browser");
      });
  auto* fresh = new NavigationController(new Screen("syncs"));
  fresh->setRestorationIdentifier("Tab1");
  ui.window().setRootViewController(fresh);
  ui.drain();
  g_events.clear();
  // Four this time: Tab1, syncs and the two browsers made by the factory.
  EXPECT_EQ(RestorationArchive::Restore(fresh), 4);
  ui.drain();
  EXPECT_EQ(made, (QStringList{"Tab1/browser with 10", "Tab1/browser#1 with 20"}));
  ASSERT_EQ(fresh->viewControllers().size(), 3);
  // The factory leaves editing_index at 0, so 10 and 20 show that Restore decodes into the
  // controllers after making them.
  EXPECT_EQ(static_cast<Screen*>(fresh->viewControllers()[1])->editing_index, 10);
  EXPECT_EQ(static_cast<Screen*>(fresh->viewControllers()[2])->editing_index, 20);
  EXPECT_EQ(fresh->topViewController(), fresh->viewControllers()[2]);
  EXPECT_TRUE(fresh->topViewController()->view()->isVisible());
  // Saved again, the restored stack gives the same archive.
  ASSERT_TRUE(RestorationArchive::Save(fresh));
  EXPECT_EQ(RestorationArchive::StateForPath("Tab1/browser#1")
                ->DecodeIntegerForKey("kPreservationArchiveKeyEditingIndex"),
            20);
  RestorationArchive::ClearRestorationClasses();
}

// The selected tab is state: a fresh tab bar with the same identifiers selects the saved tab (its
// page on screen, as a tap would show it), and a saved index that names no tab selects nothing.
TEST(ControllersTest, RestorationSelectsTheSavedTab) {
  UiTestHarness ui;
  // Builds the same tree with the same identifiers each time; saved state finds its controller by
  // these.
  auto make = [] {
    auto* tabs = new TabBarController;
    tabs->setRestorationIdentifier("tabs");
    QList<ViewController*> pages;
    for (const char* name : {"syncs", "backup", "settings"}) {
      auto* nav = new NavigationController(new Screen(name));
      nav->setRestorationIdentifier(QStringLiteral("Tab_%1").arg(name));
      pages << nav;
    }
    tabs->setViewControllers(pages);
    return tabs;
  };
  auto* tabs = make();
  ui.window().setRootViewController(tabs);
  ui.drain();
  ASSERT_TRUE(ui.tap(QStringLiteral("tab2")));
  ASSERT_EQ(tabs->selectedIndex(), 2);
  ASSERT_TRUE(RestorationArchive::Save(tabs));

  auto* again = make();
  ui.window().setRootViewController(again);
  ui.drain();
  ASSERT_EQ(again->selectedIndex(), 0);
  g_events.clear();
  // Only a lower bound: the tab bar itself must be restored, and how many of its pages count is
  // left open.
  EXPECT_GE(RestorationArchive::Restore(again), 1);
  ui.drain();
  EXPECT_EQ(again->selectedIndex(), 2);
  EXPECT_TRUE(again->selectedViewController()->view()->isVisible());
  EXPECT_FALSE(again->viewControllers()[0]->view()->isVisible());
  EXPECT_TRUE(ui.find<QToolButton>(QStringLiteral("tab2"))->isChecked());
  // Exactly one switch, from the first tab straight to the third; the tab between is not told
  // anything.
  EXPECT_EQ(g_events, (QStringList{"syncs willDisappear", "settings willAppear",
                                   "syncs didDisappear", "settings didAppear"}));

  // Three tabs take indexes 0 to 2, so these are one below, one past the end and far past it.
  // Decoding is called directly, as no archive made by tapping could hold such values.
  for (qint64 index : {-1, 3, 1000}) {
    SCOPED_TRACE(index);
    auto* other = make();
    ui.window().setRootViewController(other);
    ui.drain();
    Coder coder;
    coder.EncodeInteger(index, TabBarController::kSelectedIndexKey);
    other->decodeRestorableStateWithCoder(coder);
    EXPECT_EQ(other->selectedIndex(), 0);
  }
}

}  // namespace
}  // namespace qv::platform
