#pragma once
// SIGINT and SIGTERM take the same quit path as Ctrl+Q: the handler only writes a byte to a
// pipe; the UI thread reads it and runs `onQuit`.
#include <QObject>
#include <functional>

namespace quornale::desktop {

// Installs the handlers for the life of the process (once). `parent` owns the notifier.
bool InstallQuitSignals(QObject* parent, std::function<void()> onQuit);

}  // namespace quornale::desktop
