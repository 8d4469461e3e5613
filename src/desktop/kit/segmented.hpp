#pragma once
// A segmented control bound to an index: segments stretched, the selected one on a Surface with
// a small shadow. Emits indexChanged only for user changes; setIndex is the binding's write.
#include <QStringList>
#include <QWidget>

namespace quornale::desktop {

class Segmented : public QWidget {
  Q_OBJECT
 public:
  explicit Segmented(QWidget* parent = nullptr);
  void sync(const QStringList& labels, int index);
  int index() const { return index_; }
  const QStringList& labels() const { return labels_; }
  // The rectangle of segment i (for tests and hit testing).
  QRectF segmentRect(int i) const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void indexChanged(int index);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  int segmentAt(const QPointF& pos) const;
  void choose(int i);

  QStringList labels_;
  int index_ = 0;
  int hover_ = -1;
  int pressed_ = -1;
};

}  // namespace quornale::desktop
