/*
 * Drives repaints for registered widgets from one shared timer. Register stores a widget with its
 * predicate and watches the widget and its window for events; those events, and direct calls, lead
 * to Reevaluate, which starts or stops the timer. Each tick updates the clients that are on screen
 * and want motion. A client whose predicate turns true without such an event must call Reevaluate,
 * because a stopped timer does not poll.
 */
#include "desktop/kit/animation_driver.hpp"

#include <QEvent>

namespace quornale::desktop {

AnimationDriver& AnimationDriver::Instance() {
  static AnimationDriver* d = new AnimationDriver();  // lives until exit, like the event loop
  return *d;
}

AnimationDriver::AnimationDriver() {
  timer_.setInterval(16);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &AnimationDriver::tick);
}

bool AnimationDriver::OnScreen(const QWidget* w) {
  if (!w || !w->isVisible()) return false;
  const QWidget* win = w->window();
  return win && win->isVisible() && !win->isMinimized();
}

void AnimationDriver::Register(QWidget* client, std::function<bool()> wants) {
  // Registering a widget again replaces its predicate instead of adding a second entry.
  Unregister(client);
  clients_.push_back({client, std::move(wants)});
  client->installEventFilter(this);
  // Minimising is reported to the window, not to its children, so the window is watched as well.
  if (QWidget* win = client->window(); win && win != client) win->installEventFilter(this);
  // The QPointer is already null when destroyed is emitted, so Reevaluate drops the entry and may
  // stop the timer.
  connect(client, &QObject::destroyed, this, [this] { Reevaluate(); });
  Reevaluate();
}

void AnimationDriver::Unregister(QWidget* client) {
  std::erase_if(clients_, [&](const Client& c) { return !c.widget || c.widget == client; });
  Reevaluate();
}

bool AnimationDriver::anyActive() const {
  for (const Client& c : clients_)
    if (c.widget && OnScreen(c.widget) && c.wants && c.wants()) return true;
  return false;
}

void AnimationDriver::Reevaluate() {
  std::erase_if(clients_, [](const Client& c) { return !c.widget; });
  const bool run = anyActive();
  if (run && !timer_.isActive()) timer_.start();
  if (!run && timer_.isActive()) timer_.stop();
}

void AnimationDriver::tick() {
  ++ticks_;
  bool any = false;
  for (const Client& c : clients_) {
    if (c.widget && OnScreen(c.widget) && c.wants && c.wants()) {
      c.widget->update();
      any = true;
    }
  }
  // Covers a predicate that turned false without a call to Reevaluate: the timer runs one idle
  // tick and stops.
  if (!any) timer_.stop();
}

bool AnimationDriver::eventFilter(QObject* o, QEvent* e) {
  switch (e->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::ParentChange:
      // Re-check after the change took effect (isVisible is updated after Show is sent).
      QMetaObject::invokeMethod(this, &AnimationDriver::Reevaluate, Qt::QueuedConnection);
      if (e->type() == QEvent::ParentChange) {
        // A reparented client may now sit in another window, whose show, hide and minimise events
        // are needed too.
        if (auto* w = qobject_cast<QWidget*>(o); w && w->window() != w) w->window()->installEventFilter(this);
      }
      break;
    default:
      break;
  }
  // The filter only observes; returning true would keep the events from the widgets.
  return false;
}

}  // namespace quornale::desktop
