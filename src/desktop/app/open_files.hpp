#pragma once
// Files the desktop asked the app to open (command line, a later launch) join the send queue.
#include <string>
#include <vector>

namespace quornale::desktop {

class DesktopApp;

// Prepares each path off the UI thread (folders are walked) and appends it to the send queue in
// order; a path that cannot be read (vanished, unreadable) gives the usual toast. Ignored while a
// send runs, as any addition to the queue is.
void QueuePathsOnSend(DesktopApp& app, std::vector<std::string> paths);

}  // namespace quornale::desktop
