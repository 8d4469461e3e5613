/*
 * Passes the paths on to the send workflow, moving the vector along.
 */
#include "desktop/app/open_files.hpp"

#include "desktop/send/send_workflow.hpp"

namespace quornale::desktop {

void QueuePathsOnSend(DesktopApp& app, std::vector<std::string> paths) {
  AddLocalPaths(app, std::move(paths));
}

}  // namespace quornale::desktop
