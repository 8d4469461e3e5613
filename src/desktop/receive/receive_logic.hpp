#pragma once
// The rules of the Receive tab that need no widgets: which layout the tab takes, the items an
// offer lists, how a conflict choice becomes the approval's decision, the radar's icon for a
// platform, and the texts of an offer's desktop notification. Pure functions, so tests drive them
// with chosen values.
#include <QString>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "desktop/app/frame.hpp"
#include "desktop/icons/icons.hpp"
#include "desktop/kit/radar.hpp"
#include "desktop/stage/transfer_stage.hpp"
#include "engine/types.hpp"

namespace quornale::desktop {

// Pending offers take the tab; else running receives (or the last finished one) show the stage;
// else the radar.
enum class ReceiveLayout { Home, Stage };
ReceiveLayout ChooseReceiveLayout(size_t pendingOffers, size_t activeSessions, bool hasSummary);
// The home body scrolls when it holds received texts or more than one offer.
bool HomeBodyScrolls(size_t texts, size_t pendingOffers);

// The items of a manifest as lists show them: a batch's items, else the manifest itself.
std::vector<engine::Manifest> OfferItems(const engine::Manifest& m);
// The icon of an item kind: text, folder, else file.
Icon KindIcon(std::string_view kind);

// At most this many items are listed on an offer sheet; the rest are counted.
inline constexpr size_t kSheetListedItems = 5;

// What the accept button does for a conflict choice (0 keep both, 1 replace): replacing only when
// the offer has conflicts and all of them may be replaced.
struct AcceptChoice {
  engine::ConflictDecision decision = engine::ConflictDecision::KeepBoth;
  bool replaceLabel = false;  // the button reads "conflictReplace"
};
AcceptChoice AcceptChoiceFor(const engine::PendingOffer& offer, int conflictChoice);
// The "keep both" pill: shown without conflicts or while keep both is chosen.
bool ShowKeepBothPill(const engine::PendingOffer& offer, int conflictChoice);

// What the inbound stage draws of one receive (prefix "inbound-<session id>"): the offer's items
// as rows with their saved paths, the flags of its state, the status line (the state's word, or
// the receiver's error for a failure) and the title naming the sender, or "Device".
StageModel InboundStageModel(const engine::ReceiveSessionView& v, const Frame& f);

// A phone for "Android", "iOS" and "iPadOS" in any letter case, else a laptop.
Icon RadarIconForPlatform(std::string_view platform);
std::vector<RadarPeer> RadarPeersOf(const std::vector<engine::NearbyPeer>& peers);

// The first piece of `text` (split at white space) that parses as an http or https URL with a
// host, in the parser's normalised form; empty when there is none.
std::string FirstWebLink(std::string_view text);

// "HH:mm" of the instant in local time.
QString LocalClockTime(TimePoint t);

// Text from outside (a sender's or a file's name) inside a sentence: cut to at most `maxChars`
// characters (never inside a surrogate pair) with "…", and isolated, so that direction marks in it
// cannot reorder the words around it.
QString OutsideName(const std::string& name, int maxChars = 80);

// The texts of an offer's desktop notification in the language `tag`: the title
// "notifyIncomingTitle" and the body "<name> (<size>)". With `markup` (the server reads
// markup in bodies) the body is escaped.
struct OfferNotificationText {
  QString summary;
  QString body;
};
OfferNotificationText OfferNotificationFor(std::string_view tag, const engine::PendingOffer& offer,
                                           bool markup);
// Escapes the characters the notification markup reads: &, < and >, and the quotes.
QString EscapeNotificationMarkup(const QString& text);

}  // namespace quornale::desktop
