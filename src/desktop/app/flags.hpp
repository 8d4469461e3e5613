#pragma once
// The start-up command line: exactly "--minimized" or "--tray" asks for a hidden start; any other
// argument that starts with "-" is ignored; the rest are files to open (paths or file:// URIs).
#include <QString>
#include <QStringList>
#include <optional>

namespace quornale::desktop {

struct StartFlags {
  bool startHidden = false;
  QStringList paths;  // non-option arguments, in order, as given
};

// `args` without the program name (after Qt removed its own options).
StartFlags ParseStartFlags(const QStringList& args);

// The local path an argument names, made absolute against `cwd`: a path, or a file:// URI of this
// machine. Other URI schemes (https://, sftp://, a file:// URI of another host) name nothing here
// and give nullopt, as does an empty argument.
std::optional<QString> LaunchArgumentPath(const QString& arg, const QString& cwd);

// The paths of a launch's arguments, in order (flags dropped, other schemes ignored).
QStringList LaunchPaths(const QStringList& args, const QString& cwd);

}  // namespace quornale::desktop
