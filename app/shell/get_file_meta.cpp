/*
 * Turns one lstat of a path into display text or an attribute map, and reads the figures of a
 * mounted volume through QStorageInfo. The file queries share one helper that fills either a stat
 * record or an error text; on failure they log that text and return a null string or an empty map.
 * Nothing is kept between calls, so two queries on one path can differ if the file changes in
 * between.
 */
#include "app/shell/get_file_meta.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QFile>
#include <QStorageInfo>

#include "app/shell/platform_log.h"
#include "app/shell/qu_debug_utils.h"

namespace qv::shell {
namespace {

// The item itself, as a file manager reads it: a final symbolic link is not followed.
bool StatItem(const QString& path, struct stat* st, QString* error) {
  const QByteArray name = QFile::encodeName(path);
  // The empty path is tested first, so lstat is not called for it and errno would be stale; ENOENT
  // stands in for it below.
  if (path.isEmpty() || ::lstat(name.constData(), st) != 0) {
    *error = QString::fromLocal8Bit(strerror(path.isEmpty() ? ENOENT : errno));
    return false;
  }
  return true;
}

// The caller passes its own line, so the log entry points at the query that failed and not at this
// helper.
void LogAttributesFailure(int line, const QString& path, const QString& error) {
  QuUiLog(QU_UI_LOG_FILE, line, "failed to retrieve attributes for file: (%@), error: (%@)",
          {path, error});
}

// Widening to 64 bits before multiplying avoids overflow where time_t is narrower. Fractions of a
// millisecond are dropped: 5 s and 123456789 ns give 5123.
QDateTime TimeOf(const struct timespec& ts) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ts.tv_sec) * 1000 +
                                        ts.tv_nsec / 1000000);
}

}  // namespace

QString GetFileMeta::fileSizeInMegaBytes(const QString& path) {
  struct stat st;
  QString error;
  if (!StatItem(path, &st, &error)) {
    LogAttributesFailure(__LINE__, path, error);
    return QString();
  }
  // Both limits are strict: 1536 bytes print as "1.50KB", but exactly 1024 print as "1024B" and
  // exactly 1048576 as "1024.00KB".
  const unsigned long long size = static_cast<unsigned long long>(st.st_size);
  // The comparisons are made in single precision, the printed quotient in double.
  if (static_cast<float>(size) / static_cast<float>(1 << 20) > 1.0f) {
    return QString::asprintf("%.2lfMB", static_cast<double>(size) / (1 << 20));
  }
  if (static_cast<float>(size) / static_cast<float>(1 << 10) > 1.0f) {
    return QString::asprintf("%.2lfKB", static_cast<double>(size) / (1 << 10));
  }
  return QString::asprintf("%lluB", size);
}

QString GetFileMeta::fileMTimeWithFormat(
    const QString& path, const std::function<QString(const QDateTime&)>& formatter) {
  struct stat st;
  QString error;
  if (!StatItem(path, &st, &error)) {
    LogAttributesFailure(__LINE__, path, error);
    return QString();
  }
  const QDateTime mtime = TimeOf(st.st_mtim);
  // Calling an empty std::function would throw, so a missing formatter falls back to ISO text.
  return formatter ? formatter(mtime) : mtime.toString(Qt::ISODate);
}

QVariantMap GetFileMeta::attributesOfFile(const QString& path) {
  struct stat st;
  QString error;
  if (!StatItem(path, &st, &error)) {
    PlatformLog(QStringLiteral("error looking up attributes of file(%1p): %2").arg(path, error));
    return {};
  }
  QVariantMap attributes;
  // Stays in place for devices, sockets and pipes. A mode holds one file type, so at most one test
  // below matches.
  QString type = QStringLiteral("NSFileTypeUnknown");
  if (S_ISREG(st.st_mode)) type = QStringLiteral("NSFileTypeRegular");
  if (S_ISDIR(st.st_mode)) type = QStringLiteral("NSFileTypeDirectory");
  if (S_ISLNK(st.st_mode)) type = QStringLiteral("NSFileTypeSymbolicLink");
  attributes.insert(QStringLiteral("type"), type);
  attributes.insert(QStringLiteral("size"), static_cast<qulonglong>(st.st_size));
  attributes.insert(QStringLiteral("modificationDate"), TimeOf(st.st_mtim));
  attributes.insert(QStringLiteral("creationDate"), TimeOf(st.st_ctim));
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits:
  // 0100644 becomes 0644, stored as decimal 420.
  attributes.insert(QStringLiteral("permissions"), static_cast<int>(st.st_mode & 07777));
  attributes.insert(QStringLiteral("ownerId"), static_cast<qulonglong>(st.st_uid));
  attributes.insert(QStringLiteral("groupId"), static_cast<qulonglong>(st.st_gid));
  return attributes;
}

QVariantMap GetFileMeta::attributesOfFileSystemForPath(const QString& path) {
  QStorageInfo storage(path);
  if (path.isEmpty() || !storage.isValid() || !storage.isReady()) {
    PlatformLog(QStringLiteral("error looking up attributes of file(%1p): %2")
                    .arg(path, QString::fromLocal8Bit(strerror(ENOENT))));
    return {};
  }
  QVariantMap attributes;
  attributes.insert(QStringLiteral("systemSize"), storage.bytesTotal());
  // Counts what the current user may use, which can be less than all free blocks when the file
  // system reserves some.
  attributes.insert(QStringLiteral("systemFreeSize"), storage.bytesAvailable());
  attributes.insert(QStringLiteral("fileSystemType"), QString::fromUtf8(storage.fileSystemType()));
  attributes.insert(QStringLiteral("rootPath"), storage.rootPath());
  return attributes;
}

}  // namespace qv::shell
