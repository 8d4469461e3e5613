#include "desktop/app/flags.hpp"

namespace quornale::desktop {

StartFlags ParseStartFlags(const QStringList& args) {
  StartFlags f;
  for (const QString& a : args) {
    if (a == QLatin1String("--minimized") || a == QLatin1String("--tray")) {
      f.startHidden = true;
    } else if (!a.startsWith(QLatin1Char('-')) && !a.isEmpty()) {
      f.paths << a;
    }
  }
  return f;
}

}  // namespace quornale::desktop
