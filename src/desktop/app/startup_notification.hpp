#pragma once
// X11 startup notification (the launcher's busy cursor or spinner, and the timestamp window
// managers use against focus stealing) for a launch that hands over to the running app: the
// launch ends its own feedback at once ("remove"), and the running app marks its window with the
// launch's id before it asks for focus. On other platforms both do nothing (Wayland uses the
// activation token instead).
#include <QString>
#include <QWindow>

namespace quornale::desktop {

// Sends "remove: ID=<id>" to the root window of the X display this process uses.
void EndX11StartupFeedback(const QString& startupId);
// Sets _NET_STARTUP_ID of the window to the id.
void MarkX11StartupWindow(WId window, const QString& startupId);
// The startup-notification message for an id: "remove: ID=<value>", the value quoted when it
// holds a space, a quote or a backslash (those two escaped).
QByteArray StartupRemoveMessage(const QString& startupId);

}  // namespace quornale::desktop
