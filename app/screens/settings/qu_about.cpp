/*
 * Builds the about screen: a logo, a read-only text with name, version and rights line, and a
 * button that opens the terms. The screen can be pushed on a navigation controller or presented
 * modally. A modal one has no navigation bar, so homeMadeNaviItem_ carries the title and back
 * button, and refreshOwnBar() copies them into a bar inside the content. showCopyrightText() makes
 * the same distinction to decide whether the terms are presented or pushed.
 */
#include "app/screens/settings/qu_about.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/platform/bar_items.h"
#include "app/platform/device.h"
#include "app/platform/images.h"
#include "app/platform/navigation_controller.h"
#include "app/platform/storyboard.h"
#include "app/screens/settings/support_settings.h"

namespace qv::screens {

QuAbout::QuAbout(QObject* parent) : platform::ViewController(parent) {
  setRestorationIdentifier(QStringLiteral("QuAbout"));
  homeMadeNaviItem_ = new platform::NavigationItem(this);
}

QString QuAbout::versionLine() {
  // Both values go in with one arg() call, so a percent sign in the first is not taken for a
  // placeholder: "1.2" and "34" give 版本 1.2(34).
  return QStringLiteral("版本 %1(%2)")
      .arg(SupportSettings::shortVersionString(), SupportSettings::bundleVersion());
}

void QuAbout::loadView() {
  // The screen's content sits in a scroll view of the main screen's size.
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("aboutScroll"));
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: #dddddd }"));
  // The content fills the scroll view edge to edge, as every other screen fills its place: the
  // grey lies behind it and shows nowhere, not even as a frame.
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  own_bar_ = new QWidget(content);
  own_bar_->setObjectName(QStringLiteral("aboutOwnBar"));
  auto* bar_layout = new QHBoxLayout(own_bar_);
  own_back_ = new QToolButton(own_bar_);
  own_back_->setObjectName(QStringLiteral("aboutBack"));
  own_back_->setAutoRaise(true);
  own_title_ = new QLabel(own_bar_);
  own_title_->setAlignment(Qt::AlignCenter);
  bar_layout->addWidget(own_back_);
  bar_layout->addWidget(own_title_, 1);
  // Stays hidden unless viewDidLoad() finds the screen modal; a pushed screen would otherwise show
  // two title bars.
  own_bar_->hide();
  layout->addWidget(own_bar_);
  auto* logo = new QLabel(content);
  logo->setObjectName(QStringLiteral("aboutLogo"));
  logo->setAlignment(Qt::AlignCenter);
  logo->setPixmap(platform::Images::PixmapNamed(QStringLiteral("ios-folder-sync")));
  layout->addWidget(logo);
  contentt_ = new QTextEdit(content);
  contentt_->setObjectName(QStringLiteral("aboutText"));
  contentt_->setReadOnly(true);
  contentt_->setFrameStyle(0);
  layout->addWidget(contentt_, 1);
  auto* terms = new QToolButton(content);
  terms->setObjectName(QStringLiteral("aboutTerms"));
  terms->setText(QStringLiteral("使用条款"));
  terms->setAutoRaise(true);
  QObject::connect(terms, &QToolButton::clicked, this, [this] { showCopyrightText(); });
  layout->addWidget(terms, 0, Qt::AlignHCenter);
  scroll->setWidget(content);
  const QSize screen = platform::Device::ScreenSize();
  scroll->resize(screen);
  setView(scroll);
}

void QuAbout::viewDidLoad() {
  // Decided once, at load, so the presenter or navigation controller must be in place before the
  // view is first asked for.
  const bool modal = presentingViewController() != nullptr && navigationController() == nullptr;
  setupNavigationItem(modal ? homeMadeNaviItem_ : navigationItem(), modal);
  own_bar_->setVisible(modal);
  if (modal) refreshOwnBar();

  // The text block, every part centred in "Marion".
  contentt_->clear();
  QTextCursor cursor(contentt_->document());
  QTextBlockFormat centred;
  centred.setAlignment(Qt::AlignCenter);
  cursor.setBlockFormat(centred);
  // The parts are inserted one after another, and only a line break opens a new block. The version
  // line and the rights line therefore follow the single space on their own lines, not on lines
  // below it.
  const struct {
    QString text;
    int size;
  } parts[] = {{QStringLiteral("Quorvel"), 30},
               {QStringLiteral("\n "), 15},
               {versionLine(), 15},
               {QStringLiteral("\n "), 15},
               {kRightsLine, 15}};
  for (const auto& part : parts) {
    QTextCharFormat format;
    format.setFontFamilies({QStringLiteral("Marion")});
    format.setFontPointSize(part.size);
    cursor.insertText(part.text, format);
    // A block format applies to the block the cursor stands in, so it is set again after each
    // part, which may have opened a new one.
    cursor.setBlockFormat(centred);
  }
  const ScreenScale scale = CurrentScreenScale();
  // The constants are scaled in place, so this may run only once per instance: 100 at a scale of
  // 1.5 becomes 150, and a second pass would make it 225.
  for (LayoutConstraint* c : {&logoHeightConstraint, &logoTextViewVSpaceConstraint,
                              &logoUpSpaceConstraint, &textViewHeightConstraint}) {
    c->constant *= scale.height;
  }
  textViewWidthConstraint.constant *= scale.width;
  // Of the scaled constants, this one alone is applied to a widget here; as a minimum, it still
  // lets the layout stretch the text further.
  contentt_->setMinimumHeight(static_cast<int>(textViewHeightConstraint.constant));
}

void QuAbout::setupNavigationItem(platform::NavigationItem* item, bool is_modal) {
  if (item == nullptr) return;
  item->setTitle(QStringLiteral("关于夸维尔"));
  // Only a modal screen gets a back item here, since it has no navigation stack to go back
  // through.
  if (is_modal) {
    auto* back = new platform::BarButtonItem(QStringLiteral("返回"), [this] { dismiss(); });
    back->setObjectName(QStringLiteral("aboutModalBack"));
    item->setLeftBarButtonItem(back);
  }
}

// Copies the item's title and button text as they are now; a later change of the item shows only
// after another call.
void QuAbout::refreshOwnBar() {
  own_title_->setText(homeMadeNaviItem_->title());
  platform::BarButtonItem* back = homeMadeNaviItem_->leftBarButtonItem();
  own_back_->setVisible(back != nullptr);
  if (back != nullptr) {
    own_back_->setText(back->title());
    // The unique connection keeps a repeated refresh from triggering the back item twice per
    // click. It works because the slot is a member function; Qt cannot recognise a lambda as a
    // duplicate.
    QObject::connect(own_back_, &QToolButton::clicked, back, &platform::BarButtonItem::trigger,
                     Qt::UniqueConnection);
  }
}

// Takes off whatever delegate the navigation controller had; this class does not put it back.
void QuAbout::viewWillAppear(bool) {
  if (navigationController() != nullptr) navigationController()->setDelegate(nullptr);
}

void QuAbout::dismiss() {
  if (presentingViewController() != nullptr) dismissViewControllerAnimatedCompletion(true);
}

void QuAbout::pop() {
  if (navigationController() != nullptr) navigationController()->popViewControllerAnimated(true);
}

void QuAbout::showCopyrightText() {
  platform::ViewController* terms = platform::Storyboard::instantiateViewController(
      QStringLiteral("Setting"), QStringLiteral("CopyRightText"));
  if (terms == nullptr) return;
  if (presentingViewController() != nullptr && navigationController() == nullptr) {
    // The completion and the back button may run after this screen is gone, so both hold it weakly
    // and check it.
    QPointer<QuAbout> self(this);
    presentViewControllerAnimatedCompletion(terms, true, [self, terms] {
      if (!self) return;
      terms->navigationItem()->setTitle(QStringLiteral("使用条款"));
      terms->navigationItem()->setLeftBarButtonItem(
          new platform::BarButtonItem(QStringLiteral("返回"), [self] {
            if (self) self->donePresenting();
          }));
    });
  } else if (navigationController() != nullptr) {
    terms->setTitle(QStringLiteral("使用条款"));
    navigationController()->pushViewControllerAnimated(terms, true);
  } else {
    // With neither a presenter nor a navigation controller nobody takes over the new screen, so it
    // is freed here.
    delete terms;
  }
}

// Called by the back item of the presented terms; it closes them and leaves this screen open. With
// nothing presented it does nothing.
void QuAbout::donePresenting() {
  if (presentedViewController() != nullptr) {
    presentedViewController()->dismissViewControllerAnimatedCompletion(true);
  }
}

bool QuAbout::shouldAutorotate() {
  return platform::Device::UserInterfaceIdiom() == platform::Device::kIdiomPad;
}

}  // namespace qv::screens
