/*
 * Keeps the card of one waiting offer in step with the app's state. The constructor lays out the
 * widgets, mostly without text, and sync fills them in from the frame's language and the offer it
 * is given. The user's choices are held in the app's maps under the session id rather than in the
 * card: the conflict control and the trust box write there and ask for a redraw, and the next sync
 * reads them back. Accepting uses offer_, the copy kept by the last sync, so a click acts on what
 * was drawn.
 */
#include "desktop/receive/offer_sheet.hpp"

#include <QHBoxLayout>

#include "desktop/app/desktop_app.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/format_bytes.hpp"
#include "desktop/kit/pills.hpp"
#include "desktop/kit/segmented.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/receive/receive_actions.hpp"
#include "desktop/receive/receive_logic.hpp"
#include "desktop/receive/receive_widgets.hpp"

namespace quornale::desktop {

OfferSheet::OfferSheet(DesktopApp& app, const std::string& sessionId, QWidget* parent)
    : FloatingCard(kOfferSheetWidth, parent), app_(app), sid_(sessionId) {
  const QString id = QString::fromStdString(sessionId);
  setObjectName(QStringLiteral("offer-") + id);
  auto* col = column();

  auto* pills = new QHBoxLayout();
  pills->setSpacing(8);
  // The pill's text is set here and sync leaves it alone. The fixed layout direction keeps it from
  // being mirrored under a right-to-left language.
  tls_ = new StatusPill(QStringLiteral("TLS 1.3"), kToneAccent, this);
  tls_->setObjectName(QStringLiteral("offer-%1-tls").arg(id));
  tls_->setLayoutDirection(Qt::LeftToRight);
  keepBoth_ = new StatusPill(QString(), kToneMint, this);
  keepBoth_->setObjectName(QStringLiteral("offer-%1-keep-both").arg(id));
  pills->addWidget(tls_);
  pills->addStretch(1);
  pills->addWidget(keepBoth_);
  col->addLayout(pills);

  auto* head = new QVBoxLayout();
  head->setSpacing(4);
  title_ = new TextLabel(TextStyle::ModalTitle, 16.5, this);
  title_->setObjectName(QStringLiteral("offer-%1-title").arg(id));
  title_->setWrap(true);
  summary_ = new TextLabel(TextStyle::BodyCopy, 12.5, this);
  summary_->setObjectName(QStringLiteral("offer-%1-summary").arg(id));
  summary_->setInk(Ink::TextMuted);
  head->addWidget(title_);
  head->addWidget(summary_);
  col->addLayout(head);

  items_ = new TintBox(11, 13, 7, this);
  items_->setObjectName(QStringLiteral("offer-%1-items").arg(id));
  col->addWidget(items_);

  // One container holds the count, the choice and the note, so sync can hide the whole conflict
  // part with a single call when nothing clashes.
  conflicts_ = new QWidget(this);
  auto* cc = new QVBoxLayout(conflicts_);
  cc->setContentsMargins(0, 0, 0, 0);
  cc->setSpacing(6);
  conflictCount_ = new TextLabel(TextStyle::Plain, 12, conflicts_);
  conflictCount_->setObjectName(QStringLiteral("offer-%1-conflicts").arg(id));
  conflictCount_->setInk(Ink::Warning);
  conflictCount_->setWrap(true);
  seg_ = new Segmented(conflicts_);
  seg_->setObjectName(QStringLiteral("conflict-seg-") + id);
  foldersNote_ = new TextLabel(TextStyle::BodyCopy, 11.5, conflicts_);
  foldersNote_->setObjectName(QStringLiteral("offer-%1-folders-note").arg(id));
  foldersNote_->setInk(Ink::TextMuted);
  foldersNote_->setWrap(true);
  cc->addWidget(conflictCount_);
  cc->addWidget(seg_);
  cc->addWidget(foldersNote_);
  col->addWidget(conflicts_);
  // Index 0 keeps both and index 1 replaces. The redraw is needed because the keep-both pill and
  // the accept button's label also depend on this choice.
  connect(seg_, &Segmented::indexChanged, this, [this](int i) {
    app_.conflictChoice[sid_] = i;
    app_.requestRedraw();
  });

  trust_ = new WrappingCheck(this);
  trust_->box()->setObjectName(QStringLiteral("trust-sender-") + id);
  col->addWidget(trust_);
  // Ticking the box only records the wish. Nothing is sent to the engine until AcceptOffer reads
  // the entry, and declining drops it.
  connect(trust_->box(), &QCheckBox::toggled, this, [this](bool on) {
    app_.trustSenderChoice[sid_] = on;
    app_.requestRedraw();
  });

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(0, 2, 0, 0);
  buttons->setSpacing(8);
  buttons->addStretch(1);
  decline_ = new KitButton(KitButton::Kind::Secondary, QString(), this);
  decline_->setObjectName(QStringLiteral("decline-") + id);
  accept_ = new KitButton(KitButton::Kind::Primary, QString(), this);
  accept_->setObjectName(QStringLiteral("accept-") + id);
  buttons->addWidget(decline_);
  buttons->addWidget(accept_);
  col->addLayout(buttons);
  connect(decline_, &QAbstractButton::clicked, this, [this] { DeclineOffer(app_, sid_); });
  // offer_ is read through `this` at the moment of the click. Copying it into the lambda here
  // would capture the empty offer that exists before the first sync.
  connect(accept_, &QAbstractButton::clicked, this, [this] { AcceptOffer(app_, offer_); });
}

void OfferSheet::buildItems(const Frame& f, const engine::PendingOffer& offer) {
  // An offer's manifest never changes while it waits: its rows are made once.
  itemsBuilt_ = true;
  const auto items = OfferItems(offer.Manifest);
  const QString id = QString::fromStdString(sid_);
  // Long manifests get a limited number of rows and one closing line for the rest. If
  // kSheetListedItems were 3, five items would give three rows and a line that counts 2.
  const size_t listed = std::min(items.size(), kSheetListedItems);
  for (size_t i = 0; i < listed; ++i) {
    const auto& it = items[i];
    auto* row = new QWidget(items_);
    row->setObjectName(QStringLiteral("offer-%1-item-%2").arg(id).arg(i));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(9);
    auto* badge = new KindIconBadge(QString::fromStdString(it.kind), KindIcon(it.kind), 26, 13.5, row);
    auto* name = new TextLabel(TextStyle::Plain, 13, row);
    name->setElide(true);
    // An ignored width hint together with the stretch of 1 gives the name whatever space the badge
    // and the size leave, so a long name is elided instead of widening the card.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* size = new TextLabel(TextStyle::Plain, 11.5, row);
    size->setInk(Ink::TextMuted);
    size->setLayoutDirection(Qt::LeftToRight);
    size->setText(QString::fromStdString(FormatBytes(it.sizeBytes)));
    h->addWidget(badge);
    h->addWidget(name, 1);
    h->addWidget(size);
    items_->column()->addWidget(row);
    rows_.push_back({row, badge, name, size});
  }
  // more_ stays null when every item has a row, which is why sync tests it before setting its
  // text.
  if (items.size() > listed) {
    more_ = new TextLabel(TextStyle::Plain, 12, items_);
    more_->setObjectName(QStringLiteral("offer-%1-more").arg(id));
    more_->setInk(Ink::TextMuted);
    items_->column()->addWidget(more_);
  }
  (void)f;
}

// Safe to repeat with the same offer: apart from the item rows, which are made on the first call,
// it only updates existing widgets. The rows have to exist before the loop below fills in their
// names.
void OfferSheet::sync(const Frame& f, const engine::PendingOffer& offer, bool senderTrusted) {
  if (!itemsBuilt_) buildItems(f, offer);
  offer_ = offer;
  const auto items = OfferItems(offer.Manifest);
  const auto c = app_.conflictChoice.find(sid_);
  // No entry means the user has not touched the control, which counts as 0, keep both.
  const int choice = c == app_.conflictChoice.end() ? 0 : c->second;
  const AcceptChoice accept = AcceptChoiceFor(offer, choice);

  keepBoth_->sync(f.T("conflictKeepBoth"), kToneMint);
  SyncVisible(keepBoth_, ShowKeepBothPill(offer, choice));
  title_->setText(f.T("incomingWantsToSend", {{"sender", OutsideName(offer.SenderName, 60).toStdString()}}));
  // The summary counts all items of the manifest, including those without a row of their own.
  summary_->setText(f.T("incomingSummary", {{"count", static_cast<int64_t>(items.size())},
                                            {"size", FormatBytes(offer.Manifest.sizeBytes)}}));
  // Names are set on each sync, unlike badges and sizes, because a text item shows a translated
  // label that has to follow the interface's language.
  for (size_t i = 0; i < rows_.size() && i < items.size(); ++i) {
    const auto& it = items[i];
    rows_[i].name->setText(it.kind == engine::kKindText ? f.T("btnEnterText")
                                                        : QString::fromStdString(it.name));
  }
  if (more_)
    more_->setText(f.T("incomingMoreItems", {{"count", static_cast<int64_t>(items.size() - rows_.size())}}));

  const bool hasConflicts = !offer.Conflicts.empty();
  SyncVisible(conflicts_, hasConflicts);
  if (hasConflicts) {
    conflictCount_->setText(
        f.T("incomingConflictsCount", {{"count", static_cast<int64_t>(offer.Conflicts.size())}}));
    // Either the choice or the note is visible, not both: when the engine cannot replace
    // everything there is nothing to choose, and the note explains that instead.
    SyncVisible(seg_, offer.CanReplaceAll);
    SyncVisible(foldersNote_, !offer.CanReplaceAll);
    if (offer.CanReplaceAll)
      seg_->sync({f.T("conflictKeepBoth"), f.T("conflictReplace")}, choice == 1 ? 1 : 0);
    else
      foldersNote_->setText(f.T("conflictFoldersPreserved"));
  }

  // Trust is tied to the certificate's fingerprint, so the box appears only when the offer carries
  // one and the engine does not trust it yet.
  const bool askTrust = !offer.SenderCertSHA256.empty() && !senderTrusted;
  SyncVisible(trust_, askTrust);
  if (askTrust) {
    const auto t = app_.trustSenderChoice.find(sid_);
    trust_->sync(f.T("offerTrustDeviceCheckbox"), t != app_.trustSenderChoice.end() && t->second);
  }

  decline_->setLabel(f.T("btnDecline"));
  accept_->setLabel(accept.replaceLabel ? f.T("conflictReplace") : f.T("btnAccept"));
  const bool busy = Approving(app_, sid_);
  // A disabled button hands the keyboard focus on along the tab chain (out of the tab, to the
  // sidebar); the sheet keeps it, so that the stage that follows an acceptance can take it over.
  const QWidget* focus = window()->focusWidget();
  // This has to run before the buttons are disabled below, since by then Qt would already have
  // moved the focus away.
  if (busy && (focus == accept_ || focus == decline_)) setFocus(Qt::OtherFocusReason);
  // Both buttons come back if the approval fails, because approve removes the session from
  // approvingOffers and asks for a redraw.
  SyncEnabled(accept_, !busy);
  SyncEnabled(decline_, !busy);
}

}  // namespace quornale::desktop
