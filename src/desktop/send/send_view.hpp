#pragma once
// The Send tab: the picker card (drop zone and the four buttons), the queue with its sizes, and
// the nearby devices with their trust star and Send button, plus Refresh and Use Code. While a
// send runs, or until its result is dismissed, the outbound transfer stage takes the whole tab.
// Rows and cards are kept by id (drafts by draft id, devices by device id); clicks look their
// target up by id when they happen, so a row or card drawn for something gone does nothing.
#include <map>
#include <string>
#include <vector>

#include "desktop/views/tab_view.hpp"
#include "engine/types.hpp"

class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace quornale::desktop {

class Card;
class DesktopApp;
class DraftRow;
class DropZone;
class EmptyState;
class KitButton;
class PeerCard;
class SectionHeader;
class TintBox;
class TransferStage;
struct DropResult;

class SendView : public TabView {
  Q_OBJECT
 public:
  SendView(DesktopApp& app, QWidget* parent);
  void sync(const Frame& frame) override;
  bool showingStage() const;
  TransferStage* stage() const { return stage_; }

 private:
  void syncHome(const Frame& f, const std::vector<engine::DraftItem>& drafts);
  void syncQueue(const Frame& f, const std::vector<engine::DraftItem>& drafts);
  void syncPeers(const Frame& f);
  void onDrop(const DropResult& r);
  void onUseCode();
  void onTrust(const std::string& peerId);
  void onSendTo(const std::string& peerId);

  DesktopApp& app_;
  QStackedLayout* stack_;
  QScrollArea* homeScroll_;
  QScrollArea* stageScroll_;
  TransferStage* stage_;
  DropZone* drop_;
  KitButton* addFiles_;
  KitButton* addFolder_;
  KitButton* addText_;
  KitButton* paste_;
  Card* queue_;
  SectionHeader* queueHeader_;
  KitButton* clear_;
  TintBox* queueList_;
  std::map<std::string, DraftRow*> rows_;
  std::vector<std::string> rowOrder_;
  SectionHeader* nearbyHeader_;
  KitButton* refresh_;
  KitButton* useCode_;
  EmptyState* empty_;
  QWidget* peerColumn_;
  QVBoxLayout* peerLayout_;
  std::map<std::string, PeerCard*> peers_;
  std::vector<std::string> peerOrder_;
};

}  // namespace quornale::desktop
