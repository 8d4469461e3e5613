#pragma once
// Reveal and open for history rows: the platform's show-in-folder and open calls, with the
// file-missing toast. Until the platform calls exist in this build, Available() is false and the
// tab keeps its reveal and open controls disabled.
#include <string>

namespace quornale::desktop {

class DesktopApp;

bool HistoryRevealAvailable();
void HistoryShowInFolder(DesktopApp& app, const std::string& path);
void HistoryOpenPath(DesktopApp& app, const std::string& path);

}  // namespace quornale::desktop
