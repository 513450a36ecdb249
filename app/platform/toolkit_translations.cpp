#include "app/platform/toolkit_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace qv::platform {

QTranslator* InstallToolkitTranslations(QCoreApplication* app) {
  if (app == nullptr) return nullptr;
  const QLocale system = QLocale::system();
  const QLocale locale =
      system.language() == QLocale::Chinese ? system : QLocale(QLocale::Chinese, QLocale::China);
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* translator = new QTranslator(app);
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
    delete translator;
    return nullptr;
  }
  app->installTranslator(translator);
  return translator;
}

}  // namespace qv::platform
