// Display facts of a file: its size and modification time as text, and the attributes of the
// file and of the file system that holds it.
#ifndef QV_APP_SHELL_GET_FILE_META_H_
#define QV_APP_SHELL_GET_FILE_META_H_

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace qv::shell {

// Thread contract: any thread.
class GetFileMeta {
 public:
  // "%.2lfMB", "%.2lfKB" or "%lluB" of the file's size; a null QString (and one core log line)
  // when the attributes cannot be read.
  static QString fileSizeInMegaBytes(const QString& path);
  // The modification time through the formatter; a null QString (and one core log line) when
  // the attributes cannot be read.
  static QString fileMTimeWithFormat(const QString& path,
                                     const std::function<QString(const QDateTime&)>& formatter);
  // "type" ("NSFileTypeRegular", "NSFileTypeDirectory", "NSFileTypeSymbolicLink",
  // "NSFileTypeUnknown"), "size", "modificationDate", "creationDate", "permissions", "owner",
  // "ownerId", "groupId" of the item itself (links are not followed); empty (and one platform log
  // line) when it cannot be read.
  static QVariantMap attributesOfFile(const QString& path);
  // "systemSize", "systemFreeSize", "fileSystemType", "rootPath" of the file system holding the
  // path; empty (and one platform log line) when it cannot be read.
  static QVariantMap attributesOfFileSystemForPath(const QString& path);
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_GET_FILE_META_H_
