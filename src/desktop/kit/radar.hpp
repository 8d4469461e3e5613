#pragma once
// This device in the middle and the nearby devices around it. Without peers it is the emblem
// (156 x 156); with peers the stage (430 x 284, always left to right) with at most six chips on
// the orbit. The pulse runs only online with motion allowed, through the animation driver.
#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "desktop/icons/icons.hpp"

namespace quornale::desktop {

struct RadarPeer {
  QString id;
  QString name;
  QString sub;  // kept with the peer, not shown
  Icon icon = Icon::None;
  bool operator==(const RadarPeer&) const = default;
};

// Unix milliseconds for the pulse; replaceable for still screenshots.
using RadarClock = std::function<int64_t()>;
void SetRadarClock(RadarClock clock);
int64_t RadarNowMs();

class RadarChip;

class RadarStage : public QWidget {
  Q_OBJECT
 public:
  explicit RadarStage(QWidget* parent = nullptr);
  ~RadarStage() override;

  void sync(Icon self, bool online, const std::vector<RadarPeer>& peers);
  // Online with motion allowed: the pulse is drawn and repainted continuously.
  bool animating() const;
  bool isEmblem() const { return peers_.empty(); }
  const std::vector<RadarChip*>& chips() const { return chips_; }
  QSize sizeHint() const override;

 signals:
  // A chip was clicked; the peer is named by id, resolved at click time.
  void peerClicked(const QString& id);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void paintEmblem(QPainter& p, QPointF c);
  void paintStage(QPainter& p, QPointF c);
  void paintCore(QPainter& p, QPointF c, int outlineAlpha);

  Icon self_ = Icon::None;
  bool online_ = false;
  std::vector<RadarPeer> peers_;
  std::vector<RadarChip*> chips_;
};

// One peer on the orbit: element id "radar-peer-<ID>". Draws itself (disc, icon, online dot,
// name pill) and scales: 0.95 pressed, 1.04 hovered, entering from 0.88.
class RadarChip : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int kMargin = 18;  // room for the shadows around the 116 x 72 chip
  explicit RadarChip(const RadarPeer& peer, QWidget* parent = nullptr);
  void setPeer(const RadarPeer& peer);
  const RadarPeer& peer() const { return peer_; }
  qreal scale() const { return scale_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  void animateTo(qreal target);
  qreal targetScale() const;
  RadarPeer peer_;
  bool hovered_ = false;
  qreal scale_ = 1.0;
  QVariantAnimation anim_;
};

}  // namespace quornale::desktop
