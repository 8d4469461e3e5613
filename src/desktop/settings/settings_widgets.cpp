/*
 * Paints and lays out the Settings tab's own widgets: the switch, the information button and the
 * two kinds of row. The rows are created without texts and get them through sync, while their
 * buttons report clicks and leave the action to the owner. Colours are read from the current theme
 * at each paint, so the painted controls need a repaint, not a rebuild, to show another theme.
 */
#include "desktop/settings/settings_widgets.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "desktop/kit/button.hpp"
#include "desktop/kit/icon_view.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/receive/receive_logic.hpp"
#include "desktop/settings/settings_logic.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {
namespace {

// The information button: iconInfo at 13.5 in TextMuted, transparent, padding 2/4, radius 6.
class InfoButton : public QAbstractButton {
 public:
  explicit InfoButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  // The icon's 13.5 plus 4 on either side makes 21.5, and plus 2 above and below 17.5; both are
  // rounded up.
  QSize sizeHint() const override { return {22, 18}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const BrandTheme& t = CurrentTheme();
    if (isDown()) {
      p.setPen(Qt::NoPen);
      p.setBrush(t.surfacePressed);
      p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    if (ShowFocusRing(this)) {
      p.setPen(QPen(t.focus, 2));
      p.setBrush(Qt::NoBrush);
      // The pen is 2 wide and centred on its path, so moving the path in by 1 keeps the whole ring
      // inside the widget. The corner radius shrinks by the same 1, from 6 to 5.
      p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    }
    PaintIcon(p, Icon::Info, QRectF(rect()), 13.5, t.textMuted);
  }
};

}  // namespace

KitSwitch::KitSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // clicked carries the new state and is not sent by setChecked, which keeps program writes out of
  // userToggled.
  connect(this, &QAbstractButton::clicked, this, [this](bool on) { emit userToggled(on); });
}

void KitSwitch::setOn(bool on) {
  if (isChecked() == on) return;
  // Holds back toggled while the state is written.
  const QSignalBlocker block(this);
  setChecked(on);
  update();
}

void KitSwitch::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // At 38 x 22 the track is 36 x 20 with a corner radius of 10, and the knob is 16 across. Its
  // left edge is at 37 - 2 - 16 = 19 on the right side and at 1 + 2 = 3 on the left, so the gap is
  // 2 at either end.
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const qreal r = track.height() / 2;
  p.setPen(t.highContrast ? QPen(t.text, 1) : Qt::NoPen);
  p.setBrush(isChecked() ? t.accent : t.border);
  p.drawRoundedRect(track, r, r);
  const qreal d = track.height() - 4;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // The knob's side is mirrored in right-to-left layouts: on is right in left-to-right and left in
  // right-to-left, and off is the opposite.
  const bool right = isChecked() != rtl;
  const qreal x = right ? track.right() - 2 - d : track.left() + 2;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(Qt::white));
  p.drawEllipse(QRectF(x, track.top() + 2, d, d));
  if (ShowFocusRing(this)) {
    p.setPen(QPen(t.focus, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), r, r);
  }
}

InfoSettingRow::InfoSettingRow(const QString& infoId, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 5, 0, 5);
  row->setSpacing(16);
  auto* lead = new QHBoxLayout();
  lead->setSpacing(4);
  title_ = new TextLabel(TextStyle::Plain, 13.5, this);
  title_->setStyle(TextStyle::Plain, 13.5, true);
  title_->setWrap(true);
  title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Lets a long title give way and wrap instead of forcing the row wider.
  title_->setMinimumWidth(0);
  lead->addWidget(title_, 0, Qt::AlignVCenter);
  info_ = new InfoButton(this);
  info_->setObjectName(infoId);
  lead->addWidget(info_, 0, Qt::AlignVCenter);
  // Takes up the spare width after the button, so the button stays next to the title and does not
  // drift towards the trailing controls.
  lead->addStretch(1);
  row->addLayout(lead, 1);
  trailing_ = new QHBoxLayout();
  trailing_->setSpacing(8);
  row->addLayout(trailing_, 0);
  connect(info_, &QAbstractButton::clicked, this, &InfoSettingRow::infoClicked);
}

void InfoSettingRow::sync(const QString& title) {
  title_->setText(title);
  SyncAccessibleName(info_, title);
}

TrustedRow::TrustedRow(const QString& fingerprint, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("trusted-row-") + fingerprint);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  icon_ = new IconView(Icon::Laptop, 15, Ink::Accent, this);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* col = new QVBoxLayout();
  col->setSpacing(1);
  name_ = new TextLabel(TextStyle::Plain, 13, this);
  name_->setStyle(TextStyle::Plain, 13, true);
  name_->setElide(true);
  // Ignores the text's own width, so a long name is elided and cannot push the untrust button out
  // of the row. The subtitle below does the same.
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  name_->setObjectName(QStringLiteral("trusted-name-") + fingerprint);
  sub_ = new TextLabel(TextStyle::Plain, 11.5, this);
  sub_->setInk(Ink::TextMuted);
  // Platform and fingerprint keep their left-to-right order in a right-to-left window as well.
  sub_->setLayoutDirection(Qt::LeftToRight);
  sub_->setElide(true);
  sub_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  sub_->setObjectName(QStringLiteral("trusted-sub-") + fingerprint);
  col->addWidget(name_);
  col->addWidget(sub_);
  row->addLayout(col, 1);
  untrust_ = new KitButton(KitButton::Kind::Secondary, QString(), this);
  untrust_->setFont(KitFont(12));
  untrust_->setObjectName(QStringLiteral("btn-untrust-") + fingerprint);
  row->addWidget(untrust_, 0, Qt::AlignVCenter);
}

// The fingerprint in the object names is fixed at construction, so a row must be synced with the
// same device it was created for.
void TrustedRow::sync(const engine::TrustedPeer& peer, const QString& untrustLabel) {
  icon_->setIcon(RadarIconForPlatform(peer.Platform));
  name_->setText(QString::fromStdString(peer.Name));
  sub_->setText(LtrIsolate(TrustedSubtitle(peer)));
  untrust_->setLabel(untrustLabel);
}

}  // namespace quornale::desktop
