/*
 * Provides the text wrapping in Unicode direction marks, the focus ring test and the pixel-sized
 * fonts that the widgets share.
 */
#include "desktop/kit/sync.hpp"

#include <QApplication>
#include <QScreen>

namespace quornale::desktop {

QString EscapeMnemonic(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('&'), QLatin1String("&&"));
  return out;
}

QString LtrIsolate(const QString& text) {
  return QChar(0x2066) + text + QChar(0x2069);
}

std::string LtrIsolate(std::string_view utf8) {
  std::string out = "\u2066";
  out += utf8;
  out += "\u2069";
  return out;
}

QString FirstStrongIsolate(const QString& text) {
  return QChar(0x2068) + text + QChar(0x2069);
}

bool ShowFocusRing(const QWidget* w) {
  return w->hasFocus() && w->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

qreal LogicalDpi() {
  // Without an application object or a screen, 96 dpi stands in, which also keeps KitFont from
  // dividing by zero.
  const QScreen* s = qApp ? QGuiApplication::primaryScreen() : nullptr;
  const qreal dpi = s ? s->logicalDotsPerInch() : 96.0;
  return dpi > 0 ? dpi : 96.0;
}

QFont KitFont(qreal size, bool bold) {
  QFont f = QApplication::font();
  // 12 logical pixels at 96 dpi become 12 x 72 / 96 = 9 points.
  f.setPointSizeF(size * 72.0 / LogicalDpi());
  f.setWeight(bold ? QFont::Bold : QFont::Normal);
  return f;
}

}  // namespace quornale::desktop
