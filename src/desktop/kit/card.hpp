#pragma once
// Surfaces of the kit: Card (a section of a view), FloatingCard (a dialog panel) and the frame
// they share: a rounded Surface with a Border outline and a soft shadow painted on the parent,
// outside the card's own rectangle, so shadows take no layout space.
#include <QBoxLayout>
#include <QWidget>

#include "desktop/kit/shadow.hpp"

namespace quornale::desktop {

class SurfaceFrame : public QWidget {
  Q_OBJECT
 public:
  struct Look {
    qreal radius = 16;
    bool border = true;
    // Shadow offset and blur; the colour follows the theme (see shadowFor).
    qreal dx = 0, dy = 6, blur = 20, spread = -4;
    int lightAlpha = 11;  // #142038 at this alpha in light appearance
    int darkAlpha = 71;   // black at this alpha in dark appearance
  };
  explicit SurfaceFrame(Look look, QWidget* parent = nullptr);

  QVBoxLayout* column() const { return column_; }
  const Look& look() const { return look_; }
  ShadowSpec shadow() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Look look_;
  QVBoxLayout* column_;
};

// Padding 16/18, gap 12, radius 16; shadow 0,6 blur 20 spread -4.
class Card : public SurfaceFrame {
  Q_OBJECT
 public:
  explicit Card(QWidget* parent = nullptr);
};

// A column of the given width: padding 20/22, gap 14, radius 18; shadow 0,18 blur 42 spread -12.
class FloatingCard : public SurfaceFrame {
  Q_OBJECT
 public:
  explicit FloatingCard(int width, QWidget* parent = nullptr);
};

}  // namespace quornale::desktop
