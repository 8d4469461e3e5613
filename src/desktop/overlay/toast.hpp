#pragma once
// The in-window toast: one at a time near the bottom of the window, 3.5 s (6 s with an action),
// with an optional action button. Its timer runs only while it is shown.
#include <QTimer>
#include <QWidget>
#include <functional>

namespace quornale::desktop {

class TextLabel;
class KitButton;

struct ToastRequest {
  QString text;
  QString actionLabel;           // empty: no action
  std::function<void()> action;  // runs on the UI thread when the action is clicked
};

inline constexpr int kToastMs = 3500;
inline constexpr int kToastWithActionMs = 6000;

class Toast : public QWidget {
  Q_OBJECT
 public:
  // Covers nothing: placed over `host` near its bottom edge, following its size.
  explicit Toast(QWidget* host);
  // Shows the toast, replacing one already shown.
  void present(const ToastRequest& req);
  void dismiss();
  bool showing() const { return !isHidden(); }
  QString text() const;
  int remainingMs() const { return timer_.isActive() ? timer_.remainingTime() : 0; }
  bool timerActive() const { return timer_.isActive(); }
  KitButton* actionButton() const { return action_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void place();
  QWidget* host_;
  TextLabel* label_;
  KitButton* action_;
  std::function<void()> actionFn_;
  QTimer timer_;
};

}  // namespace quornale::desktop
