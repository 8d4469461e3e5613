/*
 * Turns the engine's offers, receive sessions, nearby peers and outside text into the values the
 * Receive tab draws: a layout choice, stage rows and flags, icons and finished strings. Nothing is
 * stored between calls, so a result depends on the arguments and, for clock times, on the local
 * time zone. OfferItems gives both the rows of the inbound stage and the item count of a
 * notification. OutsideName prepares sender and file names before they enter a sentence, and
 * markup escaping comes after it.
 */
#include "desktop/receive/receive_logic.hpp"

#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>

#include "desktop/kit/format_bytes.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {

ReceiveLayout ChooseReceiveLayout(size_t pendingOffers, size_t activeSessions, bool hasSummary) {
  // Offers win over everything: 1 offer with 2 running receives gives Home, no offer with only a
  // summary gives Stage, and all three empty gives Home. ReceiveView::sync deletes its offer
  // sheets on Stage, so Stage must imply that no offer is pending.
  if (pendingOffers > 0 || (activeSessions == 0 && !hasSummary)) return ReceiveLayout::Home;
  return ReceiveLayout::Stage;
}

bool HomeBodyScrolls(size_t texts, size_t pendingOffers) {
  return texts > 0 || pendingOffers > 1;
}

std::vector<engine::Manifest> OfferItems(const engine::Manifest& m) {
  // A batch without items yields an empty list, not the batch itself, so callers must cope with
  // zero items.
  if (m.kind == engine::kKindBatch) return m.items;
  return {m};
}

Icon KindIcon(std::string_view kind) {
  if (kind == engine::kKindText) return Icon::Text;
  if (kind == engine::kKindFolder) return Icon::Folder;
  return Icon::File;
}

AcceptChoice AcceptChoiceFor(const engine::PendingOffer& offer, int conflictChoice) {
  AcceptChoice c;
  // Choice 1 alone is not enough: if CanReplaceAll is false, the defaults stay and the decision is
  // KeepBoth.
  if (!offer.Conflicts.empty() && offer.CanReplaceAll && conflictChoice == 1) {
    c.decision = engine::ConflictDecision::Replace;
    c.replaceLabel = true;
  }
  return c;
}

bool ShowKeepBothPill(const engine::PendingOffer& offer, int conflictChoice) {
  return offer.Conflicts.empty() || conflictChoice == 0;
}

StageModel InboundStageModel(const engine::ReceiveSessionView& v, const Frame& f) {
  StageModel m;
  m.idPrefix = QStringLiteral("inbound-") + QString::fromStdString(v.SessionID);
  m.outbound = false;
  const QString textName = f.T("btnEnterText");
  // A text item gets the translated label in place of its name, and an item with no entry in
  // SavedPaths gets an empty path.
  for (const auto& item : OfferItems(v.Manifest)) {
    auto saved = v.SavedPaths.find(item.transferId);
    m.rows.push_back({item.transferId, item.kind,
                      item.kind == engine::kKindText ? textName.toStdString() : item.name, item.sizeBytes,
                      saved == v.SavedPaths.end() ? std::string() : saved->second});
  }
  const bool running = v.State == engine::HistoryState::Running || v.State == engine::HistoryState::Waiting;
  m.completed = v.State == engine::HistoryState::Completed;
  m.active = m.dataPhase = running;
  // With 5000 bytes in total and 0 confirmed the stage is preparing; the first confirmed byte ends
  // that. A total of 0 never counts as preparing.
  m.preparing = running && v.ConfirmedBytes == 0 && v.TotalBytes > 0;
  // Interrupted counts as failed too, so exactly one of completed, active and failed is set.
  m.failed = !running && !m.completed;
  // Interrupted is tested before the error text, so such a session shows its state word even when
  // it carries an ErrorMessage.
  if (m.completed)
    m.status = f.T("historyStateCompleted");
  else if (v.State == engine::HistoryState::Interrupted)
    m.status = f.T("historyStateInterrupted");
  else if (running)
    m.status = f.T("historyStateRunning");
  else if (!v.ErrorMessage.empty())
    m.status = QString::fromStdString(v.ErrorMessage);
  else
    m.status = f.T("historyStateFailed");
  // The sender's name is outside text inside a sentence: isolated, so that direction marks in it
  // cannot reorder the words around it.
  const std::string peer =
      v.SenderName.empty() ? std::string("Device") : OutsideName(v.SenderName).toStdString();
  m.title = f.T("historyReceivedFrom", {{"peer", peer}});
  m.confirmed = v.ConfirmedBytes;
  m.total = v.TotalBytes;
  m.startedAt = v.StartedAt;
  m.completedAt = v.CompletedAt.value_or(TimePoint{});
  m.speedBps = v.SpeedBps;
  m.receiveDir = v.ReceiveDir;
  return m;
}

Icon RadarIconForPlatform(std::string_view platform) {
  // A string_view need not end in a null character, so the length is passed along.
  const QString p = QString::fromUtf8(platform.data(), static_cast<qsizetype>(platform.size()));
  // The whole string must match: "IOS" gives a phone, "ios 17" a laptop.
  for (const char* phone : {"android", "ios", "ipados"})
    if (p.compare(QLatin1String(phone), Qt::CaseInsensitive) == 0) return Icon::Phone;
  return Icon::Laptop;
}

std::vector<RadarPeer> RadarPeersOf(const std::vector<engine::NearbyPeer>& peers) {
  std::vector<RadarPeer> out;
  out.reserve(peers.size());
  for (const auto& p : peers)
    out.push_back({QString::fromStdString(p.ID), QString::fromStdString(p.Name),
                   QString::fromStdString(p.Platform), RadarIconForPlatform(p.Platform)});
  return out;
}

std::string FirstWebLink(std::string_view text) {
  const QString all = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  for (const QString& piece : all.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
    const QUrl u(piece, QUrl::TolerantMode);
    if (!u.isValid() || u.host().isEmpty()) continue;
    const QString scheme = u.scheme();  // QUrl lowers the scheme's case
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) continue;
    return u.toString(QUrl::FullyEncoded).toStdString();
  }
  return {};
}

QString LocalClockTime(TimePoint t) {
  return QDateTime::fromMSecsSinceEpoch(ToMillis(t)).toLocalTime().toString(QStringLiteral("HH:mm"));
}

QString OutsideName(const std::string& name, int maxChars) {
  QString s = QString::fromStdString(name);
  if (s.size() > maxChars) {
    int cut = maxChars;
    // Sizes count UTF-16 units. If unit 79 of a longer name is a high surrogate, the cut moves
    // from 80 to 79 and drops the whole pair. The test for cut > 0 keeps a maxChars of 0 from
    // reading index -1.
    if (cut > 0 && s.at(cut - 1).isHighSurrogate()) --cut;
    s = s.left(cut) + QChar(0x2026);
  }
  // First-strong isolate … pop directional isolate: closes any embedding the name opened.
  return QChar(0x2068) + s + QChar(0x2069);
}

QString EscapeNotificationMarkup(const QString& text) {
  QString out;
  out.reserve(text.size());
  // A single pass over the input never rereads its own output, so "<" becomes "&lt;" and its
  // ampersand is not escaped again.
  for (QChar c : text) {
    switch (c.unicode()) {
      case '&':
        out += QLatin1String("&amp;");
        break;
      case '<':
        out += QLatin1String("&lt;");
        break;
      case '>':
        out += QLatin1String("&gt;");
        break;
      case '"':
        out += QLatin1String("&quot;");
        break;
      case '\'':
        out += QLatin1String("&apos;");
        break;
      default:
        out += c;
    }
  }
  return out;
}

OfferNotificationText OfferNotificationFor(std::string_view tag, const engine::PendingOffer& offer,
                                           bool markup) {
  OfferNotificationText t;
  const int64_t count = static_cast<int64_t>(OfferItems(offer.Manifest).size());
  const std::string sender = OutsideName(offer.SenderName).toStdString();
  const locales::Arg args[] = {{"sender", sender}, {"count", count}};
  t.summary = QString::fromStdString(locales::Format(tag, "notifyIncomingTitle", args));
  // Both values go into one arg call, which fills the places in one pass. Chained calls would
  // treat a "%2" inside a file name as a place to fill.
  const QString body = QStringLiteral("%1 (%2)").arg(
      OutsideName(offer.Manifest.name), QString::fromStdString(FormatBytes(offer.Manifest.sizeBytes)));
  // Escaping comes last, after OutsideName has shortened the name, so the cut cannot split an
  // entity. The summary is left unescaped in both cases.
  t.body = markup ? EscapeNotificationMarkup(body) : body;
  return t;
}

}  // namespace quornale::desktop
