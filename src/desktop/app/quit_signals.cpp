/*
 * Carries SIGINT and SIGTERM from the signal handler to the event loop over a non-blocking socket
 * pair, where a notifier runs onQuit.
 */
#include "desktop/app/quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace quornale::desktop {
namespace {

int g_fds[2] = {-1, -1};

void onSignal(int) {
  const char b = 1;
  // Async-signal-safe; a full pipe already holds a pending quit.
  [[maybe_unused]] ssize_t n = ::write(g_fds[0], &b, 1);
}

}  // namespace

bool InstallQuitSignals(QObject* parent, std::function<void()> onQuit) {
  // A second call returns false and keeps the first callback.
  if (g_fds[0] >= 0) return false;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_fds) != 0) return false;
  auto* notifier = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [onQuit = std::move(onQuit)] {
    char buf[64];
    // Drains all waiting bytes, so signals that pile up give one onQuit; non-blocking mode ends
    // the loop once empty.
    while (::read(g_fds[1], buf, sizeof buf) > 0) {
    }
    if (onQuit) onQuit();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return true;
}

}  // namespace quornale::desktop
