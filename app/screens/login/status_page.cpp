/*
 * Builds the frame the start-up screens share: a title bar that stays at the top and, below it, a
 * scroll area around a body the caller fills through the returned layout. The view comes back
 * without a parent and the rest of the page hangs below it, so whoever takes the view takes the
 * whole page.
 */
#include "app/screens/login/status_page.h"

#include <QPalette>
#include <QScrollArea>

#include "app/shell/qu_appearance_utils.h"

namespace qv::screens {

StatusPage MakeStatusPage(const QString& scene, const QString& title, const QString& prefix) {
  StatusPage page;
  page.view = new QWidget;
  page.view->setObjectName(scene);
  // As a child widget, the view paints its Window colour only with this set.
  page.view->setAutoFillBackground(true);
  QPalette pal = page.view->palette();
  pal.setColor(QPalette::Window, Qt::white);
  page.view->setPalette(pal);
  auto* outer = new QVBoxLayout(page.view);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QLabel(title, page.view);
  bar->setObjectName(prefix + QStringLiteral("Bar"));
  bar->setAlignment(Qt::AlignCenter);
  bar->setAutoFillBackground(true);
  QPalette bar_pal = bar->palette();
  bar_pal.setColor(QPalette::Window, shell::QuAppearanceUtils::getNavigationBarColor());
  bar_pal.setColor(QPalette::WindowText, Qt::white);
  bar->setPalette(bar_pal);
  bar->setMinimumHeight(44);
  QFont bar_font = bar->font();
  bar_font.setBold(true);
  bar->setFont(bar_font);
  outer->addWidget(bar);

  // Long texts on a small window scroll rather than being cut.
  auto* scroll = new QScrollArea(page.view);
  scroll->setObjectName(prefix + QStringLiteral("Scroll"));
  // The body follows the viewport's width, so wrapped labels break anew as the window narrows;
  // with the horizontal bar off, wider content could not be scrolled to.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  page.body = new QWidget;
  page.body->setObjectName(prefix + QStringLiteral("Body"));
  page.layout = new QVBoxLayout(page.body);
  page.layout->setContentsMargins(20, 20, 20, 20);
  page.layout->setSpacing(14);
  // The body's layout is set before it goes into the scroll area, as the area needs.
  scroll->setWidget(page.body);
  outer->addWidget(scroll, 1);
  return page;
}

QLabel* MakeWrappedLabel(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  // Shown as written: a path with < or & in it is not taken for markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

}  // namespace qv::screens
