#pragma once
// The dialogs of the window, in drawing order, each bound to its flag of the app.
#include <vector>

#include "desktop/overlay/dialog_layer.hpp"

namespace quornale::desktop {

class DesktopApp;
struct Frame;

// `frame` is read when a dialog is built or brought up to date (it lives in the window).
std::vector<DialogLayer::Entry> CreateDialogEntries(DesktopApp& app, const Frame* const& frame);

}  // namespace quornale::desktop
