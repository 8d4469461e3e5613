/*
 * Turns the state of a send into what the user reads and sees: error messages, status lines,
 * names, icons and the model of the outbound stage. FoldSendProgress writes each progress report
 * into SendState, and OutboundStageModel later derives the stage from those fields. Nothing here
 * takes a lock, so the caller must guard the state; SendView::sync holds the app's mutex while it
 * builds the model.
 */
#include "desktop/send/send_logic.hpp"

#include <algorithm>
#include <cctype>

#include "common/rate.hpp"
#include "desktop/kit/sync.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: passing a negative char to std::tolower is undefined, and
  // bytes of UTF-8 text beyond ASCII can be negative.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool has(const std::string& s, std::string_view word) {
  return s.find(word) != std::string::npos;
}

// The order decides when several tests match. "dial tcp: i/o timeout" contains both "timeout" and
// "dial" and gives errSendExpired, because the timeout test comes before the connection test.
std::string_view errorKey(const Error& err) {
  if (err.IsCancelled()) return "sendStatusCancelled";
  if (err.HasRpcCode("RATE_LIMITED")) return "errSendRateLimited";
  if (err.HasRpcCode("PERMISSION_DENIED")) return "errSendDeclined";
  const std::string t = lower(err.Text());
  if (has(t, "declin") || has(t, "reject")) return "errSendDeclined";
  if (has(t, "cancel")) return "sendStatusCancelled";
  // A deadline anywhere in the chain counts, also when a wrapper's text does not repeat it.
  if (has(t, "expired") || has(t, "timeout") || has(t, "deadline") || err.IsDeadlineExceeded())
    return "errSendExpired";
  if (has(t, "rate")) return "errSendRateLimited";
  if ((has(t, "folder") && has(t, "unsupported")) || (has(t, "batch") && has(t, "unsupported")))
    return "errSendUnsupported";
  if (has(t, "connect") || has(t, "dial") || has(t, "eof") || has(t, "reset")) return "errSendOffline";
  return "errSendGeneric";
}

// Blank in the Unicode sense: a name of no-break or ideographic spaces shows nothing either.
bool blank(const std::string& s) {
  return QString::fromStdString(s).trimmed().isEmpty();
}

}  // namespace

std::string FormatSendError(std::string_view tag, const Error& err) {
  return locales::Format(tag, errorKey(err));
}

std::string SendStatusFor(std::string_view tag, std::string_view phase, const std::string& peer) {
  std::string_view key;
  if (phase == "SENDING" || phase == "COMPLETED")
    key = "sendStatusSending";
  else if (phase == "WAITING")
    key = "sendStatusWaiting";
  else if (phase == "PREPARING")
    key = "sendStatusPreparing";
  else
    return {};
  const locales::Arg args[] = {{"peer", peer}};
  return locales::Format(tag, key, args);
}

void FoldSendProgress(SendState& s, std::string_view phase, int64_t accepted, int64_t sent, int64_t total,
                      TimePoint now, std::string_view tag) {
  // Read before the next line overwrites the phase; it tells the first SENDING report, which sets
  // the baseline, from later ones, which measure speed.
  const bool wasSending = s.sendPhase == "SENDING";
  s.sendPhase = std::string(phase);
  s.sendAccepted = accepted;
  s.sendSentBytes = std::max(s.sendSentBytes, sent);
  if (total > 0) s.sendTotal = total;
  if (phase == "SENDING") {
    if (!wasSending) {
      s.sendStartedAt = now;
      s.sendLastSampleAt = now;
      s.sendLastSampleOff = sent;
    } else {
      const double elapsed = std::chrono::duration<double>(now - s.sendLastSampleAt).count();
      // Reports that come too soon leave the baseline alone, so short intervals add up. From a
      // sample at offset 1,000,000, a report after 0.1 s is skipped, and one after 0.5 s at
      // 2,000,000 gives 1,000,000 / 0.5 = 2,000,000 bytes per second before smoothing.
      if (elapsed >= 0.2) {
        const int64_t off = std::max(sent, accepted);
        if (off >= s.sendLastSampleOff) {
          const double rate = static_cast<double>(off - s.sendLastSampleOff) / elapsed;
          s.sendSpeedBps = SmoothRate(s.sendSpeedBps, rate, 0.35);
        }
        // The baseline moves even when the offset fell below it; the speed then stays as it was
        // and the next sample measures from the lower offset.
        s.sendLastSampleAt = now;
        s.sendLastSampleOff = off;
      }
    }
  }
  std::string status = SendStatusFor(tag, phase, s.sendTargetPeer.name);
  // A phase without a status text keeps the line already shown.
  if (!status.empty()) s.sendStatus = std::move(status);
}

QString SendPeerTitleName(const SendState& s) {
  const std::string& n = s.sendTargetPeer.name;
  // A device names itself: isolated, so its direction does not reorder the sentence around it.
  return blank(n) ? QStringLiteral("Device") : FirstStrongIsolate(QString::fromStdString(n));
}

Icon SendDeviceIcon(std::string_view platform) {
  return platform == "Android" || platform == "iOS" || platform == "iPadOS" ? Icon::Phone : Icon::Laptop;
}

std::string DraftDisplayName(const engine::DraftItem& d) {
  if (d.Kind == "text") {
    std::string label = TextItemLabel(d.TextBody);
    if (!blank(label)) return label;
  }
  return d.Name;
}

StageModel OutboundStageModel(const SendState& s, const Frame& f) {
  StageModel m;
  m.idPrefix = QStringLiteral("outbound");
  m.outbound = true;
  for (const auto& d : s.sendItems) m.rows.push_back({d.ID, d.Kind, DraftDisplayName(d), d.SizeBytes, ""});
  m.completed = !s.sending && !s.sendFailed && s.sendPhase == "COMPLETED";
  m.dataPhase = s.sending && s.sendPhase == "SENDING";
  m.preparing = s.sending && (s.sendPhase == "PREPARING" || s.sendPhase == "WAITING");
  m.active = s.sending;
  m.failed = s.sendFailed;
  int64_t total = s.sendTotal;
  if (total <= 0) {
    total = 0;
    for (const auto& r : m.rows) total += r.SizeBytes;
  }
  m.total = total;
  // With a total of 1000: a completed send shows 1000; while streaming, 1000 written but 400
  // confirmed shows min(1000, 990) = 990; once the confirmed bytes reach the written ones, the
  // confirmed count is used as it is.
  if (m.completed)
    m.confirmed = total;
  else if (m.dataPhase && s.sendAccepted < s.sendSentBytes)
    // The bar follows the bytes written but stays below 100 % until the receiver confirms them.
    m.confirmed = total > 0 ? std::min(s.sendSentBytes, total * 99 / 100) : s.sendSentBytes;
  else
    m.confirmed = s.sendAccepted;
  m.startedAt = s.sendStartedAt;
  m.completedAt = s.sendCompletedAt;
  m.title = f.T("historySentTo", {{"peer", SendPeerTitleName(s).toStdString()}});
  m.status = QString::fromStdString(s.sendStatus);
  m.speedBps = s.sendSpeedBps;
  // While a code is being resolved there is nothing to cancel yet.
  m.cancellable = s.activeSend != nullptr && !s.sendResolving;
  return m;
}

}  // namespace quornale::desktop
