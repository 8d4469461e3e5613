#pragma once
// The Receive tab. Pending offers take it first (one sheet each, oldest first); else running
// receives, or the last finished one, show the inbound stage; else the radar with this device in
// the middle, its name and the Ready/Offline pill. Received texts follow as cards in the home
// layout. Widgets are kept by id (offers by session id, texts by text id) and reordered only when
// the lists change.
#include <QString>
#include <map>
#include <string>
#include <vector>

#include "desktop/views/tab_view.hpp"
#include "engine/types.hpp"

class QScrollArea;
class QSpacerItem;
class QStackedLayout;
class QVBoxLayout;

namespace quornale::desktop {

class DesktopApp;
class OfferSheet;
class RadarStage;
class ReceivedTextCard;
class StatusPill;
class TextLabel;
class ToolChipButton;
class TransferStage;

class ReceiveView : public TabView {
  Q_OBJECT
 public:
  ReceiveView(DesktopApp& app, QWidget* parent);
  void sync(const Frame& frame) override;

  bool showingStage() const;
  // The home body is a scroll area in its own right (texts, or several offers).
  bool bodyScrolls() const { return bodyScrolls_; }
  RadarStage* radar() const { return radar_; }
  // The inbound stages on screen, in layout order.
  const std::vector<TransferStage*>& stages() const { return stageOrder_; }

 private:
  void syncHome(const Frame& f, const std::vector<engine::ReceivedText>& texts);
  void syncStage(const Frame& f, const std::vector<engine::ReceiveSessionView>& active,
                 const std::optional<engine::ReceiveSessionView>& summary);
  void setBodyScrolls(bool on);

  DesktopApp& app_;
  QStackedLayout* stack_;
  QWidget* home_;
  QScrollArea* bodyScroll_;
  QWidget* body_;
  QVBoxLayout* bodyCol_;
  QSpacerItem* topSpace_;
  QSpacerItem* bottomSpace_;
  ToolChipButton* codeButton_;
  ToolChipButton* infoButton_;
  QWidget* radarBlock_;
  RadarStage* radar_;
  TextLabel* deviceName_;
  StatusPill* status_;
  std::map<std::string, OfferSheet*> sheets_;
  std::map<std::string, ReceivedTextCard*> cards_;
  std::vector<QWidget*> order_;  // the body's widgets between the two spacers, in layout order
  bool bodyScrolls_ = false;

  QScrollArea* stageScroll_;
  QWidget* stageColumn_;
  QVBoxLayout* stageCol_;
  std::map<std::string, TransferStage*> stages_;  // by session id
  std::vector<TransferStage*> stageOrder_;
};

}  // namespace quornale::desktop
