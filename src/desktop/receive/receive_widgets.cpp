/*
 * Draws and lays out the small widgets of the Receive tab. The painted ones read the current theme
 * on every paint and keep no colours, so a repaint is enough to pick up a new theme.
 * ToolChipButton measures itself in sizeHint and places its icon and text in paintEvent, and the
 * two must use the same gap. WrappingCheck joins a box and a separate label: sync writes state
 * into the box silently, while a click on the label goes through the box as a user's click.
 */
#include "desktop/receive/receive_widgets.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "desktop/kit/sync.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {

TintBox::TintBox(int padV, int padH, int gap, QWidget* parent) : QWidget(parent) {
  column_ = new QVBoxLayout(this);
  // Qt takes left, top, right, bottom, so the horizontal padding comes first here although the
  // constructor takes the vertical one first.
  column_->setContentsMargins(padH, padV, padH, padV);
  column_->setSpacing(gap);
}

void TintBox::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(t.border, 1));
  p.setBrush(NeutralTint(t));
  // A 1 wide pen is centred on its path; the half-pixel inset keeps the whole stroke inside the
  // widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

ToolChipButton::ToolChipButton(Icon icon, qreal iconSize, int padH, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), iconSize_(iconSize), padH_(padH) {
  setFont(KitFont(12));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToolChipButton::setLabel(const QString& text) {
  // ReceiveView::syncHome passes the label on every sync, so an unchanged one returns before any
  // relayout or repaint.
  if (text == this->text()) return;
  setText(text);
  updateGeometry();
  update();
}

QSize ToolChipButton::sizeHint() const {
  const QFontMetrics fm(font());
  // With icon size 13 and padH 11 the bare button is 35 wide; a text 40 wide adds 6 + 40 and makes
  // it 81. The 6 is the gap paintEvent also uses.
  int w = 2 * padH_ + static_cast<int>(std::ceil(iconSize_));
  if (!text().isEmpty()) w += 6 + fm.horizontalAdvance(text());
  const int h = std::max(static_cast<int>(std::ceil(iconSize_)), fm.height()) + 10;
  return {w, h};
}

void ToolChipButton::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  const bool hover = hovered_ && CurrentPreferences().canHover;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(t.border, 1));
  // Pressed wins over hover, and hover counts only where the preferences say the device can hover.
  p.setBrush(isDown() ? t.surfacePressed : (hover ? t.surfaceHover : t.surface));
  p.drawRoundedRect(r, 9, 9);
  if (ShowFocusRing(this)) {
    p.setPen(QPen(t.focus, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
  }
  const QColor ink = t.textMuted;
  const QFontMetricsF fm(font());
  const qreal textW = text().isEmpty() ? 0 : 6 + fm.horizontalAdvance(text());
  const qreal total = iconSize_ + textW;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // x is the left edge of the centred icon and text. At width 100 with icon 13 and text 40, total
  // is 59 and x is 20.5. Right to left, the icon moves to 66.5 and the text takes 20.5 to 60.5,
  // which keeps the gap of 6.
  qreal x = (width() - total) / 2;
  const qreal iconX = rtl ? width() - x - iconSize_ : x;
  PaintIcon(p, icon_, QRectF(iconX, (height() - iconSize_) / 2, iconSize_, iconSize_), iconSize_, ink);
  if (!text().isEmpty()) {
    const qreal tw = textW - 6;
    const qreal tx = rtl ? x : x + iconSize_ + 6;
    p.setPen(ink);
    p.setFont(font());
    p.drawText(QRectF(tx, 0, tw + 1, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               text());
  }
}

void ToolChipButton::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void ToolChipButton::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

WrappingCheck::WrappingCheck(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  box_ = new QCheckBox(this);
  box_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  label_ = new TextLabel(TextStyle::Plain, 12.5, this);
  label_->setWrap(true);
  label_->setCursor(Qt::PointingHandCursor);
  // The label is a separate widget, so its mouse events reach this class only through the filter.
  label_->installEventFilter(this);
  // Top alignment keeps the box at the first line when the label wraps.
  row->addWidget(box_, 0, Qt::AlignTop);
  row->addWidget(label_, 1);
}

void WrappingCheck::sync(const QString& label, bool checked) {
  label_->setText(label);
  SyncAccessibleName(box_, label);
  if (box_->isChecked() != checked) {
    const QSignalBlocker block(box_);  // the binding's write, not a user change
    box_->setChecked(checked);
  }
}

bool WrappingCheck::eventFilter(QObject* o, QEvent* e) {
  if (o == label_ && e->type() == QEvent::MouseButtonRelease && box_->isEnabled()) {
    if (static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
      // click() toggles the box and emits its signals, unlike the blocked write in sync. A
      // disabled box never gets here, and other mouse buttons fall through to the base class.
      box_->click();
      return true;
    }
  }
  return QWidget::eventFilter(o, e);
}

}  // namespace quornale::desktop
