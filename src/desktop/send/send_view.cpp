/*
 * Shows the Send tab as two stacked pages: a home page with the picker, the queue and the nearby
 * devices, and a page with the outbound stage. SendView::sync reads the send state under app_.mu,
 * chooses the page and then updates its widgets with the lock released. Click handlers change app
 * state or call the send workflow, and a later sync shows the result. Queue rows and device cards
 * are kept in maps by id and reused between syncs, so a widget lives as long as its id stays
 * listed.
 */
#include "desktop/send/send_view.hpp"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "desktop/app/desktop_app.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/card.hpp"
#include "desktop/kit/drop_zone.hpp"
#include "desktop/kit/flow_layout.hpp"
#include "desktop/kit/format_bytes.hpp"
#include "desktop/kit/frame_budget.hpp"
#include "desktop/kit/icon_view.hpp"
#include "desktop/kit/pills.hpp"
#include "desktop/kit/rows.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/receive/receive_widgets.hpp"
#include "desktop/send/send_logic.hpp"
#include "desktop/send/send_workflow.hpp"
#include "desktop/stage/transfer_stage.hpp"
#include "desktop/work/serial_worker.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

// SyncVisible for widgets that may never have been shown or hidden: such a widget is hidden now but
// would be shown with its parent or by its layout on a later turn; decide for it at once.
void ShowIf(QWidget* w, bool visible) {
  // isHidden() is the widget's own state, whatever its parents do, so equality with `visible`
  // means that it is wrong. The attribute records that a show or hide was once asked for; without
  // it the choice is made explicit even if the state already matches.
  if (w->isHidden() == visible || !w->testAttribute(Qt::WA_WState_ExplicitShowHide)) w->setVisible(visible);
}

QScrollArea* makeScroll(const QString& id, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(id);
  scroll->setFrameShape(QFrame::NoFrame);
  // The inner widget follows the viewport's width, so the content reflows, which fits with the
  // horizontal scroll bar being switched off below.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  return scroll;
}

QVBoxLayout* scrollColumn(QScrollArea* scroll, const QString& id) {
  auto* col = new QWidget(scroll);
  col->setObjectName(id);
  col->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(col);
  layout->setContentsMargins(32, 28, 32, 28);
  layout->setSpacing(18);
  // The layout is already installed at this point, as QScrollArea needs it to be. The scroll area
  // now owns the column.
  scroll->setWidget(col);
  return layout;
}

// A kind other than "text" or "folder" gets the file icon.
Icon kindIcon(const std::string& kind) {
  if (kind == "text") return Icon::Text;
  if (kind == "folder") return Icon::Folder;
  return Icon::File;
}

KitButton* smallButton(KitButton::Kind kind, const QString& id, qreal textSize, QWidget* parent) {
  auto* b = new KitButton(kind, QString(), parent);
  b->setObjectName(id);
  b->setFont(KitFont(textSize, kind == KitButton::Kind::Primary));
  return b;
}

// The device's icon on its accent-soft square (38 by 38, radius 11, icon 18 in Accent).
class DeviceIconBox : public QWidget {
 public:
  explicit DeviceIconBox(QWidget* parent) : QWidget(parent) {
    setFixedSize(38, 38);
    // Set here too because sync() returns early when the first icon it is given is the default
    // Laptop, and the property would then stay unset.
    setProperty("iconName", IconName(icon_));
  }
  void sync(Icon icon) {
    if (icon == icon_) return;
    icon_ = icon;
    setProperty("iconName", IconName(icon));  // for tests and inspection
    update();
  }
  Icon icon() const { return icon_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const BrandTheme& t = CurrentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(AccentSoft(t));
    p.drawRoundedRect(QRectF(rect()), 11, 11);
    PaintIcon(p, icon_, QRectF(rect()), 18, t.accent);
  }

 private:
  Icon icon_ = Icon::Laptop;
};

class Dot : public QWidget {
 public:
  explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(7, 7); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(CurrentTheme().success);
    // Centred in the 7 by 7 widget: 0.25 + 6.5 + 0.25 = 7, which leaves a thin margin for the
    // smoothed edge.
    p.drawEllipse(QRectF(0.25, 0.25, 6.5, 6.5));
  }
};

// The trust star: filled #F59E0B when trusted, outlined in TextMuted otherwise (radius 9).
class StarButton : public QAbstractButton {
 public:
  explicit StarButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(33, 29);
  }
  // The star shows only what it is told: a click does not flip it. It changes when a later
  // PeerCard::sync passes the new trust state, so a failed change leaves it as it was.
  void sync(bool trusted) {
    if (trusted == trusted_) return;
    trusted_ = trusted;
    update();
  }
  bool trusted() const { return trusted_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const BrandTheme& t = CurrentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isDown() || underMouse()) {
      p.setPen(Qt::NoPen);
      p.setBrush(isDown() ? t.surfacePressed : t.surfaceHover);
      p.drawRoundedRect(QRectF(rect()), 9, 9);
    }
    if (ShowFocusRing(this)) {
      p.setPen(QPen(t.focus, 2));
      p.setBrush(Qt::NoBrush);
      // A 2-pixel pen is centred on its path, so the path is moved in by 1 to keep the whole ring
      // inside the widget. The corner radius shrinks with it, from 9 to 8.
      p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
    PaintIcon(p, trusted_ ? Icon::StarFilled : Icon::Star, QRectF(rect()), 15,
              trusted_ ? QColor(0xF5, 0x9E, 0x0B) : t.textMuted);
  }
  // paintEvent chooses the background from underMouse(), so entering and leaving must each ask for
  // a repaint.
  void enterEvent(QEnterEvent* e) override {
    update();
    QAbstractButton::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    update();
    QAbstractButton::leaveEvent(e);
  }

 private:
  bool trusted_ = false;
};

}  // namespace

// One queued item: kind badge, name, size, Remove.
class DraftRow : public QWidget {
 public:
  DraftRow(const engine::DraftItem& d, QWidget* parent) : QWidget(parent) {
    const QString id = QString::fromStdString(d.ID);
    setObjectName(QStringLiteral("draft-") + id);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    badge_ = new KindIconBadge(QString::fromStdString(d.Kind), kindIcon(d.Kind), 28, 14.5, this);
    name_ = new TextLabel(TextStyle::Plain, 13, this);
    name_->setStyle(TextStyle::Plain, 13, true);
    name_->setObjectName(QStringLiteral("draft-%1-name").arg(id));
    name_->setElide(true);
    // With the stretch of 1 below, the name takes the width that the badge, the size and the
    // button leave, and is elided when that is too little.
    name_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    size_ = new TextLabel(TextStyle::Plain, 11.5, this);
    size_->setInk(Ink::TextMuted);
    size_->setLayoutDirection(Qt::LeftToRight);
    size_->setElide(false);
    remove_ = smallButton(KitButton::Kind::Secondary, QStringLiteral("rm-draft-") + id, 11.5, this);
    row->addWidget(badge_, 0, Qt::AlignVCenter);
    row->addWidget(name_, 1, Qt::AlignVCenter);
    row->addWidget(size_, 0, Qt::AlignVCenter);
    row->addWidget(remove_, 0, Qt::AlignVCenter);
  }
  void sync(const Frame& f, const engine::DraftItem& d) {
    // A queue entry never changes once made: its row changes only with the language.
    if (syncedTag_ == f.tag) return;
    syncedTag_ = f.tag;
    badge_->sync(QString::fromStdString(d.Kind), kindIcon(d.Kind));
    // Isolated because the name can run in the other direction from the interface language and
    // would otherwise disturb the text order around it.
    name_->setText(FirstStrongIsolate(QString::fromStdString(DraftDisplayName(d))));
    size_->setText(QString::fromStdString(FormatBytes(d.SizeBytes)));
    remove_->setLabel(f.T("btnRemove"));
  }
  KitButton* remove() const { return remove_; }

 private:
  KindIconBadge* badge_;
  TextLabel* name_;
  TextLabel* size_;
  KitButton* remove_;
  std::string syncedTag_;
};

// One nearby device: icon, name with the trusted pill, platform, the star and Send.
class PeerCard : public Card {
 public:
  // Only the ID is taken from the peer here, for the object names. Name, platform and trust arrive
  // through sync(), so a card reused for the same ID can follow changes to them.
  PeerCard(const engine::NearbyPeer& p, QWidget* parent) : Card(parent) {
    const QString id = QString::fromStdString(p.ID);
    setObjectName(QStringLiteral("peer-") + id);
    column()->setContentsMargins(15, 12, 15, 12);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    icon_ = new DeviceIconBox(this);
    icon_->setObjectName(QStringLiteral("peer-%1-icon").arg(id));
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* top = new QHBoxLayout();
    top->setSpacing(7);
    name_ = new TextLabel(TextStyle::Plain, 14, this);
    name_->setStyle(TextStyle::Plain, 14, true);
    name_->setObjectName(QStringLiteral("peer-%1-name").arg(id));
    name_->setElide(true);
    trusted_ = new StatusPill(QString(), kToneMint, this);
    trusted_->setObjectName(QStringLiteral("peer-%1-trusted").arg(id));
    top->addWidget(name_, 0, Qt::AlignVCenter);
    top->addWidget(trusted_, 0, Qt::AlignVCenter);
    // The stretch takes the spare width, so the trusted pill stays next to the name instead of
    // drifting to the far side.
    top->addStretch(1);
    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(6);
    bottom->addWidget(new Dot(this), 0, Qt::AlignVCenter);
    platform_ = new TextLabel(TextStyle::CaptionText, 11.5, this);
    platform_->setInk(Ink::TextMuted);
    platform_->setLayoutDirection(Qt::LeftToRight);
    bottom->addWidget(platform_, 0, Qt::AlignVCenter);
    bottom->addStretch(1);
    texts->addLayout(top);
    texts->addLayout(bottom);
    row->addLayout(texts, 1);
    star_ = new StarButton(this);
    star_->setObjectName(QStringLiteral("trust-peer-") + id);
    send_ = smallButton(KitButton::Kind::Primary, QStringLiteral("send-peer-") + id, 13, this);
    row->addWidget(star_, 0, Qt::AlignVCenter);
    row->addWidget(send_, 0, Qt::AlignVCenter);
    column()->addLayout(row);
  }
  void sync(const Frame& f, const engine::NearbyPeer& p, bool trusted) {
    icon_->sync(SendDeviceIcon(p.Platform));
    name_->setText(FirstStrongIsolate(QString::fromStdString(p.Name)));
    trusted_->sync(f.T("badgeTrusted"), kToneMint);
    ShowIf(trusted_, trusted);
    platform_->setText(QString::fromStdString(p.Platform));
    // Trust is stored under the certificate hash, so a device without one gets no star; onTrust()
    // returns early for it as well.
    ShowIf(star_, !p.CertSHA256.empty());
    star_->sync(trusted);
    // The star has no text of its own, so assistive tools get a name for what a click will do: a
    // trusted device is announced with the untrust action.
    SyncAccessibleName(star_, trusted ? f.T("btnUntrustDevice") : f.T("btnTrustDevice"));
    send_->setLabel(f.T("btnSend"));
  }
  QAbstractButton* star() const { return star_; }
  KitButton* send() const { return send_; }

 private:
  DeviceIconBox* icon_;
  TextLabel* name_;
  StatusPill* trusted_;
  TextLabel* platform_;
  StarButton* star_;
  KitButton* send_;
};

// Creates both pages once and connects their signals. Most texts are left empty here and are
// filled in by sync(), so a change of language needs no rebuilding.
SendView::SendView(DesktopApp& app, QWidget* parent) : TabView(parent), app_(app) {
  setObjectName(QStringLiteral("tab-send"));
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);

  homeScroll_ = makeScroll(QStringLiteral("scroll-send"), this);
  QVBoxLayout* col = scrollColumn(homeScroll_, QStringLiteral("view-send"));
  QWidget* colWidget = homeScroll_->widget();

  // Picker card.
  auto* picker = new Card(colWidget);
  picker->setObjectName(QStringLiteral("send-picker-card"));
  drop_ = new DropZone(picker);
  drop_->setObjectName(QStringLiteral("send-drop-zone"));
  picker->column()->addWidget(drop_);
  auto* buttonsHolder = new QWidget(picker);
  auto* buttons = new FlowLayout(8, 8, FlowLayout::Align::Center, buttonsHolder);
  // Captures locals by reference, which works because it is called only inside this constructor.
  // Icon::None leaves the button's icon untouched.
  auto pickButton = [&](const char* id, Icon icon) {
    auto* b = smallButton(KitButton::Kind::Secondary, QLatin1String(id), 12.5, buttonsHolder);
    if (icon != Icon::None) b->setIconKind(icon);
    buttons->addWidget(b);
    return b;
  };
  addFiles_ = pickButton("btn-add-files", Icon::File);
  addFolder_ = pickButton("btn-add-folder", Icon::Folder);
  addText_ = pickButton("btn-add-text", Icon::Text);
  paste_ = pickButton("btn-paste-clip", Icon::None);
  picker->column()->addWidget(buttonsHolder);
  col->addWidget(picker);
  connect(drop_, &DropZone::dropped, this, [this](const DropResult& r) { onDrop(r); });
  connect(addFiles_, &QAbstractButton::clicked, this, [this] { PickFiles(app_, false); });
  connect(addFolder_, &QAbstractButton::clicked, this, [this] { PickFiles(app_, true); });
  connect(addText_, &QAbstractButton::clicked, this, [this] {
    // The click only raises the flag and asks for a redraw; confirming or cancelling in the Send
    // Text dialog lowers it again.
    app_.textModalOpen = true;
    app_.requestRedraw();
  });
  connect(paste_, &QAbstractButton::clicked, this, [this] { PasteClipboard(app_); });

  // Queue card.
  queue_ = new Card(colWidget);
  queue_->setObjectName(QStringLiteral("send-queue-card"));
  queueHeader_ = new SectionHeader(queue_);
  queueHeader_->title()->setObjectName(QStringLiteral("send-queue-header"));
  clear_ = smallButton(KitButton::Kind::Secondary, QStringLiteral("btn-clear-drafts"), 12, queue_);
  queueHeader_->trailing()->addWidget(clear_);
  queue_->column()->addWidget(queueHeader_);
  queueList_ = new TintBox(10, 12, 7, queue_);
  queueList_->setObjectName(QStringLiteral("send-queue-list"));
  queue_->column()->addWidget(queueList_);
  col->addWidget(queue_);
  connect(clear_, &QAbstractButton::clicked, this, [this] {
    ClearDrafts(app_);
    app_.requestRedraw();
  });

  // Nearby devices.
  nearbyHeader_ = new SectionHeader(colWidget);
  nearbyHeader_->title()->setObjectName(QStringLiteral("send-nearby-header"));
  refresh_ = smallButton(KitButton::Kind::Secondary, QStringLiteral("btn-refresh-peers"), 12, nearbyHeader_);
  useCode_ = smallButton(KitButton::Kind::Secondary, QStringLiteral("btn-send-code"), 12, nearbyHeader_);
  nearbyHeader_->trailing()->setSpacing(7);
  nearbyHeader_->trailing()->addWidget(refresh_);
  nearbyHeader_->trailing()->addWidget(useCode_);
  col->addWidget(nearbyHeader_);
  connect(refresh_, &QAbstractButton::clicked, this, [this] {
    app_.engine().RefreshDiscovery();
    // No Frame is at hand in a click handler, so the message is formatted directly in the current
    // display language.
    app_.pushToast(QString::fromStdString(locales::Format(app_.displayLocale(), "toastScanning")));
  });
  connect(useCode_, &QAbstractButton::clicked, this, [this] { onUseCode(); });
  empty_ = new EmptyState(colWidget);
  empty_->setObjectName(QStringLiteral("send-nearby-empty"));
  col->addWidget(empty_);
  peerColumn_ = new QWidget(colWidget);
  peerColumn_->setObjectName(QStringLiteral("send-peer-list"));
  peerLayout_ = new QVBoxLayout(peerColumn_);
  peerLayout_->setContentsMargins(0, 0, 0, 0);
  peerLayout_->setSpacing(10);
  col->addWidget(peerColumn_);
  col->addStretch(1);
  // The first widget added to a QStackedLayout becomes the current one, so the home page is in
  // front until sync() decides otherwise.
  stack_->addWidget(homeScroll_);

  // The outbound stage.
  stageScroll_ = makeScroll(QStringLiteral("scroll-send-stage"), this);
  QVBoxLayout* stageCol = scrollColumn(stageScroll_, QStringLiteral("send-stage-column"));
  stage_ = new TransferStage(app_, stageScroll_->widget());
  stageCol->addWidget(stage_);
  stageCol->addStretch(1);
  stack_->addWidget(stageScroll_);
  connect(stage_, &TransferStage::cancelRequested, this, [this] { CancelSend(app_); });
  connect(stage_, &TransferStage::doneRequested, this, [this] { DismissSendSession(app_); });
}

bool SendView::showingStage() const {
  return stack_->currentWidget() == stageScroll_;
}

// Only the data for the page to be shown is taken under the mutex: the finished stage model or a
// copy of the drafts. The widget work afterwards runs without the lock, so it does not hold up
// other users of the state.
void SendView::sync(const Frame& f) {
  std::vector<engine::DraftItem> drafts;
  bool onStage = false;
  StageModel model;
  {
    std::lock_guard lk(app_.mu);
    // sendSessionVisible keeps the stage up while `sending` is false, so the outcome of a send can
    // stay on screen.
    onStage = app_.send.sending || app_.send.sendSessionVisible;
    if (onStage)
      model = OutboundStageModel(app_.send, f);
    else
      drafts = app_.send.drafts;
  }
  if (onStage) {
    stage_->sync(f, model);
    // The page is brought forward after its content was updated, so it does not first appear with
    // old values. The home page is not synced while the stage shows and catches up on the next
    // sync that selects it.
    if (stack_->currentWidget() != stageScroll_) stack_->setCurrentWidget(stageScroll_);
    return;
  }
  syncHome(f, drafts);
  if (stack_->currentWidget() != homeScroll_) stack_->setCurrentWidget(homeScroll_);
}

void SendView::syncHome(const Frame& f, const std::vector<engine::DraftItem>& drafts) {
  drop_->sync(Icon::Upload, f.T("dropZoneTitle"), f.T("dropZoneHint"));
  addFiles_->setLabel(f.T("btnChooseFiles"));
  addFolder_->setLabel(f.T("btnChooseFolder"));
  addText_->setLabel(f.T("btnEnterText"));
  paste_->setLabel(f.T("btnPasteClipboard"));
  syncQueue(f, drafts);
  syncPeers(f);
}

// Brings the rows in line with the drafts by id. rowOrder_ holds the ids of the last completed
// pass; when they are unchanged, the row and layout work is skipped and only the texts are synced.
// A long queue may take several calls to get all its rows.
void SendView::syncQueue(const Frame& f, const std::vector<engine::DraftItem>& drafts) {
  ShowIf(queue_, !drafts.empty());
  std::vector<std::string> order;
  order.reserve(drafts.size());
  for (const auto& d : drafts) order.push_back(d.ID);
  if (order != rowOrder_) {
    std::map<std::string, DraftRow*> next;
    for (const auto& d : drafts) {
      // Moves the rows that stay into `next`, which leaves only removed items in rows_. With rows
      // A, B, C and drafts A, C, D, `next` receives A and C, B is deleted below, and D is created
      // further down.
      auto it = rows_.find(d.ID);
      if (it != rows_.end()) {
        next[d.ID] = it->second;
        rows_.erase(it);
      }
    }
    // Deleting a row widget also takes it out of its Qt layout, so the count read below covers the
    // remaining rows only.
    for (auto& [id, row] : rows_) delete row;
    rows_ = std::move(next);
    // The queue only grows at its end or loses items, so the rows already in the list keep their
    // order; they are laid out anew only when that does not hold.
    QVBoxLayout* list = queueList_->column();
    // The rows laid out must match the start of the drafts. A, C against A, C, D passes, so only D
    // is added; A, C against C, A fails at index 0. The count test also keeps drafts[i] within
    // range in the loop.
    bool inOrder = list->count() <= static_cast<int>(drafts.size());
    for (int i = 0; inOrder && i < list->count(); ++i) {
      auto it = rows_.find(drafts[i].ID);
      inOrder = it != rows_.end() && list->itemAt(i)->widget() == it->second;
    }
    // takeAt() hands over the layout item, not the widget: the items are deleted, while the rows
    // live on in rows_ and are added again below.
    if (!inOrder)
      while (QLayoutItem* item = list->takeAt(0)) delete item;
    // New rows are made within a budget per frame: a thousand dropped at once appear over a few
    // frames instead of holding the window for one long one.
    FrameBudget budget;
    // Continues after the rows already in the layout; after a full relayout the count is 0 and it
    // starts from the beginning.
    size_t i = static_cast<size_t>(list->count());
    for (; i < drafts.size(); ++i) {
      if (budget.spent()) break;
      // operator[] inserts a null pointer for an unknown id, and the reference lets the new row be
      // stored straight into that slot. A row that already exists is only added to the layout
      // again.
      DraftRow*& row = rows_[drafts[i].ID];
      if (row == nullptr) {
        row = new DraftRow(drafts[i], queueList_);
        // The id is copied into the handler because `drafts` belongs to the caller of this sync
        // and is gone by the time of a click.
        connect(row->remove(), &QAbstractButton::clicked, this, [this, id = drafts[i].ID] {
          RemoveDraft(app_, id);
          app_.requestRedraw();
        });
      }
      list->addWidget(row);
      // A child added to a parent that is already visible starts out hidden, so it is shown here
      // explicitly.
      row->show();
    }
    // Only a complete pass records the order. If the budget ran out, say after 300 of 1000 rows,
    // the cleared order cannot equal the list of drafts, so the next sync comes back into this
    // block and goes on from row 300; the redraw request brings that sync about.
    if (i == drafts.size())
      rowOrder_ = std::move(order);
    else {
      rowOrder_.clear();
      app_.requestRedraw();
    }
  }
  if (drafts.empty()) return;
  int64_t total = 0;
  // The sum runs over the drafts rather than the rows, so the header shows the full count and size
  // while rows are still being added. The lookup uses find() because a draft may have no row yet.
  for (const auto& d : drafts) {
    total += d.SizeBytes;
    if (auto it = rows_.find(d.ID); it != rows_.end()) it->second->sync(f, d);
  }
  queueHeader_->setTitle(f.T("queueReadyHeader", {{"count", static_cast<int64_t>(drafts.size())},
                                                  {"size", LtrIsolate(FormatBytes(total))}}));
  clear_->setLabel(f.T("btnClear"));
}

// Reuses cards by id as syncQueue does with rows, but without a budget: the missing cards are made
// in one pass, and a change in the order of ids lays the whole list out again.
void SendView::syncPeers(const Frame& f) {
  nearbyHeader_->setTitle(f.T("sectionNearbyDevices"));
  refresh_->setLabel(f.T("btnRefresh"));
  useCode_->setLabel(f.T("btnUseCode"));
  // One snapshot serves the whole pass, so the order, the cards and the sync loop at the end agree
  // even if discovery finds or loses a device meanwhile.
  const auto peers = app_.engine().NearbyPeers();
  ShowIf(empty_, peers.empty());
  ShowIf(peerColumn_, !peers.empty());
  if (peers.empty()) empty_->sync(f.T("emptyNearbyTitle"), f.T("emptyNearbySubtitle"), QString(), nullptr);
  std::vector<std::string> order;
  for (const auto& p : peers) order.push_back(p.ID);
  if (order != peerOrder_) {
    std::map<std::string, PeerCard*> next;
    for (const auto& p : peers) {
      auto it = peers_.find(p.ID);
      if (it != peers_.end()) {
        next[p.ID] = it->second;
        peers_.erase(it);
      } else {
        auto* card = new PeerCard(p, peerColumn_);
        connect(card->star(), &QAbstractButton::clicked, this, [this, id = p.ID] { onTrust(id); });
        connect(card->send(), &QAbstractButton::clicked, this, [this, id = p.ID] { onSendTo(id); });
        next[p.ID] = card;
      }
    }
    // Cards of devices still listed were moved to `next`, so what is left belongs to devices that
    // are gone.
    for (auto& [id, card] : peers_) delete card;
    peers_ = std::move(next);
    while (QLayoutItem* item = peerLayout_->takeAt(0)) delete item;
    for (const auto& p : peers) {
      peerLayout_->addWidget(peers_[p.ID]);
      peers_[p.ID]->show();
    }
    peerOrder_ = std::move(order);
  }
  // Runs on every sync, not just when the order changed, because a device's name, platform or
  // trust can change while its ID stays. An empty certificate hash counts as untrusted without
  // asking the engine.
  for (const auto& p : peers)
    peers_[p.ID]->sync(f, p, !p.CertSHA256.empty() && app_.engine().IsPeerTrusted(p.CertSHA256));
}

// Paths take precedence: a drop that carries both paths and text adds only the paths. Text made up
// of whitespace alone is ignored without a message.
void SendView::onDrop(const DropResult& r) {
  if (!r.paths.isEmpty()) {
    std::vector<std::string> paths;
    for (const QString& p : r.paths) paths.push_back(p.toStdString());
    AddLocalPaths(app_, std::move(paths));
    return;
  }
  if (r.text.trimmed().isEmpty()) return;
  if (Status st = AddTextDraft(app_, r.text); !st) app_.pushToast(QString::fromStdString(st.error().Text()));
}

// Opens the code dialog, or the select-first dialog when nothing is queued. The mutex is held just
// for the look at the queue.
void SendView::onUseCode() {
  bool empty = false;
  {
    std::lock_guard lk(app_.mu);
    empty = app_.send.drafts.empty();
  }
  if (empty) {
    // Removes a device name left by an earlier onSendTo(), so the dialog shows its general
    // wording.
    app_.selectFirstTarget.clear();
    app_.selectFirstOpen = true;
    app_.requestRedraw();
    return;
  }
  QClipboard* cb = QGuiApplication::clipboard();
  const QString clip = cb ? cb->text().trimmed() : QString();
  // The length below is counted in UTF-8 bytes, not characters. A code kept from a cancelled
  // dialog is left in place, since only an empty field is filled.
  const QByteArray utf8 = clip.toUtf8();
  // An invitation on the clipboard fills an empty field; six digits are typed by the user.
  if (utf8.size() >= 18 &&
      utf8.startsWith(QByteArray::fromStdString(std::string(engine::kInvitationPrefix))) &&
      app_.sendCodeInput.isEmpty())
    app_.sendCodeInput = clip;
  app_.sendCodeOpen = true;
  app_.requestRedraw();
}

// Toggles the trust of one device. The peer is looked up again by id because the card may be older
// than the engine's list. The change itself is `work`, and `done` reports its outcome and asks for
// the redraw that updates the star.
void SendView::onTrust(const std::string& peerId) {
  std::optional<engine::NearbyPeer> peer;
  for (auto& p : app_.engine().NearbyPeers())
    if (p.ID == peerId) peer = std::move(p);
  if (!peer || peer->CertSHA256.empty()) return;  // gone since it was drawn
  // Read once, so the action and its message agree: true here means that the click removes trust
  // and announces toastDeviceUntrusted.
  const bool trusted = app_.engine().IsPeerTrusted(peer->CertSHA256);
  auto eng = app_.enginePtr();
  DesktopApp* app = &app_;
  const std::string tag = app_.displayLocale();
  // Holds its own copies of the engine handle and the peer and does not use `this`, so it can run
  // on the worker thread without touching the view.
  auto work = [eng, trusted, p = *peer] {
    return trusted ? eng->UntrustPeer(p.CertSHA256) : eng->TrustPeer(p.CertSHA256, p.Name, p.Platform);
  };
  // Captures the app rather than the view, so it does not depend on the view when it runs. The
  // language tag was taken at the click, so the message uses the language shown then.
  auto done = [app, trusted, name = peer->Name, tag](Status st) {
    if (!st) {
      // The trust list did not change: saying it did would be false.
      app->pushToast(QString::fromStdString(st.error().Text()));
    } else {
      const locales::Arg args[] = {{"name", name}};
      app->pushToast(QString::fromStdString(
          locales::Format(tag, trusted ? "toastDeviceUntrusted" : "toastDeviceTrusted", args)));
    }
    app->requestRedraw();
  };
  // The setters rewrite and flush the settings file: off the UI thread.
  SerialWorker* worker = app_.services().worker;
  // With no worker, or when Post() returns false, the change runs right here and its result goes
  // through the same `done`, so the click still gets its message.
  if (!worker || !worker->Post<Status>(work, &app_, done)) done(work());
}

// Looks the device up again by id, so the send starts from the engine's current entry and not from
// the data the card was drawn with.
void SendView::onSendTo(const std::string& peerId) {
  std::optional<engine::NearbyPeer> peer;
  for (auto& p : app_.engine().NearbyPeers())
    if (p.ID == peerId) peer = std::move(p);
  if (!peer) return;  // gone since it was drawn
  bool empty = false;
  {
    std::lock_guard lk(app_.mu);
    empty = app_.send.drafts.empty();
  }
  if (empty) {
    // Names the chosen device in the dialog: syncSelectFirst puts this text into its message when
    // it is not empty.
    app_.selectFirstTarget = QString::fromStdString(peer->Name);
    app_.selectFirstOpen = true;
    app_.requestRedraw();
    return;
  }
  StartSendToPeer(app_, *peer);
}

}  // namespace quornale::desktop
