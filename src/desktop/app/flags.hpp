#pragma once
// The start-up command line: exactly "--minimized" or "--tray" asks for a hidden start; any other
// argument that starts with "-" is ignored; the rest are paths to open.
#include <QStringList>

namespace quornale::desktop {

struct StartFlags {
  bool startHidden = false;
  QStringList paths;  // non-option arguments, in order
};

// `args` without the program name (after Qt removed its own options).
StartFlags ParseStartFlags(const QStringList& args);

}  // namespace quornale::desktop
