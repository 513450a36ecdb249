#ifndef QV_APP_PLATFORM_FILE_DIALOG_H_
#define QV_APP_PLATFORM_FILE_DIALOG_H_

#include <QString>

class QFileDialog;
class QWidget;

namespace qv::platform {

// The dialog in which the user picks a file to open: always the toolkit's own, never the
// desktop's, whose words are the desktop's language; so with the toolkit's translations
// installed (toolkit_translations.h) it speaks the screens' language throughout, its dates and
// sizes included. It opens in the user's home folder, whatever folder the program was started
// from. The caller owns the dialog.
//
// Thread contract: main thread only.
QFileDialog* MakeOpenFileDialog(QWidget* parent, const QString& caption, const QString& filter);

// Runs that dialog modally; answers the chosen file, or an empty text when the user cancelled.
QString GetOpenFileName(QWidget* parent, const QString& caption, const QString& filter);

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_FILE_DIALOG_H_
