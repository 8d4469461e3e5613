#pragma once
// Reveal and open for history rows: the platform's show-in-folder and open calls, with the
// file-missing toast. Available() tells the rows whether to offer them at all.
#include <string>

namespace quornale::desktop {

class DesktopApp;

bool HistoryRevealAvailable();
void HistoryShowInFolder(DesktopApp& app, const std::string& path);
void HistoryOpenPath(DesktopApp& app, const std::string& path);

}  // namespace quornale::desktop
