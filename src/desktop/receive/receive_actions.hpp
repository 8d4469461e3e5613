#pragma once
// What the Receive tab's controls do. Each action names its target by id and looks it up when it
// runs, so a control drawn for an offer or device that has gone meanwhile does nothing. Calls that
// may touch the disk (approving examines and may create the receive folder; trusting rewrites
// the settings file; declining and cancelling write history) run on the serial worker; their
// outcome comes back on the UI thread as a toast.
#include <QString>
#include <string>

#include "engine/types.hpp"

namespace quornale::desktop {

class DesktopApp;

// The sheet's accept button: the decision follows the offer's conflict choice; the trust choice
// is taken (and forgotten) now. An approval error is shown as its text and the sheet stays; after
// a successful approval a chosen trust is stored, then "toastDeviceTrusted" (or the error's text
// when storing failed).
// The offer is the one the sheet shows: when it has gone meanwhile, the approval's error says so.
void AcceptOffer(DesktopApp& app, const engine::PendingOffer& offer);
// The sheet's decline button: forgets the trust choice and rejects the offer.
void DeclineOffer(DesktopApp& app, const std::string& sessionId);
// Approval from outside the window (a notification's accept action): keep both, never trust.
void AcceptOfferKeepingBoth(DesktopApp& app, const std::string& sessionId);
// True while an approval of the offer is under way (its accept button is disabled).
bool Approving(const DesktopApp& app, const std::string& sessionId);

// Issues a fresh connection bundle and opens the connection code dialog (also its Refresh).
void OpenConnectionCodeModal(DesktopApp& app);

// Puts the text on the clipboard and shows "toastCopied".
void CopyTextToClipboard(DesktopApp& app, const QString& text);
// Opens an http or https link with the desktop's default handler; anything else is ignored.
bool OpenWebLink(const QString& url);

// A device on the radar was clicked: resolved by id now, then the send flow starts on the Send
// tab.
void RadarPeerClicked(DesktopApp& app, const QString& peerId);

// Cancels a running receive (the stage's cancel button).
void CancelReceive(DesktopApp& app, const std::string& sessionId);
// Dismisses the finished receive's summary (the stage's Done button); the tab returns home.
void DismissReceiveSummary(DesktopApp& app);

}  // namespace quornale::desktop
