#pragma once
// One offer waiting for the user ("offer-<SessionID>"): who sends what, the first items, the
// conflict choice, the trust check box and the decline and accept buttons. Its buttons name the
// offer by session id; the actions look the offer up when they run.
#include <string>
#include <vector>

#include "desktop/app/frame.hpp"
#include "desktop/kit/card.hpp"
#include "engine/types.hpp"

namespace quornale::desktop {

class DesktopApp;
class KitButton;
class KindIconBadge;
class Segmented;
class StatusPill;
class TextLabel;
class TintBox;
class WrappingCheck;

inline constexpr int kOfferSheetWidth = 436;

class OfferSheet : public FloatingCard {
  Q_OBJECT
 public:
  OfferSheet(DesktopApp& app, const std::string& sessionId, QWidget* parent = nullptr);
  const std::string& sessionId() const { return sid_; }
  // `senderTrusted`: the engine trusts the sender's fingerprint.
  void sync(const Frame& f, const engine::PendingOffer& offer, bool senderTrusted);

 private:
  struct ItemRow {
    QWidget* row;
    KindIconBadge* badge;
    TextLabel* name;
    TextLabel* size;
  };
  void buildItems(const Frame& f, const engine::PendingOffer& offer);

  DesktopApp& app_;
  std::string sid_;
  engine::PendingOffer offer_;  // as last drawn
  StatusPill* tls_;
  StatusPill* keepBoth_;
  TextLabel* title_;
  TextLabel* summary_;
  TintBox* items_;
  std::vector<ItemRow> rows_;
  TextLabel* more_ = nullptr;
  QWidget* conflicts_;
  TextLabel* conflictCount_;
  Segmented* seg_;
  TextLabel* foldersNote_;
  WrappingCheck* trust_;
  KitButton* decline_;
  KitButton* accept_;
  bool itemsBuilt_ = false;
};

}  // namespace quornale::desktop
