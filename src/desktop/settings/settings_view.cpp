/*
 * Lays out the Settings tab in the constructor, without texts, and fills it from the current Frame
 * in sync. A control hands the user's choice to an action or to DesktopApp, and sync later reads
 * the engine's settings and DesktopApp's fields back into the widgets. Those writes must not look
 * like user input, so the text, language and switch handlers listen to signals sent for the user's
 * own actions. The trusted-device list is the one part whose rows come and go after construction.
 */
#include "desktop/settings/settings_view.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "desktop/app/desktop_app.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/card.hpp"
#include "desktop/kit/rows.hpp"
#include "desktop/kit/segmented.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/platform/reveal.hpp"
#include "desktop/receive/receive_widgets.hpp"
#include "desktop/settings/settings_actions.hpp"
#include "desktop/settings/settings_logic.hpp"
#include "desktop/settings/settings_widgets.hpp"
#include "locales/languages.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

KitButton* button(KitButton::Kind kind, const char* id, QWidget* parent) {
  auto* b = new KitButton(kind, QString(), parent);
  b->setObjectName(QLatin1String(id));
  return b;
}

// A template so that the caller gets its own row type back and can store it without a cast.
template <class Row>
Row* addRow(Card* card, const char* id, Row* row) {
  row->setObjectName(QLatin1String(id));
  card->column()->addWidget(row);
  return row;
}

}  // namespace

SettingsView::SettingsView(DesktopApp& app, QWidget* parent)
    : ScrollColumnView(QStringLiteral("settings"), parent), app_(app) {
  QWidget* host = columnWidget();
  QVBoxLayout* col = column();
  int at = 0;  // before the column's closing stretch
  // Each call takes the next index, so sections stack in the order of the calls: the General
  // header at 0, its card at 1, the Trusted Devices header at 2. The closing stretch is pushed
  // down and stays last.
  auto place = [&](QWidget* w) { col->insertWidget(at++, w); };

  // ----- General
  generalHeader_ = new SectionHeader(host);
  place(generalHeader_);
  auto* general = new Card(host);
  general->setObjectName(QStringLiteral("settings-general-card"));
  place(general);
  nameRow_ = addRow(general, "setting-device-name", new SettingRow(general));
  nameInput_ = new QLineEdit(nameRow_);
  nameInput_->setObjectName(QStringLiteral("input-device-name"));
  nameInput_->setFixedWidth(185);
  saveName_ = button(KitButton::Kind::Primary, "btn-save-name", nameRow_);
  nameRow_->trailing()->addWidget(nameInput_, 0, Qt::AlignVCenter);
  nameRow_->trailing()->addWidget(saveName_, 0, Qt::AlignVCenter);
  folderRow_ = addRow(general, "setting-save-folder", new SettingRow(general));
  chooseDir_ = button(KitButton::Kind::Secondary, "btn-choose-dir", folderRow_);
  openDir_ = button(KitButton::Kind::Secondary, "btn-open-dir", folderRow_);
  folderRow_->trailing()->addWidget(chooseDir_, 0, Qt::AlignVCenter);
  folderRow_->trailing()->addWidget(openDir_, 0, Qt::AlignVCenter);
  themeRow_ = addRow(general, "setting-appearance", new SettingRow(general));
  theme_ = new Segmented(themeRow_);
  theme_->setObjectName(QStringLiteral("seg-theme"));
  // Keeps the segmented control at its hinted size instead of letting the row stretch it.
  theme_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  themeRow_->trailing()->addWidget(theme_, 0, Qt::AlignVCenter);
  languageRow_ = addRow(general, "setting-language", new SettingRow(general));
  language_ = new QComboBox(languageRow_);
  language_->setObjectName(QStringLiteral("sel-language"));
  language_->setFixedWidth(210);
  languageRow_->trailing()->addWidget(language_, 0, Qt::AlignVCenter);
  trayRow_ = addRow(general, "setting-tray", new InfoSettingRow(QStringLiteral("btn-info-tray"), general));
  closeToTray_ = new KitSwitch(trayRow_);
  closeToTray_->setObjectName(QStringLiteral("sw-close-to-tray"));
  trayRow_->trailing()->addWidget(closeToTray_, 0, Qt::AlignVCenter);

  // ----- Trusted devices
  trustedHeader_ = new SectionHeader(host);
  place(trustedHeader_);
  auto* trusted = new Card(host);
  trusted->setObjectName(QStringLiteral("settings-trusted-card"));
  place(trusted);
  autoSaveRow_ = addRow(trusted, "setting-trusted-autosave",
                        new InfoSettingRow(QStringLiteral("btn-info-trusted-autosave"), trusted));
  autoSave_ = new KitSwitch(autoSaveRow_);
  autoSave_->setObjectName(QStringLiteral("sw-trusted-autosave"));
  autoSaveRow_->trailing()->addWidget(autoSave_, 0, Qt::AlignVCenter);
  trustedEmpty_ = new TextLabel(TextStyle::BodyCopy, 12.5, trusted);
  trustedEmpty_->setObjectName(QStringLiteral("trusted-empty"));
  trustedEmpty_->setInk(Ink::TextMuted);
  trustedEmpty_->setWrap(true);
  trusted->column()->addWidget(trustedEmpty_);
  auto* box = new TintBox(10, 12, 8, trusted);
  box->setObjectName(QStringLiteral("trusted-list"));
  // Stored as a plain QWidget; syncTrusted casts it back to TintBox to reach its column, so it has
  // to remain a TintBox.
  trustedBox_ = box;
  trusted->column()->addWidget(trustedBox_);

  // ----- About
  aboutHeader_ = new SectionHeader(host);
  place(aboutHeader_);
  auto* about = new Card(host);
  about->setObjectName(QStringLiteral("settings-about-card"));
  place(about);
  versionRow_ = addRow(about, "setting-version", new SettingRow(about));
  termsRow_ = addRow(about, "setting-terms", new SettingRow(about));
  openTerms_ = button(KitButton::Kind::Secondary, "btn-open-terms", termsRow_);
  termsRow_->trailing()->addWidget(openTerms_, 0, Qt::AlignVCenter);
  privacyRow_ = addRow(about, "setting-privacy", new SettingRow(about));
  openPrivacy_ = button(KitButton::Kind::Secondary, "btn-open-privacy", privacyRow_);
  privacyRow_->trailing()->addWidget(openPrivacy_, 0, Qt::AlignVCenter);

  // ----- actions
  connect(nameInput_, &QLineEdit::textEdited, this, [this](const QString& t) { app_.deviceNameInput = t; });
  connect(nameInput_, &QLineEdit::returnPressed, this, [this] { SaveDeviceName(app_); });
  connect(saveName_, &QAbstractButton::clicked, this, [this] { SaveDeviceName(app_); });
  connect(chooseDir_, &QAbstractButton::clicked, this, [this] { PickReceiveFolder(app_); });
  connect(openDir_, &QAbstractButton::clicked, this,
          [this] { OpenFolder(app_, app_.engine().ReceiveDir()); });
  connect(theme_, &Segmented::indexChanged, this, [this](int i) { app_.applyThemeChoice(i); });
  // QComboBox sends activated for a user's choice, even of the entry already selected, and not for
  // setCurrentIndex. The label is passed on rather than the index, as ChooseLanguageLabel works
  // from labels.
  connect(language_, &QComboBox::activated, this,
          [this](int i) { ChooseLanguageLabel(app_, language_->itemText(i)); });
  // The dialog's texts are formatted at the moment of the click, in the language of the last sync.
  connect(trayRow_, &InfoSettingRow::infoClicked, this, [this] {
    OpenSettingInfo(app_, QString::fromStdString(locales::Format(frameTag_, "settingMinimizeToTray")),
                    QString::fromStdString(locales::Format(frameTag_, "settingMinimizeToTraySub")));
  });
  connect(closeToTray_, &KitSwitch::userToggled, this, [this](bool on) { SetCloseToTrayChoice(app_, on); });
  connect(autoSaveRow_, &InfoSettingRow::infoClicked, this, [this] {
    OpenSettingInfo(app_, QString::fromStdString(locales::Format(frameTag_, "settingTrustedAutoSave")),
                    QString::fromStdString(locales::Format(frameTag_, "settingTrustedAutoSaveSub")));
  });
  connect(autoSave_, &KitSwitch::userToggled, this, [this](bool on) { SetTrustedAutoSaveChoice(app_, on); });
  connect(openTerms_, &QAbstractButton::clicked, this, [this] { OpenLegalPage(TermsUrl(frameTag_)); });
  connect(openPrivacy_, &QAbstractButton::clicked, this, [this] { OpenLegalPage(PrivacyUrl(frameTag_)); });
}

void SettingsView::sync(const Frame& f) {
  // Kept because the info and legal-page handlers run between syncs, when no Frame is at hand.
  frameTag_ = f.tag;
  // One read serves both switches and the device list, so they agree with each other within this
  // pass.
  const engine::Settings s = app_.engine().Settings();

  generalHeader_->setTitle(f.T("sectionGeneral"));
  nameRow_->sync(f.T("settingDeviceName"), {});
  const QString nameLabel = f.T("settingDeviceName");
  if (nameInput_->placeholderText() != nameLabel) nameInput_->setPlaceholderText(nameLabel);
  SyncAccessibleName(nameInput_, nameLabel);
  // Typing stores each edit in deviceNameInput through textEdited, so the two are equal while the
  // user types and the text is left alone. Calling setText without this check would move the
  // cursor to the end on every sync. A difference means the program changed the name; setText does
  // not send textEdited, so nothing is written back.
  if (nameInput_->text() != app_.deviceNameInput) nameInput_->setText(app_.deviceNameInput);
  saveName_->setLabel(f.T("btnSaveName"));

  folderRow_->sync(f.T("settingSaveFolder"), FolderSubtitle(app_.engine().ReceiveDir()));
  chooseDir_->setLabel(f.T("btnChange"));
  openDir_->setLabel(f.T("btnOpen"));

  themeRow_->sync(f.T("settingAppearance"), {});
  theme_->sync({f.T("themeSystem"), f.T("themeLight"), f.T("themeDark")}, app_.themeIndex);
  SyncAccessibleName(theme_, f.T("settingAppearance"));

  languageRow_->sync(f.T("settingLanguage"), {});
  QStringList labels;
  for (const auto& l : locales::LanguageSelectLabels(f.tag)) labels << QString::fromStdString(l);
  // The entries are compared one by one, stopping at the first difference. Refilling on each sync
  // would throw away the selection and disturb an open list.
  bool same = language_->count() == labels.size();
  for (int i = 0; same && i < labels.size(); ++i) same = language_->itemText(i) == labels[i];
  if (!same) {
    const QSignalBlocker block(language_);
    language_->clear();
    language_->addItems(labels);
  }
  if (app_.isLive()) {
    // In a live app the chosen locale decides the label, so whatever langLabelChoice held before
    // is overwritten on each sync.
    app_.langLabelChoice =
        QString::fromStdString(locales::LanguageLabelForChosen(locales::ChosenLocale(), f.tag));
  } else if (!labels.mid(1).contains(app_.langLabelChoice)) {
    // Outside a live app the choice itself is the state. It is kept if it matches an entry after
    // the first; anything else falls back to the first. With entries A, B and C, "B" stays, while
    // an unknown label becomes A. value(0) gives an empty string for an empty list.
    app_.langLabelChoice = labels.value(0);
  }
  // indexOf gives -1 for a label that is not in the list; the lower bound turns that into the
  // first entry.
  const int langIdx = static_cast<int>(std::max<qsizetype>(0, labels.indexOf(app_.langLabelChoice)));
  if (language_->currentIndex() != langIdx) {
    const QSignalBlocker block(language_);
    language_->setCurrentIndex(langIdx);
  }
  SyncAccessibleName(language_, f.T("settingLanguage"));

  trayRow_->sync(f.T("settingMinimizeToTray"));
  // setOn does not send userToggled, so showing the stored value does not store it again. If the
  // setting was not changed, this also puts the switch back to what the engine holds.
  closeToTray_->setOn(s.CloseToTray);
  SyncAccessibleName(closeToTray_, f.T("labelToggleMinimizeToTray"));

  trustedHeader_->setTitle(f.T("sectionTrustedDevices"));
  autoSaveRow_->sync(f.T("settingTrustedAutoSave"));
  autoSave_->setOn(s.TrustedAutoSave);
  SyncAccessibleName(autoSave_, f.T("settingTrustedAutoSave"));
  syncTrusted(f, s.TrustedPeers);

  aboutHeader_->setTitle(f.T("sectionAbout"));
  versionRow_->sync(f.T("settingVersion"), QString::fromLatin1(kAppVersion));
  termsRow_->sync(f.T("settingTermsOfService"), {});
  openTerms_->setLabel(f.T("btnOpen"));
  privacyRow_->sync(f.T("settingPrivacyPolicy"), {});
  openPrivacy_->setLabel(f.T("btnOpen"));
}

// Shows either the empty text or the list. The rows are rearranged only if the peers differ from
// those last shown, which leaves focus and pressed buttons alone during ordinary syncs.
void SettingsView::syncTrusted(const Frame& f, const std::vector<engine::TrustedPeer>& peers) {
  trustedEmpty_->setText(f.T("trustedDevicesEmpty"));
  SyncVisible(trustedEmpty_, peers.empty());
  SyncVisible(trustedBox_, !peers.empty());
  const QString untrust = f.T("btnUntrustDevice");
  if (peers != shownPeers_) {
    // Rows by fingerprint, in stored order.
    auto* col = static_cast<TintBox*>(trustedBox_)->column();
    // Rows still needed move from trustedRows_ to next. With A and B shown and B and C stored, B
    // is taken over, C is created, and A is left behind in trustedRows_.
    std::map<std::string, TrustedRow*> next;
    for (const auto& p : peers) {
      auto it = trustedRows_.find(p.CertSHA256);
      TrustedRow* row = nullptr;
      if (it != trustedRows_.end()) {
        row = it->second;
        trustedRows_.erase(it);
        // Taken out of the column so that it can be added again at its new place.
        col->removeWidget(row);
      } else {
        row = new TrustedRow(QString::fromStdString(p.CertSHA256), trustedBox_);
        // The handler needs its own copy of the fingerprint, because p refers to the caller's list
        // and is gone by the time of a click.
        const std::string fp = p.CertSHA256;
        connect(row->untrust(), &QAbstractButton::clicked, this, [this, fp] { UntrustDevice(app_, fp); });
      }
      next[p.CertSHA256] = row;
    }
    // What is left belongs to devices no longer in the list. Deleting a widget also removes it
    // from its layout.
    for (auto& [fp, row] : trustedRows_) delete row;
    for (const auto& p : peers) {
      col->addWidget(next[p.CertSHA256]);
      // A new child of a parent that is already visible starts hidden until it is shown.
      next[p.CertSHA256]->show();
    }
    trustedRows_ = std::move(next);
    shownPeers_ = peers;
  }
  // Done even when the list is unchanged, so the button label follows the frame. Each peer has a
  // row by now, as shownPeers_ and trustedRows_ are updated together.
  for (const auto& p : peers) trustedRows_[p.CertSHA256]->sync(p, untrust);
}

}  // namespace quornale::desktop
