/*
 * Builds one static page that shows the kit's widgets with sample data, in three columns side by
 * side. BuildKitGallery creates each widget, fills it through its setters or its sync call and
 * adds it to layouts nested under one horizontal layout. The language tag feeds the text lookup,
 * the layout direction and one mirrored icon. Two small painted widgets supply the backgrounds;
 * they read the current theme while painting, so the page shows whatever theme is in force at that
 * moment.
 */
#include "kit_gallery.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "desktop/kit/button.hpp"
#include "desktop/kit/card.hpp"
#include "desktop/kit/drop_zone.hpp"
#include "desktop/kit/format_bytes.hpp"
#include "desktop/kit/pills.hpp"
#include "desktop/kit/qr_code.hpp"
#include "desktop/kit/radar.hpp"
#include "desktop/kit/rows.hpp"
#include "desktop/kit/segmented.hpp"
#include "desktop/kit/sidebar_item.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/theme/current.hpp"
#include "engine/types.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop::testing {
namespace {

// Keeps no colour of its own: the theme is read again on each paint, so a theme change shows with
// the next repaint.
class Backdrop : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), CurrentTheme().background);
  }
};

// Same scheme as Backdrop with the theme's neutral tint, used behind the sidebar items so that
// they stand out from the page.
class Tint : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), NeutralTint(CurrentTheme()));
  }
};

}  // namespace

// The returned page owns the widgets built here through Qt's parent chain, so deleting it frees
// them. With a null parent the page itself belongs to the caller.
QWidget* BuildKitGallery(const std::string& tag, QWidget* parent) {
  auto T = [&](const char* key) { return QString::fromStdString(locales::Format(tag, key)); };
  auto* page = new Backdrop(parent);
  page->setLayoutDirection(locales::IsRightToLeft(tag) ? Qt::RightToLeft : Qt::LeftToRight);
  // Despite its name this is one row of three columns. They are added with stretch 1, 1 and 0, so
  // spare width goes to the first two and the third keeps its own.
  auto* grid = new QHBoxLayout(page);
  grid->setContentsMargins(24, 24, 24, 24);
  grid->setSpacing(24);

  // Column 1: navigation, titles, pills, buttons.
  auto* c1 = new QVBoxLayout();
  c1->setSpacing(14);
  auto* nav = new Tint(page);
  auto* navCol = new QVBoxLayout(nav);
  navCol->setContentsMargins(12, 12, 12, 12);
  navCol->setSpacing(6);
  // Each row holds the item's id, its text key, its icon and its badge count. Only the first has a
  // count; a count of 0 hides the badge.
  const struct {
    const char* tab;
    const char* key;
    Icon icon;
    int badge;
  } items[] = {{"receive", "navReceive", Icon::Receive, 12},
               {"send", "navSend", locales::IsRightToLeft(tag) ? Icon::SendMirrored : Icon::Send, 0},
               {"history", "navHistory", Icon::History, 0},
               {"settings", "navSettings", Icon::Settings, 0}};
  for (const auto& it : items) {
    auto* item = new SidebarItem(QLatin1String(it.tab), nav);
    // The last argument is true for the receive row alone, so both states of an item are on the
    // page.
    item->sync(T(it.key), it.icon, it.badge, QLatin1String(it.tab) == QLatin1String("receive"));
    navCol->addWidget(item);
  }
  nav->setFixedWidth(196);
  c1->addWidget(nav);
  auto* display = new TextLabel(TextStyle::DisplayTitle, 28, page);
  display->setText(QStringLiteral("482 913"));
  display->setInk(Ink::Accent);
  // A direction set on the widget itself wins over the inherited one, so the digit groups keep
  // their order on a right-to-left page.
  display->setLayoutDirection(Qt::LeftToRight);
  c1->addWidget(display);
  auto* modal = new TextLabel(TextStyle::ModalTitle, 17, page);
  modal->setText(T("modalConnCodeTitle"));
  c1->addWidget(modal);
  auto* body = new TextLabel(TextStyle::BodyCopy, 12, page);
  body->setText(T("modalConnCodeHint"));
  body->setInk(Ink::TextMuted);
  body->setWrap(true);
  c1->addWidget(body);
  auto* caption = new TextLabel(TextStyle::CaptionText, 11, page);
  // Each size is isolated on its own, so number and unit stay in order inside right-to-left text.
  // The three read 1.5 KiB, 1024.0 KiB (one byte short of a MiB) and 5.0 PiB. The LL suffix is
  // needed because a 32-bit int cannot be shifted by 50.
  caption->setText(LtrIsolate(QString::fromStdString(FormatBytes(1536))) + " · " +
                   LtrIsolate(QString::fromStdString(FormatBytes(1048575))) + " · " +
                   LtrIsolate(QString::fromStdString(FormatBytes(5LL << 50))));
  c1->addWidget(caption);
  auto* pills = new QHBoxLayout();
  pills->setSpacing(6);
  // The position in this array is the tone passed below: 0 neutral, 1 accent, 2 mint, 3 success, 4
  // warning, 5 danger. A new state needs its place here and a higher loop bound.
  const char* states[] = {"historyStateWaiting",   "historyStateRunning",     "badgeTrusted",
                          "historyStateCompleted", "historyStateInterrupted", "historyStateFailed"};
  for (int tone = 0; tone < 6; ++tone) pills->addWidget(new StatusPill(T(states[tone]), tone, page));
  pills->addStretch(1);
  c1->addLayout(pills);
  auto* kinds = new QHBoxLayout();
  kinds->addWidget(new KindIconBadge("file", Icon::File, 34, 17, page));
  kinds->addWidget(new KindIconBadge("folder", Icon::Folder, 34, 17, page));
  kinds->addWidget(new KindIconBadge("text", Icon::Text, 34, 17, page));
  kinds->addSpacing(12);
  // The kind stays "folder" for the whole run, so only the icon changes from badge to badge.
  for (Icon i :
       {Icon::Upload, Icon::Network, Icon::Key, Icon::Search, Icon::Trash, Icon::Restore, Icon::FolderOpen,
        Icon::CheckCircle, Icon::AlertCircle, Icon::Star, Icon::StarFilled, Icon::Phone, Icon::Laptop})
    kinds->addWidget(new KindIconBadge("folder", i, 26, 15, page));
  kinds->addStretch(1);
  c1->addLayout(kinds);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  buttons->addWidget(new KitButton(KitButton::Kind::Primary, T("btnAccept"), page));
  buttons->addWidget(new KitButton(KitButton::Kind::Secondary, T("btnDecline"), page));
  auto* withIcon = new KitButton(KitButton::Kind::Secondary, T("btnCode"), page);
  withIcon->setIconKind(Icon::Key);
  buttons->addWidget(withIcon);
  buttons->addWidget(new KitButton(KitButton::Kind::Plain, T("btnRefresh"), page));
  buttons->addWidget(new KitButton(KitButton::Kind::Danger, T("historyBtnDeletePerm"), page));
  buttons->addStretch(1);
  c1->addLayout(buttons);
  auto* seg = new Segmented(page);
  // The index counts from zero, so 1 picks the light option. It is fixed sample data and does not
  // follow the theme in force.
  seg->sync({T("themeSystem"), T("themeLight"), T("themeDark")}, 1);
  // An alignment keeps the control at its own width instead of filling the column. Leading means
  // the right edge on a right-to-left page.
  c1->addWidget(seg, 0, Qt::AlignLeading);
  c1->addStretch(1);
  grid->addLayout(c1, 1);

  // Column 2: card, empty state, drop zone.
  auto* c2 = new QVBoxLayout();
  c2->setSpacing(18);
  auto* card = new Card(page);
  auto* header = new SectionHeader(card);
  header->setTitle(T("sectionGeneral"));
  header->trailing()->addWidget(new KitButton(KitButton::Kind::Plain, T("btnRefresh"), card));
  card->column()->addWidget(header);
  auto* row = new SettingRow(card);
  row->sync(T("settingDeviceName"), T("settingDeviceNameSub"));
  row->trailing()->addWidget(new KitButton(KitButton::Kind::Secondary, T("btnSaveName"), card));
  card->column()->addWidget(row);
  auto* row2 = new SettingRow(card);
  // The empty subtitle shows the row's other form, next to the one above that has both texts.
  row2->sync(T("settingAppearance"), QString());
  auto* seg2 = new Segmented(card);
  seg2->sync({T("themeSystem"), T("themeLight"), T("themeDark")}, 0);
  row2->trailing()->addWidget(seg2);
  card->column()->addWidget(row2);
  c2->addWidget(card);
  auto* empty = new EmptyState(page);
  // The action does nothing, because the page only has to look right.
  empty->sync(T("emptyHistoryTitle"), T("emptyHistorySubtitle"), T("btnChooseFiles"), [] {});
  c2->addWidget(empty);
  auto* drop = new DropZone(page);
  drop->sync(Icon::Upload, T("dropZoneTitle"), T("dropZoneHint"));
  c2->addWidget(drop);
  c2->addStretch(1);
  grid->addLayout(c2, 1);

  // Column 3: radar and QR code.
  auto* c3 = new QVBoxLayout();
  c3->setSpacing(12);
  auto* stage = new RadarStage(page);
  // Five peers land on the five-way ring, the first at the top. The third takes a translated name,
  // to show the page's language inside a stage that always runs left to right, and the last is
  // long enough to be cut.
  stage->sync(Icon::Laptop, true,
              {{"a", "Studio iMac", {}, Icon::Laptop},
               {"b", "Pixel 8", {}, Icon::Phone},
               {"c", T("navSend"), {}, Icon::Laptop},
               {"d", "iPad", {}, Icon::Phone},
               {"e", "A very long device name that is cut", {}, Icon::Laptop}});
  c3->addWidget(stage, 0, Qt::AlignHCenter);
  auto* emblems = new QHBoxLayout();
  auto* online = new RadarStage(page);
  // An empty peer list turns the stage into the small emblem. The flag separates the online form,
  // which can animate, from the static offline one.
  online->sync(Icon::Laptop, true, {});
  auto* offline = new RadarStage(page);
  offline->sync(Icon::Laptop, false, {});
  emblems->addWidget(online);
  emblems->addWidget(offline);
  c3->addLayout(emblems);
  auto* qr = new QRCode(184, page);
  // The repeated letter fills the last field to 64 characters with a constant, so the same code is
  // drawn on each run.
  auto m = engine::BuildQRMatrix("quornale://invite?v=1&h=192.168.1.20&p=53317&fp=" + std::string(64, 'a'));
  // If no matrix could be built, the widget is still added below but gets no modules.
  if (m) qr->sync(m->modules);
  c3->addWidget(qr, 0, Qt::AlignHCenter);
  c3->addStretch(1);
  grid->addLayout(c3, 0);
  return page;
}

}  // namespace quornale::desktop::testing
