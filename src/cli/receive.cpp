// `receive` and `code`: run the engine, answer offers, show progress and results.
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "common/encoding.hpp"
#include "engine/engine.hpp"
#include "identity/pinpair.hpp"
#include "identity/tls.hpp"
#include "protocol/manifest.hpp"
#include "receiver/receiver.hpp"
#include "storage/history.hpp"

namespace quornale::cli {

namespace {

using Clock = std::chrono::steady_clock;

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

std::vector<const protocol::Manifest*> offerItems(const protocol::Manifest& m) {
  std::vector<const protocol::Manifest*> out;
  if (m.kind == protocol::kKindBatch) {
    for (const auto& it : m.items) out.push_back(&it);
  } else {
    out.push_back(&m);
  }
  return out;
}

const char* modeName(AcceptMode m) {
  switch (m) {
    case AcceptMode::Ask: return "ask";
    case AcceptMode::Trusted: return "trusted";
    case AcceptMode::All: return "all";
    case AcceptMode::None: return "none";
  }
  return "ask";
}

// Renders a QR matrix with half blocks, light modules drawn, so it reads on dark and light
// terminals alike when the colours are forced (tty) and on a dark one otherwise.
std::string renderQR(const identity::QRMatrix& qr, bool ansi) {
  const int quiet = 2;
  const int n = qr.size + 2 * quiet;
  auto dark = [&](int r, int c) {
    r -= quiet;
    c -= quiet;
    if (r < 0 || c < 0 || r >= qr.size || c >= qr.size) return false;
    return static_cast<bool>(qr.modules[static_cast<size_t>(r)][static_cast<size_t>(c)]);
  };
  std::string out;
  for (int r = 0; r < n; r += 2) {
    if (ansi) out += "\033[97;40m";
    for (int c = 0; c < n; ++c) {
      bool top = !dark(r, c);
      bool bottom = r + 1 < n ? !dark(r + 1, c) : false;
      if (top && bottom) out += "\u2588";
      else if (top) out += "\u2580";
      else if (bottom) out += "\u2584";
      else out += " ";
    }
    if (ansi) out += "\033[0m";
    out += "\n";
  }
  return out;
}

class ReceiveLoop {
 public:
  ReceiveLoop(engine::Engine& e, Output& out, AcceptMode mode, bool issueCodes)
      : e_(e), out_(out), mode_(mode), issueCodes_(issueCodes) {}

  int Run();
  // Reports what the shutdown finished (unfinished receives become interrupted).
  void Finish() {
    out_.Redraw();
    scanHistory(true);
  }

 private:
  void printReady();
  bool issueBundle();
  void handleOffers();
  void decide(const receiver::PendingOffer& offer);
  void describeOffer(const receiver::PendingOffer& offer);
  // Reads one answer line from stdin while the offer is still pending; nullopt when the offer went
  // away, stdin ended or the program is stopping.
  std::optional<std::string> askLine(const std::string& sessionId);
  bool stillPending(const std::string& sessionId);
  void updateProgress();
  void scanHistory(bool final);
  void reportFinished(const storage::HistoryRecord& rec);

  engine::Engine& e_;
  Output& out_;
  AcceptMode mode_;
  const bool issueCodes_;
  bool stdinClosed_ = false;
  std::set<std::string> handledOffers_;
  std::map<std::string, std::string> seenStates_;  // history id -> state
  std::set<std::string> reported_;
  std::map<std::string, int64_t> deferredSince_;
  std::map<std::string, int64_t> lastProgressEvent_;
  std::set<std::string> progressKeys_;
  Clock::time_point nextBundle_{};
  bool initialScanDone_ = false;
};

void ReceiveLoop::printReady() {
  auto lan = e_.LANStatus();
  auto s = e_.Settings();
  const std::string dir = e_.Receiver()->ReceiveDir();
  const std::string fp = e_.Identity().CertSHA256Hex;
  OrderedJson ev = OrderedJson::object();
  ev["event"] = "ready";
  ev["deviceName"] = s.DeviceName;
  ev["deviceId"] = s.DeviceID;
  ev["address"] = lan.address;
  ev["port"] = lan.port;
  ev["fingerprint"] = fp;
  ev["receiveDir"] = dir;
  ev["accept"] = modeName(mode_);
  ev["discovery"] = e_.DiscoveryRunning();
  out_.Event(ev);
  out_.Line(fmt::format("Quornale receiver \"{}\" is ready.", s.DeviceName));
  if (lan.connected) {
    out_.Line(fmt::format("  Address:     {}:{}", lan.address, lan.port));
  } else {
    out_.Line(fmt::format("  Address:     no LAN address (listening on port {})", lan.port));
  }
  out_.Line("  Fingerprint: " + fp);
  out_.Line("  Saving to:   " + dir);
  const char* explain = "";
  switch (mode_) {
    case AcceptMode::Ask: explain = "ask for every offer"; break;
    case AcceptMode::Trusted: explain = "accept trusted devices only, decline the rest"; break;
    case AcceptMode::All: explain = "accept every offer"; break;
    case AcceptMode::None: explain = "decline every offer"; break;
  }
  out_.Line(fmt::format("  Offers:      {} ({})", modeName(mode_), explain));
  if (!e_.DiscoveryRunning()) out_.Line("  Discovery:   unavailable (nearby devices cannot see this one)");
  out_.Line("Waiting for offers. Press Ctrl-C to stop.");
}

bool ReceiveLoop::issueBundle() {
  auto b = e_.IssueConnectionBundle();
  if (!b) {
    out_.Error(b.error().Text());
    return false;
  }
  OrderedJson ev = OrderedJson::object();
  ev["event"] = "code";
  ev["code"] = b->pin;
  ev["display"] = b->pinDisplay;
  ev["invitation"] = b->invitation;
  ev["expiresAtMillis"] = ToMillis(b->expiresAt);
  out_.Event(ev);
  if (!out_.json()) {
    out_.Line("");
    out_.Line("Connection code: " + b->pinDisplay + "   (valid for 2 minutes; a new one follows)");
    out_.Line("Invitation:      " + b->invitation);
    if (auto qr = identity::BuildQRMatrix(b->invitation)) {
      std::string text = renderQR(*qr, out_.tty());
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out_.Line(text);
    }
    out_.Line("On the other device: quornale-cli send --code " + b->pin + " PATH...");
  }
  return true;
}

bool ReceiveLoop::stillPending(const std::string& sessionId) {
  for (const auto& p : e_.Receiver()->PendingOffers()) {
    if (p.SessionID == sessionId) return true;
  }
  return false;
}

std::optional<std::string> ReceiveLoop::askLine(const std::string& sessionId) {
  std::string line;
  auto lastCheck = Clock::now();
  for (;;) {
    if (Interrupted()) return std::nullopt;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n > 0) {
      char c;
      ssize_t r = ::read(STDIN_FILENO, &c, 1);
      if (r <= 0) {
        stdinClosed_ = true;
        return std::nullopt;
      }
      if (c == '\n') return line;
      line.push_back(c);
      continue;
    }
    if (Clock::now() - lastCheck > std::chrono::seconds(1)) {
      lastCheck = Clock::now();
      if (!stillPending(sessionId)) return std::nullopt;
    }
  }
}

void ReceiveLoop::describeOffer(const receiver::PendingOffer& offer) {
  const auto items = offerItems(offer.Manifest);
  OrderedJson ev = OrderedJson::object();
  ev["event"] = "offer";
  ev["sessionId"] = offer.SessionID;
  ev["sender"] = offer.SenderName;
  ev["senderFingerprint"] = offer.SenderCertSHA256;
  ev["trusted"] = !offer.SenderCertSHA256.empty() && e_.IsPeerTrusted(offer.SenderCertSHA256);
  OrderedJson arr = OrderedJson::array();
  for (const auto* it : items) {
    OrderedJson j = OrderedJson::object();
    j["name"] = it->name;
    j["kind"] = it->kind;
    j["sizeBytes"] = it->sizeBytes;
    arr.push_back(std::move(j));
  }
  ev["items"] = std::move(arr);
  ev["sizeBytes"] = offer.Manifest.sizeBytes;
  OrderedJson conflicts = OrderedJson::array();
  for (const auto& c : offer.Conflicts) {
    OrderedJson j = OrderedJson::object();
    j["name"] = c.Name;
    j["canReplace"] = c.CanSafelyReplace;
    conflicts.push_back(std::move(j));
  }
  ev["conflicts"] = std::move(conflicts);
  ev["canReplaceAll"] = offer.CanReplaceAll;
  out_.Event(ev);

  std::string who = offer.SenderName.empty() ? "an unnamed device" : "\"" + offer.SenderName + "\"";
  std::string idText = offer.SenderCertSHA256.empty()
                           ? "unidentified sender"
                           : "fingerprint " + offer.SenderCertSHA256.substr(0, 16) + "…" +
                                 (ev["trusted"].get<bool>() ? ", trusted" : ", not trusted");
  out_.Line(fmt::format("Offer from {} ({}): {} in {} item{}", who, idText,
                        humanBytes(offer.Manifest.sizeBytes), items.size(),
                        items.size() == 1 ? "" : "s"));
  for (const auto* it : items) {
    out_.Line(fmt::format("  {:<6} {}  ({})", it->kind, it->name, humanBytes(it->sizeBytes)));
  }
  for (const auto& c : offer.Conflicts) {
    out_.Line(fmt::format("  conflict: \"{}\" already exists{}", c.Name,
                          c.CanSafelyReplace ? " (can be replaced)" : ""));
  }
}

void ReceiveLoop::decide(const receiver::PendingOffer& offer) {
  auto& rcv = *e_.Receiver();
  const bool trusted = !offer.SenderCertSHA256.empty() && e_.IsPeerTrusted(offer.SenderCertSHA256);
  AcceptMode mode = mode_;
  if (mode == AcceptMode::Ask && stdinClosed_) mode = AcceptMode::None;
  auto approve = [&](receiver::ConflictDecision d) {
    if (auto st = rcv.Approve(offer.SessionID, offer.ManifestSHA256, d); !st) {
      out_.Error("could not accept the offer: " + st.error().Text());
    } else {
      out_.Line(d == receiver::ConflictDecision::Replace ? "Accepted (replacing existing files)."
                                                         : "Accepted.");
    }
  };
  switch (mode) {
    case AcceptMode::All: approve(receiver::ConflictDecision::KeepBoth); return;
    case AcceptMode::None: rcv.Reject(offer.SessionID); return;
    case AcceptMode::Trusted:
      if (trusted) approve(receiver::ConflictDecision::KeepBoth);
      else rcv.Reject(offer.SessionID);
      return;
    case AcceptMode::Ask: break;
  }
  const bool canReplace = !offer.Conflicts.empty() && offer.CanReplaceAll;
  for (;;) {
    std::string prompt = "Accept? [y]es, [n]o";
    if (canReplace) prompt += ", [r]eplace existing";
    if (!offer.SenderCertSHA256.empty() && !trusted) prompt += ", [t]rust this device and accept";
    prompt += ": ";
    out_.Note(prompt);
    auto answer = askLine(offer.SessionID);
    if (!answer) {
      if (Interrupted()) return;
      if (stdinClosed_) {
        out_.Note("Standard input closed: declining offers from now on.");
        rcv.Reject(offer.SessionID);
      } else {
        out_.Note("The offer is no longer waiting.");
      }
      return;
    }
    std::string a = AsciiLower(TrimSpace(*answer));
    if (a == "y" || a == "yes") {
      approve(receiver::ConflictDecision::KeepBoth);
      return;
    }
    if (a == "n" || a == "no") {
      rcv.Reject(offer.SessionID);
      return;
    }
    if (canReplace && (a == "r" || a == "replace")) {
      approve(receiver::ConflictDecision::Replace);
      return;
    }
    if (!offer.SenderCertSHA256.empty() && !trusted && (a == "t" || a == "trust")) {
      if (auto st = e_.TrustPeer(offer.SenderCertSHA256, offer.SenderName, ""); !st) {
        out_.Error("could not trust the device: " + st.error().Text());
      }
      approve(receiver::ConflictDecision::KeepBoth);
      return;
    }
  }
}

void ReceiveLoop::handleOffers() {
  auto offers = e_.Receiver()->PendingOffers();
  for (const auto& offer : offers) {
    if (Interrupted()) return;
    if (!handledOffers_.insert(offer.SessionID + "/" + offer.ManifestSHA256).second) continue;
    describeOffer(offer);
    decide(offer);
  }
}

void ReceiveLoop::updateProgress() {
  auto views = e_.Receiver()->ActiveReceiveSessions();
  std::set<std::string> now;
  const int64_t t = steadyMillis();
  for (const auto& v : views) {
    now.insert(v.SessionID);
    std::string label = "⇣ " + (v.SenderName.empty() ? std::string("receiving") : v.SenderName);
    out_.SetProgress(v.SessionID, progressLine(label, v.ConfirmedBytes, v.TotalBytes, v.SpeedBps));
    if (out_.json()) {
      auto& last = lastProgressEvent_[v.SessionID];
      if (t - last >= 500) {
        last = t;
        OrderedJson ev = OrderedJson::object();
        ev["event"] = "progress";
        ev["direction"] = "receive";
        ev["sessionId"] = v.SessionID;
        ev["confirmedBytes"] = v.ConfirmedBytes;
        ev["totalBytes"] = v.TotalBytes;
        ev["speedBps"] = static_cast<int64_t>(v.SpeedBps);
        out_.Event(ev);
      }
    }
  }
  for (const auto& k : progressKeys_) {
    if (!now.contains(k)) {
      out_.ClearProgress(k);
      lastProgressEvent_.erase(k);
    }
  }
  progressKeys_ = std::move(now);
  out_.Redraw();
}

void ReceiveLoop::reportFinished(const storage::HistoryRecord& rec) {
  const std::string sender = rec.PeerName.empty() ? "an unnamed device" : rec.PeerName;
  const std::string state = rec.State.str();
  if (state == "COMPLETED") {
    std::vector<std::string> paths;
    std::vector<std::string> texts;
    auto received = e_.Receiver()->ReceivedTexts();
    for (const auto& item : rec.Items) {
      if (!item.SavedPath.empty()) paths.push_back(item.SavedPath);
      if (item.Kind == "text") {
        for (const auto& t : received) {
          if (t.ID == item.TransferID) texts.push_back(t.Text);
        }
      }
    }
    OrderedJson ev = OrderedJson::object();
    ev["event"] = "completed";
    ev["direction"] = "receive";
    ev["sessionId"] = rec.SessionID;
    ev["historyId"] = rec.ID;
    ev["sender"] = rec.PeerName;
    ev["sizeBytes"] = rec.TotalBytes;
    ev["paths"] = paths;
    ev["texts"] = texts;
    out_.Event(ev);
    out_.Line(fmt::format("Received from {}: {} item{}, {}, verified.", sender, rec.Items.size(),
                          rec.Items.size() == 1 ? "" : "s", humanBytes(rec.TotalBytes)));
    for (const auto& p : paths) out_.Line("  saved " + p);
    for (const auto& t : texts) {
      out_.Line("  text:");
      std::string_view rest = t;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        out_.Line("    " + std::string(rest.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
    return;
  }
  if (state == "REJECTED") {
    OrderedJson ev = OrderedJson::object();
    ev["event"] = "declined";
    ev["direction"] = "receive";
    ev["sessionId"] = rec.SessionID;
    ev["historyId"] = rec.ID;
    ev["sender"] = rec.PeerName;
    out_.Event(ev);
    out_.Line("Declined the offer from " + sender + ".");
    return;
  }
  OrderedJson ev = OrderedJson::object();
  ev["event"] = "error";
  ev["direction"] = "receive";
  ev["sessionId"] = rec.SessionID;
  ev["historyId"] = rec.ID;
  ev["sender"] = rec.PeerName;
  ev["state"] = state;
  ev["message"] = rec.ErrorMessage.empty() ? state : rec.ErrorMessage;
  out_.Event(ev);
  if (!out_.json()) {
    out_.Note(fmt::format("Receive from {} ended: {}{}", sender, state,
                          rec.ErrorMessage.empty() ? "" : " (" + rec.ErrorMessage + ")"));
  }
}

void ReceiveLoop::scanHistory(bool final) {
  auto* h = e_.History();
  if (!h) return;
  const int64_t t = steadyMillis();
  for (const auto& rec : h->List()) {
    if (rec.Outbound) continue;
    const std::string state = rec.State.str();
    auto [it, inserted] = seenStates_.try_emplace(rec.ID, state);
    if (!inserted) it->second = state;
    if (rec.State.Active() || reported_.contains(rec.ID)) continue;
    // Records already finished when we started belong to earlier runs.
    if (inserted && !initialScanDone_) {
      reported_.insert(rec.ID);
      continue;
    }
    if (state == "COMPLETED" && !final) {
      // Texts land in the receiver's list at the commit; give them a moment when missing.
      bool hasText = false, found = true;
      auto received = e_.Receiver()->ReceivedTexts();
      for (const auto& item : rec.Items) {
        if (item.Kind != "text") continue;
        hasText = true;
        bool f = false;
        for (const auto& x : received) f = f || x.ID == item.TransferID;
        found = found && f;
      }
      if (hasText && !found) {
        auto [d, fresh] = deferredSince_.try_emplace(rec.ID, t);
        if (t - d->second < 2000) continue;
      }
    }
    reported_.insert(rec.ID);
    reportFinished(rec);
  }
  initialScanDone_ = true;
}

int ReceiveLoop::Run() {
  scanHistory(false);
  printReady();
  if (issueCodes_) {
    if (!issueBundle()) return kExitFailure;
    nextBundle_ = Clock::now() + std::chrono::seconds(120);
  }
  while (!Interrupted()) {
    MainWaker().WaitFor(std::chrono::milliseconds(250));
    if (Interrupted()) break;
    handleOffers();
    updateProgress();
    scanHistory(false);
    if (issueCodes_ && Clock::now() >= nextBundle_) {
      issueBundle();
      nextBundle_ = Clock::now() + std::chrono::seconds(120);
    }
  }
  out_.Note("Stopping…");
  return kExitOK;
}

}  // namespace

int RunReceive(const GlobalOptions& g, const ReceiveOptions& r, bool issueCodes) {
  Output out(g.json, ::isatty(STDOUT_FILENO) == 1);
  AcceptMode mode;
  std::string accept = r.accept.empty() ? (::isatty(STDIN_FILENO) ? "ask" : "trusted") : r.accept;
  if (accept == "ask") mode = AcceptMode::Ask;
  else if (accept == "trusted") mode = AcceptMode::Trusted;
  else if (accept == "all") mode = AcceptMode::All;
  else if (accept == "none") mode = AcceptMode::None;
  else {
    out.Error("--accept must be ask, trusted, all or none");
    return kExitUsage;
  }

  auto e = StartEngineFor(g, out, /*discovery=*/true, /*codeResponder=*/true);
  if (!e) return kExitFailure;
  if (!r.dir.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(r.dir, ec);
    // For this run only: the stored setting stays as it is ("settings dir" changes it).
    if (auto st = e->Receiver()->SetReceiveDir(ec ? r.dir : abs.lexically_normal().string()); !st) {
      out.Error("cannot use receive folder " + r.dir + ": " + st.error().Text());
      e->Close();
      return kExitFailure;
    }
  }
  ReceiveLoop loop(*e, out, mode, issueCodes);
  int rc = loop.Run();
  e->Close();
  loop.Finish();
  return rc;
}

}  // namespace quornale::cli
