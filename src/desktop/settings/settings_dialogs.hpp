#pragma once
// The setting information dialog: the title, the body in paragraphs (split at blank lines) and
// "Got It".
#include <vector>

#include "desktop/overlay/dialog_layer.hpp"

namespace quornale::desktop {

class DesktopApp;
struct Frame;

// Fills in the panel of "modal-setting-info" among `entries`.
void AttachSettingsDialogs(DesktopApp& app, const Frame* const& frame,
                           std::vector<DialogLayer::Entry>& entries);

}  // namespace quornale::desktop
