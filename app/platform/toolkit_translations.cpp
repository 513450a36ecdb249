#include "app/platform/toolkit_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace qv::platform {

namespace {

// Words of the toolkit's file dialogs that its own Chinese catalogue lacks (their context was
// renamed and the catalogue kept the old one): a folder's kind would read "Folder" among Chinese
// words. Simplified and traditional script, as the catalogue chosen.
class FileKindWords : public QTranslator {
 public:
  FileKindWords(bool traditional, QObject* parent)
      : QTranslator(parent), traditional_(traditional) {}

  QString translate(const char* context, const char* source, const char* /*disambiguation*/,
                    int /*n*/) const override {
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0 || source == nullptr) return {};
    static const struct {
      const char* source;
      const char* simplified;
      const char* traditional;
    } kWords[] = {
        {"Folder", "文件夹", "資料夾"},
        {"Drive", "驱动器", "磁碟機"},
        {"Shortcut", "快捷方式", "捷徑"},
        {"Unknown", "未知", "未知"},
    };
    for (const auto& word : kWords) {
      if (qstrcmp(source, word.source) == 0) {
        return QString::fromUtf8(traditional_ ? word.traditional : word.simplified);
      }
    }
    return {};
  }

  bool isEmpty() const override { return false; }

 private:
  bool traditional_;
};

}  // namespace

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
  // Installed first, so asked last: the catalogue's own words win wherever it has them.
  app->installTranslator(
      new FileKindWords(locale.script() == QLocale::TraditionalChineseScript, translator));
  app->installTranslator(translator);
  // What the toolkit words by the application's locale (a file's kind from the MIME database,
  // dates and sizes in the file dialog) follows the same language.
  QLocale::setDefault(locale);
  return translator;
}

}  // namespace qv::platform
