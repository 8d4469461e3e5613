#pragma once
// Small helpers for retained widgets: every property is written only when it changes, so an
// update that finds nothing new costs no relayout and no repaint.
#include <QFont>
#include <QString>
#include <QWidget>

#include <string>
#include <string_view>

class QAbstractButton;

namespace quornale::desktop {

inline void SyncVisible(QWidget* w, bool visible) {
  if (w->isHidden() == visible) w->setVisible(visible);
}
inline void SyncEnabled(QWidget* w, bool enabled) {
  if (w->isEnabled() != enabled) w->setEnabled(enabled);
}
inline void SyncObjectName(QObject* o, const QString& name) {
  if (o->objectName() != name) o->setObjectName(name);
}
inline void SyncAccessibleName(QWidget* w, const QString& name) {
  if (w->accessibleName() != name) w->setAccessibleName(name);
}
inline void SyncFont(QWidget* w, const QFont& f) {
  if (w->font() != f) w->setFont(f);
}

// A left-to-right island (numbers, sizes, codes, addresses) inside text of either direction:
// wrapped in Unicode isolates, so right-to-left text around it does not reorder its parts.
QString LtrIsolate(const QString& text);
std::string LtrIsolate(std::string_view utf8);
// A name of either direction (a file, a text, a device) inside text of either direction: it keeps
// the direction of its own first strong character, so a Latin name ending in "…" or ")" keeps
// that character at its end in a right-to-left window.
QString FirstStrongIsolate(const QString& text);

// Keyboard focus is drawn only when it came from the keyboard, as native controls do.
bool ShowFocusRing(const QWidget* w);

// Button and menu texts: "&" would start a mnemonic, so outside text has it doubled.
QString EscapeMnemonic(const QString& text);

// Font of `size` logical pixels (sizes in the design are logical pixels; Qt points are 1/72 inch,
// so the point size is size x 72 / logical DPI).
QFont KitFont(qreal size, bool bold = false);
qreal LogicalDpi();

}  // namespace quornale::desktop
