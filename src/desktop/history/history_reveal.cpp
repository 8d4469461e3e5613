#include "desktop/history/history_reveal.hpp"

namespace quornale::desktop {

// The platform's reveal and open are not part of this build yet: the controls stay disabled
// rather than pretending to work.
bool HistoryRevealAvailable() {
  return false;
}

void HistoryShowInFolder(DesktopApp&, const std::string&) {}

void HistoryOpenPath(DesktopApp&, const std::string&) {}

}  // namespace quornale::desktop
