/*
 * Takes a drag over the widget, turns its data into paths or text and emits the result. A drag is
 * first screened by AcceptsDrag, which only looks at the formats; InterpretDrop reads the contents
 * at the drop and can still find nothing usable, in which case no signal is sent. dragActive_
 * links the drag events to the painting, which shows a larger zone with a solid accent outline
 * while it is set. Height calculation and painting walk through the same vertical steps and must
 * be changed together.
 */
#include "desktop/kit/drop_zone.hpp"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <cmath>

#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {
namespace {
// Padding, gap between the parts and side of the icon's square, used both for measuring and for
// painting.
constexpr int kPadV = 22, kPadH = 18, kGap = 5, kIconBox = 38;
}

bool AcceptsDrag(const QMimeData* mime) {
  return mime && (mime->hasUrls() || mime->hasText());
}

DropResult InterpretDrop(const QMimeData* mime) {
  DropResult r;
  if (!mime) return r;
  QStringList other;
  for (const QUrl& u : mime->urls()) {
    if (u.isLocalFile()) {
      const QString p = u.toLocalFile();
      if (!p.isEmpty()) r.paths << p;
    } else if (u.isValid() && !u.isEmpty()) {
      other << u.toString();
    }
  }
  // One local path is enough to settle the result: a drop of a file and a web link gives the
  // file's path, and the link is left out.
  if (!r.paths.isEmpty()) {
    r.dropped = true;
    return r;
  }
  // The drag's own text comes before the collected URLs, so a link that also carries text gives
  // that text once and not the address list.
  const QString text = mime->hasText() ? mime->text() : QString();
  if (!text.isEmpty()) {
    r.text = text;
  } else if (!other.isEmpty()) {
    r.text = other.join(QLatin1Char('\n'));
  }
  r.dropped = !r.text.isEmpty();
  return r;
}

DropZone::DropZone(QWidget* parent) : QWidget(parent) {
  setAcceptDrops(true);
  QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
  sp.setHeightForWidth(true);
  setSizePolicy(sp);
}

void DropZone::sync(Icon icon, const QString& title, const QString& hint) {
  if (icon == icon_ && title == title_ && hint == hint_) return;
  icon_ = icon;
  title_ = title;
  hint_ = hint;
  setAccessibleName(title);
  updateGeometry();
  update();
}

qreal DropZone::scale() const {
  return dragActive_ ? 1.015 : 1.0;
}

// With an icon the text starts at 22 + 38 + 2 + 5 = 67. The title counts as one line, since
// painting elides it; the hint wraps at the width less 36, so at 360 it has 324. An empty hint
// takes neither a line nor its gap.
int DropZone::heightForWidth(int w) const {
  const QFont titleFont = KitFont(13.5, true);
  const QFont hintFont = KitFont(12);
  qreal h = 2 * kPadV;
  if (icon_ != Icon::None) h += kIconBox + 2 + kGap;
  h += LineBoxOf(titleFont, TextStyle::Plain, 13.5);
  if (!hint_.isEmpty())
    h += kGap +
         WrappedTextHeight(hint_, hintFont, w - 2 * kPadH, LineBoxOf(hintFont, TextStyle::BodyCopy, 12));
  // Rounded up, because cutting off the fraction could clip the last line.
  return static_cast<int>(std::ceil(h));
}

QSize DropZone::sizeHint() const {
  return {360, heightForWidth(360)};
}

void DropZone::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A hovering drag grows the zone a little around its centre.
  const qreal s = scale();
  // The origin moves to the centre for the scaling and back again. Scaling alone would keep the
  // top left corner fixed and push the zone right and down. Only the painting grows; the layout
  // keeps its size.
  p.translate(width() / 2.0, height() / 2.0);
  p.scale(s, s);
  p.translate(-width() / 2.0, -height() / 2.0);

  const qreal bw = dragActive_ ? 1.8 : 1.5;
  const QRectF r = QRectF(rect()).adjusted(bw, bw, -bw, -bw);
  QPainterPath path;
  path.addRoundedRect(r, 13, 13);
  p.fillPath(path, dragActive_ ? AccentSoft(t) : NeutralTint(t));
  QPen pen(dragActive_ ? t.accent : Rgba(t.accent.rgb(), 61), bw);
  if (!dragActive_) pen.setStyle(Qt::DashLine);
  p.setPen(pen);
  p.drawPath(path);

  const QFont titleFont = KitFont(13.5, true);
  const QFont hintFont = KitFont(12);
  qreal y = kPadV;
  if (icon_ != Icon::None) {
    const QRectF box((width() - kIconBox) / 2.0, y, kIconBox, kIconBox);
    p.setPen(Qt::NoPen);
    p.setBrush(AccentSoft(t));
    p.drawRoundedRect(box, 11, 11);
    PaintIcon(p, icon_, box, 19, t.accent);
    y += kIconBox + 2 + kGap;
  }
  const qreal titleBox = LineBoxOf(titleFont, TextStyle::Plain, 13.5);
  p.setFont(titleFont);
  p.setPen(t.text);
  // Elided to the same width as its rectangle, so a long title ends in an ellipsis and stays on
  // the one line measured for it.
  const QString title = QFontMetricsF(titleFont).elidedText(title_, Qt::ElideRight, width() - 2 * kPadH);
  p.drawText(QRectF(kPadH, y, width() - 2 * kPadH, titleBox), Qt::AlignCenter | Qt::TextSingleLine, title);
  y += titleBox + kGap;
  if (!hint_.isEmpty()) {
    p.setPen(t.textMuted);
    // The hint gets all the height that is left, with the same font, width and line height as in
    // heightForWidth, so it breaks into the measured lines.
    DrawWrappedText(p, hint_, hintFont, QRectF(kPadH, y, width() - 2 * kPadH, height() - y),
                    LineBoxOf(hintFont, TextStyle::BodyCopy, 12), Qt::AlignHCenter, layoutDirection());
  }
}

void DropZone::setDragActive(bool on) {
  if (on == dragActive_) return;
  dragActive_ = on;
  update();
}

void DropZone::dragEnterEvent(QDragEnterEvent* e) {
  // A drag that isn't accepted here brings no leave or drop event, so the highlight must not be
  // switched on for it.
  if (!AcceptsDrag(e->mimeData())) return;
  e->acceptProposedAction();
  setDragActive(true);
}

void DropZone::dragLeaveEvent(QDragLeaveEvent*) {
  setDragActive(false);
}

void DropZone::dropEvent(QDropEvent* e) {
  // A drop is not followed by a leave event, so the highlight is cleared here, before the early
  // return for data that gives nothing.
  setDragActive(false);
  const DropResult r = InterpretDrop(e->mimeData());
  if (!r.dropped) return;
  e->acceptProposedAction();
  emit dropped(r);
}

}  // namespace quornale::desktop
