#include "desktop/receive/receive_view.hpp"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <optional>

#include "desktop/app/desktop_app.hpp"
#include "desktop/kit/pills.hpp"
#include "desktop/kit/radar.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/receive/offer_sheet.hpp"
#include "desktop/receive/receive_actions.hpp"
#include "desktop/receive/receive_logic.hpp"
#include "desktop/receive/receive_widgets.hpp"
#include "desktop/receive/text_card.hpp"
#include "desktop/stage/transfer_stage.hpp"

namespace quornale::desktop {
namespace {

QScrollArea* makeScroll(const QString& id, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(id);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  return scroll;
}

// Keeps one widget per id: creates the missing ones, deletes those whose id is gone.
template <class W, class Item, class Make>
void keepById(std::map<std::string, W*>& have, const std::vector<Item>& items, auto idOf, Make make) {
  std::map<std::string, W*> next;
  for (const Item& it : items) {
    const std::string id = idOf(it);
    auto found = have.find(id);
    if (found != have.end()) {
      next[id] = found->second;
      have.erase(found);
    } else {
      next[id] = make(it);
    }
  }
  for (auto& [id, w] : have) delete w->parentWidget();  // the holder, and the widget with it
  have = std::move(next);
}

// A full-width row that centres one card. A card of fixed width with wrapped text must be asked
// its height for its own width: the row's layout does that, an aligned item in the column would
// ask for the column's width and cut the text.
QWidget* centeredHolder(QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addStretch(1);
  return holder;
}

template <class W>
W* placed(W* card) {
  auto* row = static_cast<QHBoxLayout*>(card->parentWidget()->layout());
  if (row->count() == 1) {
    row->addWidget(card);
    row->addStretch(1);
  }
  return card;
}

}  // namespace

ReceiveView::ReceiveView(DesktopApp& app, QWidget* parent) : TabView(parent), app_(app) {
  setObjectName(QStringLiteral("view-receive"));
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);

  // Home: the two small buttons on top, the body under them.
  home_ = new QWidget(this);
  home_->setObjectName(QStringLiteral("receive-home"));
  auto* homeCol = new QVBoxLayout(home_);
  homeCol->setContentsMargins(0, 20, 0, 20);
  homeCol->setSpacing(0);
  auto* top = new QHBoxLayout();
  top->setContentsMargins(28, 0, 28, 0);
  top->setSpacing(7);
  top->addStretch(1);
  codeButton_ = new ToolChipButton(Icon::Key, 13, 11, home_);
  codeButton_->setObjectName(QStringLiteral("show-conn-code"));
  infoButton_ = new ToolChipButton(Icon::Info, 14, 9, home_);
  infoButton_->setObjectName(QStringLiteral("show-net-info"));
  top->addWidget(codeButton_, 0, Qt::AlignVCenter);
  top->addWidget(infoButton_, 0, Qt::AlignVCenter);
  homeCol->addLayout(top);
  connect(codeButton_, &QAbstractButton::clicked, this, [this] { OpenConnectionCodeModal(app_); });
  connect(infoButton_, &QAbstractButton::clicked, this, [this] {
    app_.infoModalOpen = true;
    app_.requestRedraw();
  });

  bodyScroll_ = makeScroll(QStringLiteral("receive-body"), home_);
  body_ = new QWidget(bodyScroll_);
  body_->setObjectName(QStringLiteral("receive-body-column"));
  body_->setAutoFillBackground(false);
  bodyCol_ = new QVBoxLayout(body_);
  bodyCol_->setSpacing(22);
  topSpace_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
  bottomSpace_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
  bodyCol_->addSpacerItem(topSpace_);

  radarBlock_ = new QWidget(body_);
  radarBlock_->setObjectName(QStringLiteral("radar-block"));
  auto* rb = new QVBoxLayout(radarBlock_);
  rb->setContentsMargins(0, 0, 0, 0);
  rb->setSpacing(10);
  radar_ = new RadarStage(radarBlock_);
  radar_->setObjectName(QStringLiteral("radar"));
  connect(radar_, &RadarStage::peerClicked, this, [this](const QString& id) { RadarPeerClicked(app_, id); });
  deviceName_ = new TextLabel(TextStyle::DisplayTitle, 24, radarBlock_);
  deviceName_->setObjectName(QStringLiteral("device-name"));
  deviceName_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  deviceName_->setElide(true);
  deviceName_->setMaximumTextWidth(520);
  status_ = new StatusPill(QString(), kToneSuccess, radarBlock_);
  status_->setObjectName(QStringLiteral("status-pill"));
  rb->addWidget(radar_, 0, Qt::AlignHCenter);
  rb->addWidget(deviceName_, 0, Qt::AlignHCenter);
  auto* pillRow = new QHBoxLayout();
  pillRow->setSpacing(8);
  pillRow->addStretch(1);
  pillRow->addWidget(status_);
  pillRow->addStretch(1);
  rb->addLayout(pillRow);
  bodyCol_->addWidget(radarBlock_, 0, Qt::AlignHCenter);
  order_.push_back(radarBlock_);
  bodyCol_->addSpacerItem(bottomSpace_);
  bodyScroll_->setWidget(body_);
  homeCol->addWidget(bodyScroll_, 1);
  stack_->addWidget(home_);

  // The inbound stage: a scrolling column with one stage per running receive.
  stageScroll_ = makeScroll(QStringLiteral("scroll-receive-stage"), this);
  stageColumn_ = new QWidget(stageScroll_);
  stageColumn_->setObjectName(QStringLiteral("receive-stage-column"));
  stageColumn_->setAutoFillBackground(false);
  stageCol_ = new QVBoxLayout(stageColumn_);
  stageCol_->setContentsMargins(32, 28, 32, 28);
  stageCol_->setSpacing(18);
  stageCol_->addStretch(1);
  stageScroll_->setWidget(stageColumn_);
  stack_->addWidget(stageScroll_);

  setBodyScrolls(false);
}

bool ReceiveView::showingStage() const {
  return stack_->currentWidget() == stageScroll_;
}

void ReceiveView::setBodyScrolls(bool on) {
  bodyScrolls_ = on;
  // A scrolling body starts at the top; otherwise its content sits in the middle of the space.
  const auto policy = on ? QSizePolicy::Fixed : QSizePolicy::Expanding;
  topSpace_->changeSize(0, 0, QSizePolicy::Minimum, policy);
  bottomSpace_->changeSize(0, 0, QSizePolicy::Minimum, on ? QSizePolicy::Expanding : policy);
  if (on)
    bodyCol_->setContentsMargins(28, 16, 28, 16);
  else
    bodyCol_->setContentsMargins(28, 0, 28, 24);
  bodyCol_->invalidate();
  bodyScroll_->setProperty("scrolls", on);
}

void ReceiveView::sync(const Frame& f) {
  const auto active = app_.engine().ActiveReceiveSessions();
  const auto summary = active.empty() ? app_.engine().CompletedReceiveSummary() : std::nullopt;
  const bool stage =
      ChooseReceiveLayout(f.offers.size(), active.size(), summary.has_value()) == ReceiveLayout::Stage;
  if (stage) {
    // An accepted offer's sheet had the keyboard focus: it goes to the stage that follows (Cancel),
    // not wherever Qt would pass it on when the sheet is deleted.
    const QWidget* focus = window()->focusWidget();
    std::optional<std::string> focusedOffer;
    for (const auto& [id, sheet] : sheets_)
      if (focus && sheet->parentWidget()->isAncestorOf(focus)) focusedOffer = id;
    // No offer is pending while the stage shows: the sheets of the home layout have gone.
    for (auto& [id, sheet] : sheets_) {
      QWidget* holder = sheet->parentWidget();
      std::erase(order_, holder);
      delete holder;
    }
    sheets_.clear();
    syncStage(f, active, summary);
    if (stack_->currentWidget() != stageScroll_) {
      // A stage starts at its top (its progress), not where the last one was left scrolled.
      stageScroll_->verticalScrollBar()->setValue(0);
      stack_->setCurrentWidget(stageScroll_);
    }
    if (focusedOffer && !stageOrder_.empty()) {
      const auto st = stages_.find(*focusedOffer);
      QWidget* target = (st != stages_.end() ? st->second : stageOrder_.front())->focusTarget();
      if (target) target->setFocus(Qt::OtherFocusReason);
    }
    return;
  }
  syncHome(f, app_.engine().ReceivedTexts());
  if (stack_->currentWidget() != home_) stack_->setCurrentWidget(home_);
  if (!stages_.empty()) {
    // Off screen a stage is not kept up to date: its ids must not linger, and a large batch's
    // rows need not stay in memory.
    for (auto& [id, st] : stages_) delete st;
    stages_.clear();
    stageOrder_.clear();
  }
}

void ReceiveView::syncHome(const Frame& f, const std::vector<engine::ReceivedText>& texts) {
  codeButton_->setLabel(f.T("btnCode"));
  SyncAccessibleName(codeButton_, f.T("labelConnectionCode"));
  SyncAccessibleName(infoButton_, f.T("labelNetworkInfo"));

  const bool scrolls = HomeBodyScrolls(texts.size(), f.offers.size());
  if (scrolls != bodyScrolls_) setBodyScrolls(scrolls);

  const bool online = app_.lan.connected;
  const bool radarShown = f.offers.empty();
  SyncVisible(radarBlock_, radarShown);
  if (radarShown) {
    radar_->sync(Icon::Network, online, RadarPeersOf(app_.engine().NearbyPeers()));
    deviceName_->setText(QString::fromStdString(app_.engine().Settings().DeviceName));
    status_->sync(online ? f.T("statusReady") : f.T("statusOffline"), online ? kToneSuccess : kToneWarning);
  }

  keepById(
      sheets_, f.offers, [](const engine::PendingOffer& o) { return o.SessionID; },
      [this](const engine::PendingOffer& o) {
        return placed(new OfferSheet(app_, o.SessionID, centeredHolder(body_)));
      });
  keepById(
      cards_, texts, [](const engine::ReceivedText& t) { return t.ID; },
      [this](const engine::ReceivedText& t) {
        return placed(new ReceivedTextCard(app_, t, centeredHolder(body_)));
      });
  for (const auto& o : f.offers)
    sheets_[o.SessionID]->sync(f, o, app_.engine().IsPeerTrusted(o.SenderCertSHA256));
  for (auto& [id, card] : cards_) card->sync(f);

  std::vector<QWidget*> order{radarBlock_};
  for (const auto& o : f.offers) order.push_back(sheets_[o.SessionID]->parentWidget());
  for (const auto& t : texts) order.push_back(cards_[t.ID]->parentWidget());
  if (order != order_) {
    // Take out what is there (deleted widgets have left on their own), then lay out in order
    // between the two spacers.
    for (int i = bodyCol_->count() - 1; i >= 0; --i) {
      QLayoutItem* item = bodyCol_->itemAt(i);
      if (item->widget()) delete bodyCol_->takeAt(i);
    }
    int at = 1;
    for (QWidget* w : order) {
      bodyCol_->insertWidget(at++, w, 0, w == radarBlock_ ? Qt::AlignHCenter : Qt::Alignment());
      if (w != radarBlock_ && w->isHidden()) w->show();
    }
    order_ = std::move(order);
  }
}

void ReceiveView::syncStage(const Frame& f, const std::vector<engine::ReceiveSessionView>& active,
                            const std::optional<engine::ReceiveSessionView>& summary) {
  // Every running receive in the receiver's order; with none running, the last finished one.
  std::vector<const engine::ReceiveSessionView*> shown;
  for (const auto& v : active) shown.push_back(&v);
  if (shown.empty() && summary) shown.push_back(&*summary);

  // One stage per session id, kept while the session is shown: a receive that finishes becomes
  // the summary under the same id and keeps its widgets.
  std::map<std::string, TransferStage*> next;
  for (const auto* v : shown) {
    auto found = stages_.find(v->SessionID);
    if (found != stages_.end()) {
      next[v->SessionID] = found->second;
      stages_.erase(found);
      continue;
    }
    auto* st = new TransferStage(app_, stageColumn_);
    const std::string sid = v->SessionID;
    connect(st, &TransferStage::cancelRequested, this, [this, sid] { CancelReceive(app_, sid); });
    connect(st, &TransferStage::doneRequested, this, [this] { DismissReceiveSummary(app_); });
    next[sid] = st;
  }
  for (auto& [id, st] : stages_) delete st;
  stages_ = std::move(next);
  for (const auto* v : shown) stages_[v->SessionID]->sync(f, InboundStageModel(*v, f));

  std::vector<TransferStage*> order;
  for (const auto* v : shown) order.push_back(stages_[v->SessionID]);
  if (order != stageOrder_) {
    // Deleted stages have left the layout on their own; the rest are laid out again in order,
    // before the closing stretch.
    for (int i = stageCol_->count() - 1; i >= 0; --i)
      if (stageCol_->itemAt(i)->widget()) delete stageCol_->takeAt(i);
    int at = 0;
    for (TransferStage* st : order) {
      stageCol_->insertWidget(at++, st);
      if (st->isHidden()) st->show();
    }
    stageOrder_ = std::move(order);
  }
}

}  // namespace quornale::desktop
