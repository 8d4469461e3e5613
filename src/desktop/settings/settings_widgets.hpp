#pragma once
// Pieces of the Settings tab: the switch, a setting row with an information button, and one row
// of the trusted-devices list.
#include <QAbstractButton>
#include <QWidget>
#include <functional>

#include "engine/settings.hpp"

class QHBoxLayout;

namespace quornale::desktop {

class IconView;
class KitButton;
class TextLabel;

// An on/off switch (38 x 22), painted by us; checkable, so assistive technology reads its state.
// `toggled` fires for user changes only; setOn is the binding's write.
class KitSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit KitSwitch(QWidget* parent = nullptr);
  void setOn(bool on);
  QSize sizeHint() const override { return {38, 22}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  void userToggled(bool on);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// Title (13.5 bold, wrapped) and an information button (the title as its accessible name) on the
// leading side, trailing children on the other; gap 16, padding 5.
class InfoSettingRow : public QWidget {
  Q_OBJECT
 public:
  InfoSettingRow(const QString& infoId, QWidget* parent = nullptr);
  void sync(const QString& title);
  QHBoxLayout* trailing() const { return trailing_; }
  QAbstractButton* infoButton() const { return info_; }

 signals:
  void infoClicked();

 private:
  TextLabel* title_;
  QAbstractButton* info_;
  QHBoxLayout* trailing_;
};

// One trusted device: icon, name, "platform · #fingerprint" and the untrust button.
class TrustedRow : public QWidget {
  Q_OBJECT
 public:
  TrustedRow(const QString& fingerprint, QWidget* parent = nullptr);
  void sync(const engine::TrustedPeer& peer, const QString& untrustLabel);
  KitButton* untrust() const { return untrust_; }

 private:
  IconView* icon_;
  TextLabel* name_;
  TextLabel* sub_;
  KitButton* untrust_;
};

}  // namespace quornale::desktop
