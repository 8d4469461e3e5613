#pragma once
// The in-window dialog layer: a dimmed backdrop over the whole window and a centred panel for the
// open dialog. Each dialog is bound to a flag; the layer shows the last open one in its order.
// Escape and a click on the backdrop dismiss it (clear its flag); keyboard focus stays inside the
// panel while it is open. Looks the same on X11 and Wayland and appears in window screenshots.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

namespace quornale::desktop {

class FloatingCard;

class DialogLayer : public QWidget {
  Q_OBJECT
 public:
  struct Entry {
    QString id;  // element id of the panel
    int width = 380;
    std::function<bool()> isOpen;
    std::function<void()> dismiss;  // clears the flag
    // Fills a fresh panel (called when the dialog opens).
    std::function<void(FloatingCard* panel)> build;
    // Brings the panel's content up to date (every update while open).
    std::function<void(FloatingCard* panel)> sync;
  };

  explicit DialogLayer(QWidget* host);
  void setEntries(std::vector<Entry> entries);

  // Shows, replaces or hides the panel after the flags changed.
  void sync();
  bool anyOpen() const { return !topId_.isEmpty(); }
  const QString& topId() const { return topId_; }
  FloatingCard* panel() const;
  // Clears the flag of the dialog shown (Escape, backdrop click).
  void dismissTop();

 signals:
  // A dialog was dismissed by the user; the owner redraws.
  void dismissed(const QString& id);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void place();
  void keepFocusInside(QWidget* now);

  QWidget* host_;
  std::vector<Entry> entries_;
  QString topId_;
  QPointer<FloatingCard> panel_;
};

}  // namespace quornale::desktop
