#include "app/platform/file_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QPointer>
#include <QTreeView>

namespace qv::platform {

namespace {

// The toolkit's file model writes dates and sizes in the system's language, not in the one the
// application chose; this puts them in the application's.
class LocalizedFileModel : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (files == nullptr || role != Qt::DisplayRole || !index.isValid()) {
      return QIdentityProxyModel::data(index, role);
    }
    const QModelIndex source = mapToSource(index);
    switch (index.column()) {
      case kSizeColumn:
        if (files->isDir(source)) break;
        return QLocale().formattedDataSize(files->size(source));
      case kDateColumn:
        return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
      default:
        break;
    }
    return QIdentityProxyModel::data(index, role);
  }

 private:
  // The file model's columns: name, size, kind, date modified.
  static constexpr int kSizeColumn = 1;
  static constexpr int kDateColumn = 3;
};

}  // namespace

QFileDialog* MakeOpenFileDialog(QWidget* parent, const QString& caption, const QString& filter) {
  auto* dialog = new QFileDialog(parent, caption);
  // Before anything else: the desktop's dialog, once chosen, would ignore what follows.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setProxyModel(new LocalizedFileModel(dialog));
  // The toolkit sizes the size, kind and date columns once, for texts of its own language; a
  // date in ours is wider and was cut in the middle at any width of the dialog. They take the
  // width their texts need instead, and the names take the rest: a wider dialog shows more of a
  // long name rather than blank room right of the dates.
  if (auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
    QHeaderView* header = view->header();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column) {
      header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
  }
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setNameFilter(filter);
  dialog->setDirectory(QDir::homePath());
  return dialog;
}

QString GetOpenFileName(QWidget* parent, const QString& caption, const QString& filter) {
  // The parent may go while the dialog runs, and takes the dialog with it.
  QPointer<QFileDialog> dialog = MakeOpenFileDialog(parent, caption, filter);
  const bool accepted = dialog->exec() == QDialog::Accepted;
  if (!dialog) return {};
  const QStringList chosen = accepted ? dialog->selectedFiles() : QStringList();
  delete dialog;
  return chosen.isEmpty() ? QString() : chosen.first();
}

}  // namespace qv::platform
