#pragma once
// The two dialogs of the Receive tab: network information (this device's name, LAN address,
// port and receive folder) and the connection code (six digits and a QR code of the invitation).
#include <vector>

#include "desktop/overlay/dialog_layer.hpp"

namespace quornale::desktop {

class DesktopApp;
struct Frame;

// Fills in the panels of "modal-network-info" and "modal-connection-code" among `entries`.
void AttachReceiveDialogs(DesktopApp& app, const Frame* const& frame,
                          std::vector<DialogLayer::Entry>& entries);

}  // namespace quornale::desktop
