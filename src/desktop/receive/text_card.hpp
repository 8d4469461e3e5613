#pragma once
// One received text ("rx-text-<ID>"): the sender and the time, the text, and the dismiss,
// open-link (only when the text holds a web link) and copy buttons.
#include <QString>
#include <string>

#include "desktop/app/frame.hpp"
#include "desktop/kit/card.hpp"
#include "engine/types.hpp"

namespace quornale::desktop {

class DesktopApp;
class KitButton;
class TextLabel;

inline constexpr int kTextCardWidth = 420;

class ReceivedTextCard : public FloatingCard {
  Q_OBJECT
 public:
  ReceivedTextCard(DesktopApp& app, const engine::ReceivedText& text, QWidget* parent = nullptr);
  const std::string& textId() const { return id_; }
  void sync(const Frame& f);
  // The link the open-link button opens (empty: no button).
  const QString& link() const { return link_; }

 private:
  DesktopApp& app_;
  std::string id_;
  QString text_;
  QString link_;
  TextLabel* sender_;
  TextLabel* time_;
  TextLabel* body_;
  KitButton* dismiss_;
  KitButton* openLink_;
  KitButton* copy_;
};

}  // namespace quornale::desktop
