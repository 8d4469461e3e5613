/*
 * Passes the history rows' reveal and open requests on to the platform layer, and reports both as
 * available.
 */
#include "desktop/history/history_reveal.hpp"

#include "desktop/platform/reveal.hpp"

namespace quornale::desktop {

bool HistoryRevealAvailable() {
  return true;
}

void HistoryShowInFolder(DesktopApp& app, const std::string& path) {
  ShowInFolder(app, path);
}

void HistoryOpenPath(DesktopApp& app, const std::string& path) {
  OpenFolder(app, path);
}

}  // namespace quornale::desktop
