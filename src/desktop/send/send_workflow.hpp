#pragma once
// The application's side of sending: filling and editing the queue, starting a send to a nearby
// device or through a six-digit code or invitation, following the engine's send job into the
// send fields the outbound stage draws, and the outcome as a status line and toast.
//
// Threads: everything here is called on the UI thread. Paths are examined on the serial worker
// (folders are walked) and appended under `mu` in call order. The send itself is an engine send
// job; its progress and outcome arrive as engine events on the UI thread (OnSendEvent).
#include <QString>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/engine.hpp"

class QFileDialog;

namespace quornale::desktop {

class DesktopApp;

// Queues files and folders. Ignored while a send runs (checked now and again when each item is
// appended). At 1,000 queued items "errDraftMaxItems" and the later paths are not examined; a
// path that cannot be queued (special file, symbolic link, unreadable, gone) is skipped. The last
// problem becomes a toast.
void AddLocalPaths(DesktopApp& app, std::vector<std::string> paths);
// Queues a text (trimmed). Errors, as localised texts: "errTextEmpty", "errTextTooLarge" (more
// than 65,536 bytes), "errDraftMaxItems"; a text may be queued while a send runs.
Status AddTextDraft(DesktopApp& app, const QString& text);
// Removes the queued item with this id; nothing while a send runs or when it is gone.
void RemoveDraft(DesktopApp& app, const std::string& draftId);
// Empties the queue and the status line; nothing while a send runs.
void ClearDrafts(DesktopApp& app);

// Sends the queue to a nearby device; nothing while a send runs or with an empty queue.
void StartSendToPeer(DesktopApp& app, const engine::NearbyPeer& peer);
// Sends the queue through an invitation text or a six-digit code as typed. Errors ("errInvalidCode")
// leave everything as it was; with an empty queue or a send running it succeeds doing nothing.
Status StartSendWithCode(DesktopApp& app, const QString& input);
// The stage's Cancel: cancels the running send (not while a code is being looked up).
void CancelSend(DesktopApp& app);
// The stage's Done: hides the finished send's stage.
void DismissSendSession(DesktopApp& app);
// A device on the Receive tab's radar: to Send; with a queue the send starts, otherwise the
// file picker (live app) or the select-content-first dialog naming the device.
void HandleRadarPeerClick(DesktopApp& app, const engine::NearbyPeer& peer);

// UI thread: an engine event of a send job (SendProgress, SendFinished); others are ignored.
void OnSendEvent(DesktopApp& app, const engine::Event& ev);

// The system's open dialog over the window, window-modal, for several files or one folder; the
// chosen paths are queued. PickFiles does nothing outside the live app; OpenFilePicker always
// opens it (and returns it).
void PickFiles(DesktopApp& app, bool folders);
QFileDialog* OpenFilePicker(DesktopApp& app, bool folders);

// The clipboard's text, trimmed, into the queue ("toastClipboardEmpty" when there is none).
void PasteClipboard(DesktopApp& app);

}  // namespace quornale::desktop
