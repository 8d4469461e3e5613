/*
 * Queues closures on the event loop of the object's thread and tests closed_ twice, when posting
 * and just before running, because Close() may come in between.
 */
#include "desktop/app/ui_dispatcher.hpp"

namespace quornale::desktop {

UiDispatcher::UiDispatcher(QObject* parent) : QObject(parent) {}

void UiDispatcher::Post(std::function<void()> fn) {
  if (closed_.load() || !fn) return;
  QMetaObject::invokeMethod(
      this,
      [this, fn = std::move(fn)] {
        if (!closed_.load()) fn();
      },
      Qt::QueuedConnection);
}

std::function<void(std::function<void()>)> UiDispatcher::Hook() {
  return [this](std::function<void()> fn) { Post(std::move(fn)); };
}

}  // namespace quornale::desktop
