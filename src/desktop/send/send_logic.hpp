#pragma once
// The rules of the send workflow that need no engine and no widgets: the user's text for a
// failed send, folding a send's progress into the send fields, and what the outbound stage shows
// of them. Pure functions over the state, so tests drive them with chosen values and clocks.
#include <QString>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/icons/icons.hpp"
#include "desktop/stage/transfer_stage.hpp"

namespace quornale::desktop {

// The message for a failed send in the language `tag`, first matching rule: cancellation (or an
// error wrapping it); the protocol codes RATE_LIMITED and PERMISSION_DENIED; then words of the
// text: declined/rejected, cancelled, expired/timeout/deadline (or a deadline in the chain),
// rate, unsupported folder/batch, connection failures; else the generic message.
std::string FormatSendError(std::string_view tag, const Error& err);

// The status line of a phase ("PREPARING", "WAITING", "SENDING", "COMPLETED"); empty for others.
std::string SendStatusFor(std::string_view tag, std::string_view phase, const std::string& peer);

// Folds one progress report into the send fields: the phase and confirmed bytes as reported, the
// sent bytes never lower, the total when known, the speed sampled every 0.2 s or more and
// smoothed 0.35 new / 0.65 old (restarted when streaming begins), and the status line.
void FoldSendProgress(SendState& s, std::string_view phase, int64_t accepted, int64_t sent, int64_t total,
                      TimePoint now, std::string_view tag);

// The name the send shows for its target: the device's name, else the literal "Device".
QString SendPeerTitleName(const SendState& s);

// What the outbound stage draws of the send fields (prefix "outbound").
StageModel OutboundStageModel(const SendState& s, const Frame& f);

// A device card's icon: a phone only for "Android", "iOS" and "iPadOS" exactly as written (the
// radar compares without regard to case; the list keeps the announced spelling).
Icon SendDeviceIcon(std::string_view platform);

// The name a queued item is shown by: a text by its text on one line, cut at 48 bytes; else its
// own name. A blank text keeps the item's own name.
std::string DraftDisplayName(const engine::DraftItem& d);

}  // namespace quornale::desktop
