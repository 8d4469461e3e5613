/*
 * Builds a clickable navigation row from an icon, a text label and a count pill, and paints the
 * row's background itself. The owner pushes state in through sync; hover, selection and palette
 * changes lead to restyle, which recolours the child widgets and repaints the row. CountBadge
 * formats and draws its number, while the row decides whether it shows. Clicking and the pressed
 * state come from QAbstractButton.
 */
#include "desktop/kit/sidebar_item.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "desktop/kit/icon_view.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {

SidebarItem::SidebarItem(const QString& tab, QWidget* parent) : QAbstractButton(parent), tab_(tab) {
  setObjectName(QStringLiteral("snav-") + tab);
  setCursor(Qt::PointingHandCursor);
  // Tab reaches the row, but a click does not move the focus to it.
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 9, 12, 9);
  row->setSpacing(10);
  icon_ = new IconView(Icon::None, 16.5, Ink::TextMuted, this);
  label_ = new TextLabel(TextStyle::Plain, 13.5, this);
  label_->setObjectName(QStringLiteral("snav-") + tab + QStringLiteral("-label"));
  // The label lets mouse events through to the row, which has to receive them to act as a button.
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  label_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  badgeW_ = new CountBadge(this);
  badgeW_->setObjectName(QStringLiteral("snav-") + tab + QStringLiteral("-badge"));
  // Hidden from the start because badge_ begins at 0, so a first sync with 0 sees no change and
  // leaves the badge alone.
  badgeW_->hide();
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  row->addWidget(label_, 1, Qt::AlignVCenter);
  row->addWidget(badgeW_, 0, Qt::AlignVCenter);
  restyle();
}

void SidebarItem::sync(const QString& label, Icon icon, int badge, bool selected) {
  label_->setText(label);
  SyncAccessibleName(this, label);
  icon_->setIcon(icon);
  if (badge != badge_) {
    badge_ = badge;
    badgeW_->setCount(badge);
    SyncVisible(badgeW_, badge > 0);
  }
  if (selected != selected_) {
    selected_ = selected;
    restyle();
  }
}

void SidebarItem::restyle() {
  const bool hover = hovered_ && CurrentPreferences().canHover;
  const Ink ink = selected_ ? Ink::Accent : (hover ? Ink::Text : Ink::TextMuted);
  icon_->setInk(ink);
  label_->setInk(ink);
  // Passing selected_ as the bold argument overrides the weight of the style both ways, bold when
  // selected and normal when not.
  label_->setStyle(TextStyle::Plain, 13.5, selected_);
  update();
}

QSize SidebarItem::sizeHint() const {
  // The vertical policy is fixed to this hint, so the row is as tall as its children and margins
  // ask.
  return layout()->sizeHint();
}

void SidebarItem::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  const bool hover = hovered_ && CurrentPreferences().canHover;
  // The fill is chosen by rank: a press beats selection, and selection beats hover.
  QColor bg = Qt::transparent;
  if (selected_)
    bg = AccentSoft(t);
  else if (hover)
    bg = Rgba(t.accent.rgb(), 15);
  // Pressed rows darken instead of shrinking (a widget subtree cannot be scaled).
  if (isDown()) bg = Rgba(t.accent.rgb(), selected_ ? 64 : 36);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  if (bg.alpha() > 0) p.fillPath(path, bg);
  if (selected_ && t.highContrast) {
    p.setPen(QPen(t.accent, 1));
    p.drawPath(path);
  }
  if (ShowFocusRing(this)) {
    p.setPen(QPen(t.focus, 2));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9, 9);
  }
}

void SidebarItem::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  // restyle rather than a plain update, since the icon and label change ink too.
  restyle();
  QAbstractButton::enterEvent(e);
}

void SidebarItem::leaveEvent(QEvent* e) {
  hovered_ = false;
  restyle();
  QAbstractButton::leaveEvent(e);
}

void SidebarItem::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange) restyle();
  QAbstractButton::changeEvent(e);
}

CountBadge::CountBadge(QWidget* parent) : QWidget(parent) {
  setLayoutDirection(Qt::LeftToRight);
  setFont(KitFont(11, true));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CountBadge::setCount(int n) {
  // The empty-text test lets a first setCount(0) through, as count_ already starts at 0.
  if (n == count_ && !text_.isEmpty()) return;
  count_ = n;
  text_ = QString::number(n);  // decimal digits, never grouped or localised
  updateGeometry();
  update();
}

QSize CountBadge::sizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(text_) + 14, fm.height() + 2};
}

void CountBadge::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect();
  p.setPen(Qt::NoPen);
  p.setBrush(t.accent);
  // Half the height as radius makes the ends semicircles.
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  p.setPen(Rgba(0xFFFFFF));
  p.setFont(font());
  p.drawText(r, Qt::AlignCenter, text_);
}

}  // namespace quornale::desktop
