/*
 * Joins paths by refusing a doubtful relative part instead of normalising it; only the base is
 * cleaned. SafeChildJoin runs the full check once for the folder and then tests only the name, so
 * both must keep accepting the same paths.
 */
#include "app/platform/safe_join.h"

#include <QDir>
#include <QStringList>

namespace qv::platform {

std::optional<QString> SafeJoin(const QString& base, const QString& relative) {
  if (base.isEmpty() || !base.startsWith(QLatin1Char('/'))) return std::nullopt;
  if (base.contains(QChar(0)) || relative.contains(QChar(0))) return std::nullopt;
  QString clean_base = QDir::cleanPath(base);
  if (relative.isEmpty() || relative == QLatin1String("/")) return clean_base;

  // Only one leading slash is dropped, so "//etc" leaves "/etc", whose first part is empty and is
  // refused.
  QString rest = relative.startsWith(QLatin1Char('/')) ? relative.mid(1) : relative;
  const QStringList parts = rest.split(QLatin1Char('/'));
  for (const QString& part : parts) {
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) {
      return std::nullopt;
    }
  }
  QString joined = clean_base == QLatin1String("/") ? QLatin1Char('/') + rest
                                                    : clean_base + QLatin1Char('/') + rest;
  // The closing slash matters: without it "/data/tmpx" would count as inside "/data/tmp".
  QString prefix = clean_base == QLatin1String("/") ? clean_base : clean_base + QLatin1Char('/');
  if (QDir::cleanPath(joined) != joined || !joined.startsWith(prefix)) return std::nullopt;
  return joined;
}

SafeChildJoin::SafeChildJoin(const QString& base, const QString& folder) {
  // "/" would join as the base itself, but followed by "/" and a name it holds an empty
  // component.
  if (folder != QLatin1String("/")) folder_ = SafeJoin(base, folder);
}

bool SafeChildJoin::Accepts(const QString& name) const {
  if (!folder_.has_value() || name.isEmpty()) return false;
  if (name == QLatin1String(".") || name == QLatin1String("..")) return false;
  for (QChar c : name) {
    if (c == QLatin1Char('/') || c.unicode() == 0) return false;
  }
  return true;
}

std::optional<QString> SafeChildJoin::Join(const QString& name) const {
  if (!Accepts(name)) return std::nullopt;
  // The root already ends in a slash; adding another would give "//name" where SafeJoin gives
  // "/name".
  if (*folder_ == QLatin1String("/")) return QLatin1Char('/') + name;
  return *folder_ + QLatin1Char('/') + name;
}

}  // namespace qv::platform
