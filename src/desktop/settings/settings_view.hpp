#pragma once
// The Settings tab in its scrolling column: General (name, save folder, appearance, language,
// minimize to tray), Trusted Devices (auto-save and the list) and About (version, legal pages).
// Every control writes through the engine's setters at once; there is no apply button.
#include <map>
#include <string>
#include <vector>

#include "desktop/views/tab_view.hpp"
#include "engine/settings.hpp"

class QComboBox;
class QLineEdit;

namespace quornale::desktop {

class DesktopApp;
class InfoSettingRow;
class KitButton;
class KitSwitch;
class SectionHeader;
class Segmented;
class SettingRow;
class TextLabel;
class TrustedRow;

inline constexpr const char* kAppVersion = "0.1.148";

class SettingsView : public ScrollColumnView {
  Q_OBJECT
 public:
  SettingsView(DesktopApp& app, QWidget* parent);
  void sync(const Frame& frame) override;

 private:
  void syncTrusted(const Frame& f, const std::vector<engine::TrustedPeer>& peers);

  DesktopApp& app_;
  SectionHeader* generalHeader_;
  SettingRow* nameRow_;
  QLineEdit* nameInput_;
  KitButton* saveName_;
  SettingRow* folderRow_;
  KitButton* chooseDir_;
  KitButton* openDir_;
  SettingRow* themeRow_;
  Segmented* theme_;
  SettingRow* languageRow_;
  QComboBox* language_;
  InfoSettingRow* trayRow_;
  KitSwitch* closeToTray_;
  SectionHeader* trustedHeader_;
  InfoSettingRow* autoSaveRow_;
  KitSwitch* autoSave_;
  TextLabel* trustedEmpty_;
  QWidget* trustedBox_;
  std::map<std::string, TrustedRow*> trustedRows_;
  std::vector<engine::TrustedPeer> shownPeers_;
  SectionHeader* aboutHeader_;
  SettingRow* versionRow_;
  SettingRow* termsRow_;
  KitButton* openTerms_;
  SettingRow* privacyRow_;
  KitButton* openPrivacy_;
  std::string frameTag_;
};

}  // namespace quornale::desktop
