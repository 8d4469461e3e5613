/*
 * Keeps one dialog panel over the host window, chosen by asking the entries which of them is open.
 * sync() is the centre: it picks the last open entry, rebuilds the panel when the id changes,
 * refreshes its content, then places, shows and focuses it, or hides the layer. Escape and
 * backdrop clicks go through dismissTop(), which clears the flag and calls sync() again. Code that
 * changes a flag elsewhere must call sync() itself, since the flags are polled there.
 */
#include "desktop/overlay/dialog_layer.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "desktop/kit/card.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {

DialogLayer::DialogLayer(QWidget* host) : QWidget(host), host_(host) {
  setObjectName(QStringLiteral("dialog-layer"));
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(true);
  host_->installEventFilter(this);
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { keepFocusInside(now); });
  hide();
}

FloatingCard* DialogLayer::panel() const {
  return panel_.data();
}

void DialogLayer::setEntries(std::vector<Entry> entries) {
  entries_ = std::move(entries);
  sync();
}

void DialogLayer::sync() {
  const Entry* top = nullptr;
  for (const Entry& e : entries_)
    if (e.isOpen && e.isOpen()) top = &e;
  const QString id = top ? top->id : QString();
  // The panel is rebuilt on a change of id alone, so repeated updates of the same dialog keep its
  // widgets and what was typed into them.
  if (id != topId_) {
    if (panel_) delete panel_.data();
    topId_ = id;
    if (top) {
      auto* card = new FloatingCard(top->width, this);
      card->setObjectName(top->id);
      if (top->build) top->build(card);
      panel_ = card;
      card->show();
    }
  }
  if (top && panel_ && top->sync) top->sync(panel_);
  const bool open = top != nullptr;
  if (open) {
    // A translucent background fill: drawn before the panel's shadow, which the panel paints on
    // this layer, so the shadow lies on the dimmed window.
    const QColor backdrop = CurrentTheme().dark ? Rgba(0x000000, 128) : Rgba(0x0B1324, 82);
    if (palette().color(QPalette::Window) != backdrop) {
      QPalette pal = palette();
      pal.setColor(QPalette::Window, backdrop);
      setPalette(pal);
    }
    place();
    if (isHidden()) {
      show();
      raise();
    }
    // Focus already inside the panel is left alone, so an update does not move the caret. If the
    // search comes round without finding a tab stop, the layer takes the focus and Escape still
    // arrives in keyPressEvent().
    if (!panel_->isAncestorOf(QApplication::focusWidget())) {
      // Focus the first control of the panel, else the panel itself.
      QWidget* first = panel_->nextInFocusChain();
      while (first && first != panel_ &&
             !(panel_->isAncestorOf(first) && first->focusPolicy() & Qt::TabFocus))
        first = first->nextInFocusChain();
      (first && first != panel_ ? first : static_cast<QWidget*>(this))->setFocus(Qt::PopupFocusReason);
    }
  } else if (!isHidden()) {
    hide();
  }
}

void DialogLayer::dismissTop() {
  // Searched from the back so that it hits the entry sync() shows.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->isOpen && it->isOpen()) {
      const QString id = it->id;
      if (it->dismiss) it->dismiss();
      sync();
      emit dismissed(id);
      return;
    }
  }
}

void DialogLayer::place() {
  setGeometry(host_->rect());
  if (panel_) {
    panel_->adjustSize();
    const QSize s = panel_->sizeHint().expandedTo(panel_->minimumSizeHint());
    // Leaves 24 pixels above and below: in a 700 high layer a 900 high panel is cut to 652 and
    // sits at y = 24. The floor of 120 applies in very low windows.
    const int h = std::min(s.height(), std::max(120, height() - 48));
    panel_->setGeometry((width() - panel_->width()) / 2, (height() - h) / 2, panel_->width(), h);
  }
}

void DialogLayer::paintEvent(QPaintEvent*) {
  // The backdrop is the layer's background fill (see sync), painted before the panel's shadow.
}

void DialogLayer::mousePressEvent(QMouseEvent* e) {
  // Clicks inside the panel never reach the layer; anything else is the backdrop.
  if (panel_ && panel_->geometry().contains(e->position().toPoint())) return;
  dismissTop();
}

void DialogLayer::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
    dismissTop();
    return;
  }
  QWidget::keyPressEvent(e);
}

bool DialogLayer::eventFilter(QObject* o, QEvent* e) {
  if (o == host_ && e->type() == QEvent::Resize && anyOpen()) place();
  return false;
}

void DialogLayer::keepFocusInside(QWidget* now) {
  // A null widget means the application lost focus, and our own setFocus below comes back here
  // with now == this; both end here.
  if (!anyOpen() || !panel_ || !now || now == this) return;
  if (now->window() != window()) return;
  if (panel_->isAncestorOf(now)) return;
  setFocus(Qt::OtherFocusReason);
}

}  // namespace quornale::desktop
