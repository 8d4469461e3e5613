#pragma once
// Text of the component kit, drawn by us: always plain text (outside names never become markup),
// line height and letter spacing of the type scale, wrapping with height-for-width, one-line
// eliding, and colours named by role so that a theme switch needs no update.
#include <QPainter>
#include <QString>
#include <QWidget>
#include <optional>

#include "desktop/theme/current.hpp"

namespace quornale::desktop {

enum class TextStyle { Plain, DisplayTitle, ModalTitle, BodyCopy, CaptionText };

struct TextStyleSpec {
  bool bold;
  qreal lineHeight;     // multiple of the font size
  qreal letterSpacing;  // logical pixels, left-to-right layouts only
};
TextStyleSpec SpecOf(TextStyle style);

// Line box of a style at a size: the style's line height times the size, at least the font's.
qreal LineBoxOf(const QFont& font, TextStyle style, qreal size);
// Height of `text` wrapped at `width` with one line per `lineBox`.
qreal WrappedTextHeight(const QString& text, const QFont& font, qreal width, qreal lineBox);
// Draws `text` wrapped inside `rect` (horizontal alignment only), one line per `lineBox`.
void DrawWrappedText(QPainter& p, const QString& text, const QFont& font, const QRectF& rect, qreal lineBox,
                     Qt::Alignment align, Qt::LayoutDirection dir);

class TextLabel : public QWidget {
  Q_OBJECT
 public:
  explicit TextLabel(QWidget* parent = nullptr);
  TextLabel(TextStyle style, qreal size, QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  // Style and size; `bold` overrides the style's weight when set.
  void setStyle(TextStyle style, qreal size, std::optional<bool> bold = std::nullopt);
  void setInk(Ink ink);
  void setColor(const QColor& color);  // fixed colour instead of a role
  void setWrap(bool wrap);
  void setElide(bool elide);
  void setAlignment(Qt::Alignment a);
  // Caps the one-line width (a pill's name at most 116 wide, for example).
  void setMaximumTextWidth(int w);

  TextStyle style() const { return style_; }
  qreal letterSpacingInUse() const;
  QColor color() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return wrap_; }
  int heightForWidth(int w) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* e) override;
  bool event(QEvent* e) override;

 private:
  void restyle();
  qreal lineBox() const;
  int naturalWidth() const;

  QString text_;
  TextStyle style_ = TextStyle::Plain;
  qreal size_ = 13;
  std::optional<bool> bold_;
  Ink ink_ = Ink::Text;
  std::optional<QColor> color_;
  bool wrap_ = false;
  bool elide_ = true;
  int maxTextWidth_ = 0;
  Qt::Alignment align_ = Qt::AlignLeading | Qt::AlignVCenter;
  mutable int cachedW_ = -1;
  mutable int cachedH_ = 0;
};

}  // namespace quornale::desktop
