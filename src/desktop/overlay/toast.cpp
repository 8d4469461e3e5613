/*
 * Shows one short message over the host window and takes it away on a timer, on the action's
 * click, or when the host hides. present() fills the one label and button, places the toast and
 * restarts the timer; these ways out all run through dismiss(), which stops the timer and drops
 * the callback. The host's events arrive through a filter, so the toast follows resizes without
 * being in a layout.
 */
#include "desktop/overlay/toast.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "desktop/kit/button.hpp"
#include "desktop/kit/shadow.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {

Toast::Toast(QWidget* host) : QWidget(host), host_(host) {
  setObjectName(QStringLiteral("toast"));
  setAttribute(Qt::WA_StyledBackground, false);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 9, 10, 9);
  row->setSpacing(10);
  label_ = new TextLabel(TextStyle::Plain, 13, this);
  label_->setObjectName(QStringLiteral("toast-text"));
  label_->setMaximumTextWidth(460);
  label_->setInk(Ink::OnInverse);
  action_ = new KitButton(KitButton::Kind::Plain, QString(), this);
  action_->setObjectName(QStringLiteral("toast-action"));
  action_->hide();
  row->addWidget(label_, 1);
  row->addWidget(action_, 0);
  connect(action_, &QAbstractButton::clicked, this, [this] {
    // Copied first because dismiss() clears actionFn_. Running it after the hide also lets the
    // action present a new toast that stays.
    auto fn = actionFn_;
    dismiss();
    if (fn) fn();
  });
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &Toast::dismiss);
  new ParentShadow(this, 12, [] { return ShadowSpec{0, 8, 24, -6, ShadowInk(60)}; });
  host_->installEventFilter(this);
  hide();
}

QString Toast::text() const {
  return label_->text();
}

void Toast::present(const ToastRequest& req) {
  label_->setText(req.text);
  actionFn_ = req.action;
  const bool hasAction = !req.actionLabel.isEmpty() && req.action;
  action_->setLabel(req.actionLabel);
  action_->setVisible(hasAction);
  place();
  show();
  raise();
  timer_.start(hasAction ? kToastWithActionMs : kToastMs);
}

void Toast::dismiss() {
  timer_.stop();
  actionFn_ = nullptr;
  hide();
}

void Toast::place() {
  adjustSize();
  // A 400 wide host allows at most 352, which leaves 24 free on each side; the floor of 120 wins
  // below a host width of 168.
  const int w = std::min(width(), std::max(120, host_->width() - 48));
  resize(w, sizeHint().height());
  move((host_->width() - w) / 2, host_->height() - height() - 24);
}

bool Toast::eventFilter(QObject* o, QEvent* e) {
  if (o == host_ && e->type() == QEvent::Resize && showing()) place();
  // A hidden window keeps no timer running.
  if (o == host_ && e->type() == QEvent::Hide && showing()) dismiss();
  return false;
}

void Toast::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The half pixel inset keeps the one pixel border inside the widget instead of cutting half of
  // it off.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  p.fillPath(path, t.dark ? t.surfacePressed : Rgba(0x142038));
  if (t.dark || t.highContrast) {
    p.setPen(QPen(t.border, 1));
    p.drawPath(path);
  }
}

}  // namespace quornale::desktop
