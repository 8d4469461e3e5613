#pragma once
// The History tab's two dialogs on the window's dialog layer: the delete choice (forget the
// record, or move its received files to the trash; one record or every finished one) and the
// empty-trash confirmation. Their texts are built in and chosen by the language code.
#include <vector>

#include "desktop/overlay/dialog_layer.hpp"

namespace quornale::desktop {

class DesktopApp;
struct Frame;

// Fills in the panels of "modal-empty-trash" and "modal-delete-choice" among `entries`.
void AttachHistoryDialogs(DesktopApp& app, const Frame* const& frame,
                          std::vector<DialogLayer::Entry>& entries);

}  // namespace quornale::desktop
