/*
 * Loads the icons' SVG text, tints it on request and keeps the rendered pixmaps for reuse.
 * PaintIcon asks IconPixmap for an image at the painter's device pixel ratio; that function
 * answers from a process-wide hash or takes the text from sources(), replaces the colour and
 * renders it. Both stores are function-local statics filled on demand, and the hash has no lock,
 * so rendering belongs on one thread. Values outside the icon table, Icon::None included, give
 * empty results instead of an index error.
 */
#include "desktop/icons/icons.hpp"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <array>
#include <cmath>

// Stays outside the namespace: Q_INIT_RESOURCE declares the resource's initialiser function, which
// has to be found at global scope.
static void initIconResources() {
  Q_INIT_RESOURCE(icons);
}

namespace quornale::desktop {
namespace {

// Indexed by the Icon value, so the order must follow the enum: Icon::Search is 14 and entry 14 is
// "search". An icon inserted in one list only would shift the names after it.
constexpr std::array<const char*, kIconCount> kNames = {
    "receive",      "send",         "send-mirrored", "history",     "settings",     "network",    "info",
    "key",          "file",         "folder",        "text",        "upload",       "phone",      "laptop",
    "search",       "trash",        "restore",       "folder-open", "chevron-down", "chevron-up", "close",
    "check-circle", "alert-circle", "star",          "star-filled"};

struct Sources {
  std::array<QByteArray, kIconCount> svg;
  std::array<qreal, kIconCount> stroke{};
};

// Parsed once: the files are read on first use and kept for the process.
const Sources& sources() {
  static const Sources s = [] {
    initIconResources();
    Sources out;
    static const QRegularExpression strokeRe(QStringLiteral("stroke-width=\"([0-9.]+)\""));
    for (int i = 0; i < kIconCount; ++i) {
      QFile f(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(kNames[i])));
      // A file that can't be opened leaves an empty source; the pattern below then finds nothing
      // and the stroke width becomes 0.
      if (f.open(QIODevice::ReadOnly)) out.svg[i] = f.readAll();
      const auto m = strokeRe.match(QString::fromUtf8(out.svg[i]));
      // Takes the first stroke-width in the text; later ones in the same file are not looked at.
      out.stroke[i] = m.hasMatch() ? m.captured(1).toDouble() : 0;
    }
    return out;
  }();
  return s;
}

struct Key {
  int icon;
  QRgb rgba;
  int px;
  bool operator==(const Key&) const = default;
};
size_t qHash(const Key& k, size_t seed = 0) {
  return qHashMulti(seed, k.icon, k.rgba, k.px);
}

QHash<Key, QPixmap>& cache() {
  static QHash<Key, QPixmap> c;
  return c;
}

}  // namespace

QString IconName(Icon icon) {
  const int i = static_cast<int>(icon);
  if (i < 0 || i >= kIconCount) return {};
  return QLatin1String(kNames[i]);
}

const QByteArray& IconSource(Icon icon) {
  static const QByteArray empty;
  const int i = static_cast<int>(icon);
  if (i < 0 || i >= kIconCount) return empty;
  return sources().svg[i];
}

qreal IconStrokeWidth(Icon icon) {
  const int i = static_cast<int>(icon);
  if (i < 0 || i >= kIconCount) return 0;
  return sources().stroke[i];
}

QPixmap IconPixmap(Icon icon, const QColor& color, qreal size, qreal dpr) {
  const int i = static_cast<int>(icon);
  if (i < 0 || i >= kIconCount || size <= 0) return {};
  // Device pixels, rounded to nearest: 19 at a ratio of 1.25 is 23.75, so 24. The minimum of 1
  // keeps a very small size from asking for an empty image.
  const int px = std::max(1, static_cast<int>(std::lround(size * dpr)));
  const Key key{i, color.rgba(), px};
  auto& c = cache();
  if (auto it = c.constFind(key); it != c.constEnd()) return *it;

  QByteArray svg = sources().svg[i];
  // HexRgb leaves the alpha out, so translucency is applied as the painter's opacity further down.
  // The replacement works on a local copy and the stored source keeps its "currentColor".
  svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(svg);
  QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels; without the fill, whatever the icon does not cover
  // would show garbage.
  img.fill(Qt::transparent);
  {
    // The painter lives in its own block so that it has ended before the image is moved into the
    // pixmap.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    if (color.alpha() < 255) p.setOpacity(color.alphaF());
    renderer.render(&p, QRectF(0, 0, px, px));
  }
  QPixmap pm = QPixmap::fromImage(std::move(img));
  pm.setDevicePixelRatio(dpr);
  // Bounded: colours come from the theme, so the set is small; clear rather than grow forever.
  if (c.size() > 2048) c.clear();
  c.insert(key, pm);
  return pm;
}

void PaintIcon(QPainter& p, Icon icon, const QRectF& box, qreal size, const QColor& color) {
  const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  const QPixmap pm = IconPixmap(icon, color, size, dpr);
  if (pm.isNull()) return;
  const QRectF target(box.center().x() - size / 2, box.center().y() - size / 2, size, size);
  // The target is in logical units and the source rectangle in the pixmap's own pixels. A 19 pixel
  // icon in a 38 pixel box starts 9.5 in from the box's edge.
  p.drawPixmap(target, pm, QRectF(0, 0, pm.width(), pm.height()));
}

int IconCacheSize() {
  return cache().size();
}

}  // namespace quornale::desktop
