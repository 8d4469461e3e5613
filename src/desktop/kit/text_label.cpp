/*
 * Measures and paints plain text in a set of styles, as one line or wrapped, with line heights
 * chosen by the style. WrappedTextHeight and DrawWrappedText split text at newlines and lay out
 * paragraphs with QTextLayout; they must use the same wrap mode and line box, or text would not
 * fit the height reserved for it. TextLabel builds on them: its setters skip unchanged values,
 * style changes go through restyle, which rebuilds the font, and heightForWidth keeps its last
 * result in cachedW_ and cachedH_.
 */
#include "desktop/kit/text_label.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <cmath>

#include "desktop/kit/sync.hpp"

namespace quornale::desktop {

// The values are bold, line height as a factor of the font size, and letter spacing in pixels.
// Plain leaves the switch for the shared default.
TextStyleSpec SpecOf(TextStyle style) {
  switch (style) {
    case TextStyle::DisplayTitle:
      return {true, 1.15, -0.45};
    case TextStyle::ModalTitle:
      return {true, 1.22, -0.2};
    case TextStyle::BodyCopy:
      return {false, 1.45, 0};
    case TextStyle::CaptionText:
      return {false, 1.32, 0.08};
    case TextStyle::Plain:
      break;
  }
  return {false, 1.25, 0};
}

qreal LineBoxOf(const QFont& font, TextStyle style, qreal size) {
  // BodyCopy at size 12 asks for 1.45 x 12 = 17.4; a font taller than that wins, so its lines keep
  // their full height.
  return std::max(QFontMetricsF(font).height(), SpecOf(style).lineHeight * size);
}

namespace {
int countLines(const QString& para, const QFont& font, qreal width) {
  QTextLayout layout(para, font);
  QTextOption opt;
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(opt);
  layout.beginLayout();
  int n = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width decides how much text this line takes, and the next createLine goes on from there.
    // The floor of 1 covers a zero or negative width.
    line.setLineWidth(std::max<qreal>(1, width));
    ++n;
  }
  layout.endLayout();
  return std::max(1, n);
}
}  // namespace

qreal WrappedTextHeight(const QString& text, const QFont& font, qreal width, qreal lineBox) {
  if (text.isEmpty()) return 0;
  int lines = 0;
  // QTextLayout does not break at a newline character, so paragraphs are laid out one by one. Two
  // newlines in a row leave an empty paragraph, which still counts as one line.
  for (const QString& para : text.split(QLatin1Char('\n'))) lines += countLines(para, font, width);
  return lines * lineBox;
}

void DrawWrappedText(QPainter& p, const QString& text, const QFont& font, const QRectF& rect, qreal lineBox,
                     Qt::Alignment align, Qt::LayoutDirection dir) {
  QTextOption opt;
  opt.setTextDirection(dir);
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  opt.setAlignment(QStyle::visualAlignment(dir, align) & Qt::AlignHorizontal_Mask);
  qreal y = rect.top();
  for (const QString& para : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(para, font);
    layout.setTextOption(opt);
    layout.beginLayout();
    int n = 0;
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(rect.width());
      line.setPosition(QPointF(0, y + (lineBox - line.height()) / 2));
      y += lineBox;
      ++n;
    }
    layout.endLayout();
    layout.draw(&p, QPointF(rect.left(), 0));
    if (n == 0) y += lineBox;
  }
}

TextLabel::TextLabel(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  restyle();
}

TextLabel::TextLabel(TextStyle style, qreal size, QWidget* parent) : TextLabel(parent) {
  setStyle(style, size);
}

void TextLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  cachedW_ = -1;
  updateGeometry();
  update();
}

void TextLabel::setStyle(TextStyle style, qreal size, std::optional<bool> bold) {
  if (style == style_ && size == size_ && bold == bold_) return;
  style_ = style;
  size_ = size;
  bold_ = bold;
  restyle();
}

void TextLabel::setInk(Ink ink) {
  // With an explicit colour set, the same ink is still a change, because it has to clear that
  // colour.
  if (ink == ink_ && !color_) return;
  ink_ = ink;
  color_.reset();
  update();
}

void TextLabel::setColor(const QColor& color) {
  if (color_ && *color_ == color) return;
  color_ = color;
  update();
}

void TextLabel::setWrap(bool wrap) {
  if (wrap == wrap_) return;
  wrap_ = wrap;
  QSizePolicy sp = sizePolicy();
  // Layouts ask for heightForWidth only when the policy carries this flag.
  sp.setHeightForWidth(wrap);
  // A wrapped text grows to the height its width needs (a fixed policy would cap it at one line).
  sp.setVerticalPolicy(wrap ? QSizePolicy::Preferred : QSizePolicy::Fixed);
  setSizePolicy(sp);
  cachedW_ = -1;
  updateGeometry();
  update();
}

void TextLabel::setElide(bool elide) {
  if (elide == elide_) return;
  elide_ = elide;
  updateGeometry();
  update();
}

void TextLabel::setAlignment(Qt::Alignment a) {
  if (a == align_) return;
  align_ = a;
  update();
}

void TextLabel::setMaximumTextWidth(int w) {
  if (w == maxTextWidth_) return;
  maxTextWidth_ = w;
  updateGeometry();
  update();
}

qreal TextLabel::letterSpacingInUse() const {
  // Right-to-left scripts join their letters; spacing would break them apart. The direction that
  // counts is the parent's.
  const QWidget* p = parentWidget() ? parentWidget() : this;
  if (p->layoutDirection() == Qt::RightToLeft) return 0;
  return SpecOf(style_).letterSpacing;
}

QColor TextLabel::color() const {
  return color_ ? *color_ : InkColor(ink_);
}

void TextLabel::restyle() {
  const TextStyleSpec spec = SpecOf(style_);
  // An explicit bold, true or false, beats the default weight of the style.
  QFont f = KitFont(size_, bold_.value_or(spec.bold));
  const qreal ls = letterSpacingInUse();
  if (ls != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, ls);
  if (font() != f) setFont(f);
  cachedW_ = -1;
  updateGeometry();
  update();
}

qreal TextLabel::lineBox() const {
  return LineBoxOf(font(), style_, size_);
}

int TextLabel::naturalWidth() const {
  const QFontMetricsF fm(font());
  qreal w = 0;
  for (const QString& line : text_.split(QLatin1Char('\n'))) w = std::max(w, fm.horizontalAdvance(line));
  // Rounded up with one pixel to spare, so that a fractional width does not cut or elide the text.
  return static_cast<int>(std::ceil(w)) + 1;
}

QSize TextLabel::sizeHint() const {
  int w = naturalWidth();
  if (maxTextWidth_ > 0) w = std::min(w, maxTextWidth_);
  if (wrap_) {
    // Long wrapped text asks for 420 at most: a natural width of 1000 gives a hint of 420 and the
    // height which that width needs.
    w = std::min(w, 420);
    return {w, heightForWidth(w)};
  }
  return {w, static_cast<int>(std::ceil(lineBox()))};
}

QSize TextLabel::minimumSizeHint() const {
  // Wrapped text may shrink to 40 and elided text to three ellipsis widths; otherwise the full
  // hint is the minimum.
  if (wrap_) return {std::min(naturalWidth(), 40), static_cast<int>(std::ceil(lineBox()))};
  if (elide_) {
    const QFontMetricsF fm(font());
    const int ell = static_cast<int>(std::ceil(fm.horizontalAdvance(QStringLiteral("…")))) + 1;
    return {std::min(naturalWidth(), ell * 3), static_cast<int>(std::ceil(lineBox()))};
  }
  return sizeHint();
}

int TextLabel::heightForWidth(int w) const {
  if (!wrap_) return static_cast<int>(std::ceil(lineBox()));
  if (w == cachedW_) return cachedH_;
  const qreal avail = maxTextWidth_ > 0 ? std::min(w, maxTextWidth_) : w;
  cachedW_ = w;
  // At least one line box, since WrappedTextHeight gives 0 for empty text.
  cachedH_ =
      static_cast<int>(std::ceil(std::max(lineBox(), WrappedTextHeight(text_, font(), avail, lineBox()))));
  return cachedH_;
}

void TextLabel::paintEvent(QPaintEvent*) {
  if (text_.isEmpty()) return;
  QPainter p(this);
  p.setPen(color());
  p.setFont(font());
  const qreal box = lineBox();
  const QFontMetricsF fm(font());
  const qreal avail = maxTextWidth_ > 0 ? std::min<qreal>(width(), maxTextWidth_) : width();
  const Qt::Alignment h = QStyle::visualAlignment(layoutDirection(), align_) & Qt::AlignHorizontal_Mask;
  QTextOption opt;
  opt.setTextDirection(layoutDirection());
  opt.setWrapMode(wrap_ ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
  opt.setAlignment(h);

  if (!wrap_) {
    QString shown = text_;
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (elide_) shown = fm.elidedText(shown, Qt::ElideRight, avail);
    qreal top = 0;
    if (align_ & Qt::AlignVCenter) top = (height() - box) / 2;
    if (align_ & Qt::AlignBottom) top = height() - box;
    qreal left = 0;
    // The cap can make the text box narrower than the label, so it is placed by hand: a label 300
    // wide with a cap of 200 gives left = 100 when right-aligned and 50 when centred.
    if (maxTextWidth_ > 0 && (h & Qt::AlignRight)) left = width() - avail;
    if (maxTextWidth_ > 0 && (h & Qt::AlignHCenter)) left = (width() - avail) / 2;
    opt.setAlignment(h | Qt::AlignVCenter);
    p.drawText(QRectF(left, top, avail, box), shown, opt);
    return;
  }
  DrawWrappedText(p, text_, font(), QRectF(0, 0, avail, height()), box, align_, layoutDirection());
}

void TextLabel::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LayoutDirectionChange) restyle();
  QWidget::changeEvent(e);
}

bool TextLabel::event(QEvent* e) {
  // A new parent may have another layout direction, and with it another letter spacing in the
  // font.
  if (e->type() == QEvent::ParentChange) restyle();
  return QWidget::event(e);
}

}  // namespace quornale::desktop
