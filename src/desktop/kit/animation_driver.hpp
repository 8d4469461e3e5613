#pragma once
// One 16 ms repaint driver for everything that animates continuously (the radar's pulse). It
// runs only while a client wants motion and is on screen: shown, in a shown window that is not
// minimised. Hidden or closed windows therefore cost no timer at all.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

namespace quornale::desktop {

class AnimationDriver : public QObject {
  Q_OBJECT
 public:
  static AnimationDriver& Instance();

  // `wants` says whether the client animates now (online, motion allowed).
  void Register(QWidget* client, std::function<bool()> wants);
  void Unregister(QWidget* client);
  // Starts or stops the timer after a change of state, visibility or preferences.
  void Reevaluate();
  bool Running() const { return timer_.isActive(); }
  quint64 Ticks() const { return ticks_; }

  static bool OnScreen(const QWidget* w);

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  AnimationDriver();
  void tick();
  bool anyActive() const;

  struct Client {
    QPointer<QWidget> widget;
    std::function<bool()> wants;
  };
  std::vector<Client> clients_;
  QTimer timer_;
  quint64 ticks_ = 0;
};

}  // namespace quornale::desktop
