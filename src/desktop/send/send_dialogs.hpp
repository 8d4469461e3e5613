#pragma once
// The three dialogs of the Send tab: Send Text (a text area and Add to Queue), Use Connection
// Code (six digits or an invitation, Connect and Send) and Select Content First.
#include <vector>

#include "desktop/overlay/dialog_layer.hpp"

namespace quornale::desktop {

class DesktopApp;
struct Frame;

// Fills in the panels of "modal-send-text", "modal-use-code" and "modal-select-first".
void AttachSendDialogs(DesktopApp& app, const Frame* const& frame, std::vector<DialogLayer::Entry>& entries);

}  // namespace quornale::desktop
