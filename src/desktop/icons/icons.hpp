#pragma once
// The 25 line icons: SVG files in the program's resources, stroked in "currentColor", which is
// replaced by the requested colour when an icon is rendered. Rendered pixmaps are cached per
// icon, colour, size and device pixel ratio (UI thread only).
#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

namespace quornale::desktop {

enum class Icon {
  None = -1,
  Receive,
  Send,
  SendMirrored,
  History,
  Settings,
  Network,
  Info,
  Key,
  File,
  Folder,
  Text,
  Upload,
  Phone,
  Laptop,
  Search,
  Trash,
  Restore,
  FolderOpen,
  ChevronDown,
  ChevronUp,
  Close,
  CheckCircle,
  AlertCircle,
  Star,
  StarFilled,
};
inline constexpr int kIconCount = 25;

// The resource name ("receive", "send-mirrored", ...).
QString IconName(Icon icon);
// The SVG source as shipped (with "currentColor"); empty for Icon::None.
const QByteArray& IconSource(Icon icon);
// The stroke width the icon is drawn with.
qreal IconStrokeWidth(Icon icon);

// A square pixmap of `size` logical pixels at the given device pixel ratio.
QPixmap IconPixmap(Icon icon, const QColor& color, qreal size, qreal dpr);
// Draws the icon centred in `box` at `size` logical pixels.
void PaintIcon(QPainter& p, Icon icon, const QRectF& box, qreal size, const QColor& color);

// Entries rendered so far (for tests of the cache).
int IconCacheSize();

}  // namespace quornale::desktop
