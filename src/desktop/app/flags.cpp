/*
 * Turns the command line into a hidden-start flag and absolute, cleaned local paths. LaunchPaths
 * passes the non-option arguments of ParseStartFlags through LaunchArgumentPath and drops those
 * that give nullopt, so its result can be shorter than its input.
 */
#include "desktop/app/flags.hpp"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>

namespace quornale::desktop {

StartFlags ParseStartFlags(const QStringList& args) {
  StartFlags f;
  for (const QString& a : args) {
    if (a == QLatin1String("--minimized") || a == QLatin1String("--tray")) {
      // A file whose name starts with "-" has to be given as "./-name" to get past this filter.
      f.startHidden = true;
    } else if (!a.startsWith(QLatin1Char('-')) && !a.isEmpty()) {
      f.paths << a;
    }
  }
  return f;
}

std::optional<QString> LaunchArgumentPath(const QString& arg, const QString& cwd) {
  if (arg.isEmpty() || arg.contains(QChar(0))) return std::nullopt;
  // "scheme:" then "//" marks a URI; a file name may contain a colon ("notes:draft.txt").
  static const QRegularExpression uri(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
  if (uri.match(arg).hasMatch()) {
    const QUrl url(arg);
    if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
    const QString host = url.host();
    if (!host.isEmpty() && host != QLatin1String("localhost")) return std::nullopt;
    const QString local = host.isEmpty() ? url.toLocalFile() : url.path();
    if (local.isEmpty()) return std::nullopt;
    return QDir::cleanPath(local);
  }
  if (arg.startsWith(QLatin1String("file:"))) {
    // "file:/home/a/b" (one slash) is a local URI too.
    const QUrl url(arg);
    if (!url.isValid() || !url.isLocalFile() || url.toLocalFile().isEmpty()) return std::nullopt;
    return QDir::cleanPath(url.toLocalFile());
  }
  // With cwd "/home/a", "../b" becomes "/home/b"; an absolute argument ignores cwd.
  return QDir::cleanPath(QDir(cwd).absoluteFilePath(arg));
}

QStringList LaunchPaths(const QStringList& args, const QString& cwd) {
  QStringList out;
  for (const QString& a : ParseStartFlags(args).paths)
    if (auto p = LaunchArgumentPath(a, cwd)) out << *p;
  return out;
}

}  // namespace quornale::desktop
