#ifndef QV_APP_SCREENS_LOGIN_STATUS_PAGE_H_
#define QV_APP_SCREENS_LOGIN_STATUS_PAGE_H_

#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

namespace qv::screens {

// The page the screens around the core's start share: a white view with the navigation bar's
// title over a body that scrolls when the window cannot hold it. The widgets belong to view;
// GUI thread only.
struct StatusPage {
  QWidget* view = nullptr;
  QWidget* body = nullptr;
  QVBoxLayout* layout = nullptr;  // of body, with the page's margins and spacing
};

// Object names are prefix + "Bar", "Scroll" and "Body"; the view is named scene.
StatusPage MakeStatusPage(const QString& scene, const QString& title, const QString& prefix);

// A plain-text label that wraps and whose text can be selected: the paths these pages show are for
// copying into a file manager or a shell.
QLabel* MakeWrappedLabel(const char* name, QWidget* parent);

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_LOGIN_STATUS_PAGE_H_
