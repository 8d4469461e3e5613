#pragma once
// A row that wraps: items keep their size hints and go on the next line when the width runs out.
// Lines are centred or start-aligned; with a split index, a single line puts the items from the
// split on at its end (the "space between" of two groups). Mirrored in right-to-left layouts.
#include <QLayout>
#include <QList>

namespace quornale::desktop {

class FlowLayout : public QLayout {
 public:
  enum class Align { Start, Center };
  FlowLayout(int hGap, int vGap, Align align, QWidget* parent = nullptr);
  ~FlowLayout() override;

  // Items from `index` on form the second group (-1: one group).
  void setSplit(int index);

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int arrange(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> items_;
  int hGap_, vGap_;
  Align align_;
  int split_ = -1;
};

}  // namespace quornale::desktop
