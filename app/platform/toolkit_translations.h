#ifndef QV_APP_PLATFORM_TOOLKIT_TRANSLATIONS_H_
#define QV_APP_PLATFORM_TOOLKIT_TRANSLATIONS_H_

class QCoreApplication;
class QTranslator;

namespace qv::platform {

// The screens speak Chinese whatever the desktop's language is, so the toolkit's own dialogs
// (file dialogs, the buttons of message boxes) are put into the same language: the system's
// language when it is a Chinese one, else simplified Chinese. That language also becomes the
// default locale, so that what the toolkit words by locale (a file's kind, a date, a size in a
// file dialog) reads the same. Answers the installed translator (owned by the application; it
// takes with it the words it supplies where the toolkit's catalogue has none), or nullptr when
// the toolkit's translations are not installed.
//
// Thread contract: main thread, once the application object exists.
QTranslator* InstallToolkitTranslations(QCoreApplication* app);

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_TOOLKIT_TRANSLATIONS_H_
