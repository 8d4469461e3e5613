/*
 * Shows this device with its nearby peers and lets a peer be clicked. RadarStage::sync takes the
 * whole state, matches the peers to the existing chips by id, places the chips, and tells the
 * animation driver to check again whether the pulse should run. The stage paints the centre, orbit
 * and rings itself, reading the ring phase from a replaceable clock, while each chip is a child
 * button that paints its own disc and name. Chip clicks come back out of the stage as peerClicked.
 */
#include "desktop/kit/radar.hpp"

#include <QDateTime>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "desktop/kit/animation_driver.hpp"
#include "desktop/kit/radar_geometry.hpp"
#include "desktop/kit/shadow.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {
namespace {

RadarClock& clockRef() {
  static RadarClock c;
  return c;
}

QColor withOpacity(const QColor& c, double opacity) {
  return Rgba(c.rgb(), OpacityToAlpha(opacity));
}

void disc(QPainter& p, QPointF c, qreal r, const QColor& fill, const QPen& pen = Qt::NoPen) {
  p.setPen(pen);
  p.setBrush(fill.alpha() ? QBrush(fill) : QBrush(Qt::NoBrush));
  p.drawEllipse(c, r, r);
}

}  // namespace

void SetRadarClock(RadarClock clock) {
  clockRef() = std::move(clock);
}

int64_t RadarNowMs() {
  // An empty function means no replacement is set, so the system clock is used.
  if (clockRef()) return clockRef()();
  return QDateTime::currentMSecsSinceEpoch();
}

RadarStage::RadarStage(QWidget* parent) : QWidget(parent) {
  setLayoutDirection(Qt::LeftToRight);  // the radar is a picture, not text
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFixedSize(static_cast<int>(kEmblemSide), static_cast<int>(kEmblemSide));
  // The callback captures this, so the destructor has to unregister the stage.
  AnimationDriver::Instance().Register(this, [this] { return animating(); });
}

RadarStage::~RadarStage() {
  AnimationDriver::Instance().Unregister(this);
}

bool RadarStage::animating() const {
  return online_ && !CurrentPreferences().reduceMotion;
}

QSize RadarStage::sizeHint() const {
  return peers_.empty() ? QSize(static_cast<int>(kEmblemSide), static_cast<int>(kEmblemSide))
                        : QSize(static_cast<int>(kRadarWidth), static_cast<int>(kRadarHeight));
}

void RadarStage::sync(Icon self, bool online, const std::vector<RadarPeer>& peers) {
  const bool changed = self != self_ || online != online_;
  self_ = self;
  online_ = online;
  // Cut to six before the comparison below, so a change that only touches the seventh peer or
  // later rebuilds nothing.
  std::vector<RadarPeer> placed(peers.begin(),
                                peers.begin() + std::min<size_t>(peers.size(), kRadarMaxPeers));
  if (placed != peers_ || changed) {
    const bool wasEmpty = peers_.empty();
    peers_ = placed;
    // sizeHint reads peers_, so the new list must be stored first. The size changes only between
    // empty and not empty, not with the number of peers.
    if (wasEmpty != peers_.empty()) setFixedSize(sizeHint());
    // Chips are kept by peer id: a chip whose id stays keeps its widget (hover, press state).
    std::vector<RadarChip*> next;
    const auto angles = RadarAngles(static_cast<int>(peers_.size()));
    for (size_t i = 0; i < peers_.size(); ++i) {
      RadarChip* chip = nullptr;
      for (auto*& c : chips_) {
        if (c && c->peer().id == peers_[i].id) {
          chip = c;
          // Clearing the slot marks the chip as taken. Two peers with the same id therefore cannot
          // share one chip, and what is still set after the loop belongs to peers that have gone.
          c = nullptr;
          break;
        }
      }
      if (!chip) {
        chip = new RadarChip(peers_[i], this);
        connect(chip, &QAbstractButton::clicked, this, [this, chip] { emit peerClicked(chip->peer().id); });
        // A child made after its parent became visible stays hidden until it is shown.
        chip->show();
      } else {
        chip->setPeer(peers_[i]);
      }
      const ChipPlace at = RadarChipPlace(angles[i]);
      // The place is the corner of the bare 116 x 72 chip, but the widget is kMargin larger on
      // each side. A single peer at -38 degrees has left 240.5 and top 40.7, rounded to 241 and
      // 41, so the widget moves to (223, 23).
      chip->move(static_cast<int>(std::lround(at.left)) - RadarChip::kMargin,
                 static_cast<int>(std::lround(at.top)) - RadarChip::kMargin);
      next.push_back(chip);
    }
    // Deletes the chips no peer claimed; claimed slots are null, and deleting null does nothing.
    for (RadarChip* c : chips_) delete c;
    chips_ = std::move(next);
    update();
  }
  // Outside the comparison because animating() also depends on the motion preference, which can
  // change while the arguments stay the same.
  AnimationDriver::Instance().Reevaluate();
}

void RadarStage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(width() / 2.0, height() / 2.0);
  if (peers_.empty())
    paintEmblem(p, c);
  else
    paintStage(p, c);
}

void RadarStage::paintCore(QPainter& p, QPointF c, int outlineAlpha) {
  const BrandTheme& t = CurrentTheme();
  disc(p, c, 34, AccentSoft(t), QPen(Rgba(t.accent.rgb(), outlineAlpha), 1.3));
}

void RadarStage::paintEmblem(QPainter& p, QPointF c) {
  const BrandTheme& t = CurrentTheme();
  // Without the pulse two still rings are drawn at radii 70 and 52, in the accent colour online
  // and in grey offline.
  if (!animating()) {
    if (online_) {
      for (qreal r : {70.0, 52.0}) disc(p, c, r, Rgba(t.accent.rgb(), 15), QPen(Rgba(t.accent.rgb(), 33), 1));
      disc(p, c, 34, AccentSoft(t));
    } else {
      for (qreal r : {70.0, 52.0}) disc(p, c, r, Rgba(0x8E8E93, 20), QPen(Rgba(0x8E8E93, 36), 1));
      disc(p, c, 34, Rgba(0x8E8E93, 31));
    }
  } else {
    const int64_t now = RadarNowMs();
    for (int i = 0; i < 3; ++i) {
      const PulseRing ring = PulseRingAt(now, i, false);
      disc(p, c, ring.radius, withOpacity(t.accent, ring.fillOpacity),
           QPen(withOpacity(t.accent, ring.strokeOpacity), 1.6));
    }
    paintCore(p, c, 71);
  }
  // The offset (23, 23) is about 32.5 from the centre, so the dot sits on the rim of the disc of
  // radius 34. The larger disc in the background colour is drawn first and leaves a gap of 2.5
  // around the dot.
  const QPointF dot = c + QPointF(23, 23);
  disc(p, dot, 7, t.background);
  disc(p, dot, 4.5, online_ ? t.success : t.warning);
  PaintIcon(p, self_, QRectF(c.x() - 20, c.y() - 20, 40, 40), 27, online_ ? t.accent : t.textMuted);
}

void RadarStage::paintStage(QPainter& p, QPointF c) {
  const BrandTheme& t = CurrentTheme();
  const double orbitOpacity = t.highContrast ? 0.28 : 0.14;
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(withOpacity(t.accent, orbitOpacity), 1));
  p.drawEllipse(c, kRadarOrbit, kRadarOrbit);
  p.setPen(QPen(withOpacity(t.accent, orbitOpacity * 0.8), 1));
  p.drawEllipse(c, kRadarInner, kRadarInner);
  if (!animating()) {
    disc(p, c, kRadarInner, Rgba(t.accent.rgb(), 13));
  } else {
    const int64_t now = RadarNowMs();
    for (int i = 0; i < 3; ++i) {
      // Stage rings grow to radius 124, which still fits in half the stage height of 142.
      const PulseRing ring = PulseRingAt(now, i, true);
      disc(p, c, ring.radius, withOpacity(t.accent, ring.fillOpacity),
           QPen(withOpacity(t.accent, ring.strokeOpacity), 1.6));
    }
  }
  paintCore(p, c, 77);
  const QPointF dot = c + QPointF(23, 23);
  disc(p, dot, 7, t.background);
  disc(p, dot, 4.5, online_ ? t.success : t.warning);
  PaintIcon(p, self_, QRectF(c.x() - 20, c.y() - 20, 40, 40), 27, online_ ? t.accent : t.textMuted);
}

// ----- chip -----------------------------------------------------------------------------------

RadarChip::RadarChip(const RadarPeer& peer, QWidget* parent) : QAbstractButton(parent), peer_(peer) {
  setObjectName(QStringLiteral("radar-peer-") + peer.id);
  setAccessibleName(peer.name);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(sizeHint());
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    scale_ = v.toReal();
    update();
  });
  // Enters from 0.88 when motion is allowed.
  if (!CurrentPreferences().reduceMotion) {
    scale_ = 0.88;
    animateTo(1.0);
  }
}

void RadarChip::setPeer(const RadarPeer& peer) {
  if (peer == peer_) return;
  peer_ = peer;
  setObjectName(QStringLiteral("radar-peer-") + peer.id);
  setAccessibleName(peer.name);
  update();
}

QSize RadarChip::sizeHint() const {
  return {static_cast<int>(kChipWidth) + 2 * kMargin, static_cast<int>(kChipHeight) + 2 * kMargin};
}

qreal RadarChip::targetScale() const {
  // Pressed wins over hovered, so a chip held down under the pointer shrinks instead of growing.
  if (isDown()) return 0.95;
  if (hovered_ && CurrentPreferences().canHover) return 1.04;
  return 1.0;
}

void RadarChip::animateTo(qreal target) {
  anim_.stop();
  // With reduced motion or off screen the scale jumps to its end value, and no animation is left
  // running.
  if (CurrentPreferences().reduceMotion || !AnimationDriver::OnScreen(this)) {
    scale_ = target;
    update();
    return;
  }
  // Starts from the current scale, so a change of target halfway, such as the pointer leaving
  // early, continues without a jump.
  anim_.setStartValue(scale_);
  anim_.setEndValue(target);
  anim_.setDuration(160);
  anim_.setEasingCurve(QEasingCurve::OutCubic);
  anim_.start();
}

bool RadarChip::hitButton(const QPoint& pos) const {
  // Only the chip itself takes clicks; the margin around it is there for the shadows.
  return QRect(kMargin, kMargin, static_cast<int>(kChipWidth), static_cast<int>(kChipHeight)).contains(pos);
}

void RadarChip::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  animateTo(targetScale());
  QAbstractButton::enterEvent(e);
}

void RadarChip::leaveEvent(QEvent* e) {
  hovered_ = false;
  animateTo(targetScale());
  QAbstractButton::leaveEvent(e);
}

void RadarChip::mousePressEvent(QMouseEvent* e) {
  // The base class sets the down state that targetScale reads, so it has to run first.
  QAbstractButton::mousePressEvent(e);
  animateTo(targetScale());
}

void RadarChip::mouseReleaseEvent(QMouseEvent* e) {
  QAbstractButton::mouseReleaseEvent(e);
  animateTo(targetScale());
}

void RadarChip::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  const bool hover = hovered_ && CurrentPreferences().canHover;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setLayoutDirection(Qt::LeftToRight);  // the radar is laid out left to right in every language
  const QPointF center(width() / 2.0, height() / 2.0);
  // Moves the origin to the middle and back, so the chip scales around its centre and not its
  // top-left corner.
  p.translate(center);
  p.scale(scale_, scale_);
  p.translate(-center);

  const QFont nameFont = [] {
    QFont f = KitFont(11, true);
    f.setLetterSpacing(QFont::AbsoluteSpacing, SpecOf(TextStyle::CaptionText).letterSpacing);
    return f;
  }();
  const QFontMetricsF fm(nameFont);
  const qreal nameBox = LineBoxOf(nameFont, TextStyle::CaptionText, 11);
  const qreal pillH = nameBox + 4;
  const qreal contentH = 44 + 4 + pillH;
  // Centres disc, gap and pill as one block in the chip height. A name box of 16 gives a pill of
  // 20 and a content height of 68, so the block starts 2 below the margin.
  const qreal top = kMargin + (kChipHeight - contentH) / 2;
  const qreal cx = kMargin + kChipWidth / 2;

  // Disc with shadow, border, icon and online dot.
  const QRectF discRect(cx - 22, top, 44, 44);
  PaintShadow(p, discRect, 22, ShadowSpec{0, 6, hover ? 22.0 : 16.0, 0, ShadowInk(26)});
  const double borderOpacity = t.highContrast ? 0.85 : (hover ? 0.65 : 0.32);
  p.setPen(QPen(withOpacity(t.accent, borderOpacity), 1.4));
  p.setBrush(t.surface);
  // The inset is half the pen width, which keeps the outline within the 44 x 44 disc.
  p.drawEllipse(discRect.adjusted(0.7, 0.7, -0.7, -0.7));
  PaintIcon(p, peer_.icon, discRect, 20, t.accent);
  const QPointF dot(discRect.right() - 6, discRect.bottom() - 6);
  disc(p, dot, 5.5, t.surface);
  disc(p, dot, 3.8, t.success);

  // Name pill, at most 116 wide.
  const qreal maxText = kChipWidth - 18;
  const QString name = fm.elidedText(peer_.name, Qt::ElideRight, maxText);
  const qreal pillW = std::min<qreal>(kChipWidth, fm.horizontalAdvance(name) + 18);
  const QRectF pill(cx - pillW / 2, top + 44 + 4, pillW, pillH);
  PaintShadow(p, pill, pillH / 2, ShadowSpec{0, 2, 6, 0, ShadowInk(13)});
  p.setPen(QPen(t.border, 1));
  p.setBrush(t.surface);
  p.drawRoundedRect(pill.adjusted(0.5, 0.5, -0.5, -0.5), pillH / 2, pillH / 2);
  p.setPen(t.text);
  p.setFont(nameFont);
  p.drawText(pill, Qt::AlignCenter | Qt::TextSingleLine, name);

  if (ShowFocusRing(this)) {
    p.setPen(QPen(t.focus, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(discRect.adjusted(-3, -3, 3, 3));
  }
}

}  // namespace quornale::desktop
