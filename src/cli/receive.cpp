// `receive` and `code`: run the engine, answer offers, show progress and results. Everything is
// driven by the engine's events, handed to the main thread; the main thread also reads answers
// from standard input while it asks about an offer.
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "common/encoding.hpp"
#include "engine/engine.hpp"

namespace quornale::cli {

namespace {

using Clock = std::chrono::steady_clock;

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Gives batches and single transfers the same shape: a manifest that is not a batch counts as its
// own only item. The pointers lead into `m`, so the result must not outlive it, and a temporary
// must not be passed.
std::vector<const engine::Manifest*> offerItems(const engine::Manifest& m) {
  std::vector<const engine::Manifest*> out;
  if (m.kind == engine::kKindBatch) {
    for (const auto& it : m.items) out.push_back(&it);
  } else {
    out.push_back(&m);
  }
  return out;
}

const char* modeName(AcceptMode m) {
  switch (m) {
    case AcceptMode::Ask:
      return "ask";
    case AcceptMode::Trusted:
      return "trusted";
    case AcceptMode::All:
      return "all";
    case AcceptMode::None:
      return "none";
  }
  return "ask";
}

// Renders a QR matrix with half blocks, light modules drawn, so it reads on dark and light
// terminals alike when the colours are forced (tty) and on a dark one otherwise.
std::string renderQR(const engine::QRMatrix& qr, bool ansi) {
  const int quiet = 2;
  // The border adds two light modules on each side, which scanners need to find the code. A matrix
  // of 21 modules gives n = 25 and so 13 lines of text, as each line carries two module rows.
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
      // With an odd `n` the last line has no lower row. It is left undrawn rather than light, so
      // the picture ends with an upper half block.
      bool bottom = r + 1 < n ? !dark(r + 1, c) : false;
      if (top && bottom)
        out += "\u2588";
      else if (top)
        out += "\u2580";
      else if (bottom)
        out += "\u2584";
      else
        out += " ";
    }
    if (ansi) out += "\033[0m";
    out += "\n";
  }
  return out;
}

// Runs a receiver on the main thread. The engine's events are posted to MainLoop and handled from
// there, as are timers and typed answers, so the members need no lock. An offer goes through
// onOffer, describeOffer and decide, and in ask mode on to askNext and answer. The order of calls
// is Attach, Run, closing the engine, then Finish; posted events hold `this`, so the object has to
// live until Finish has drained them.
class ReceiveLoop {
 public:
  ReceiveLoop(engine::Engine& e, Output& out, AcceptMode mode, bool issueCodes)
      : e_(e), out_(out), mode_(mode), issueCodes_(issueCodes) {}

  // Subscribes to the engine's events; call before anything can arrive that should be shown.
  void Attach();
  int Run();
  // After the engine closed: reports what the shutdown finished (unfinished receives are
  // recorded as interrupted by then) and detaches.
  void Finish();

 private:
  void onEvent(const engine::Event& ev);
  void onOffer(const engine::PendingOffer& offer);
  void printReady();
  void reportInstanceName(const std::string& name);
  bool issueBundle();
  void describeOffer(const engine::PendingOffer& offer);
  // Decides an offer at once, or queues it for a question when the mode is "ask".
  void decide(const engine::PendingOffer& offer);
  void approve(const engine::PendingOffer& offer, engine::ConflictDecision d);
  void askNext();
  void answer(const std::string& line);
  void readStdin();
  void showProgress(const engine::ReceiveSessionView& v);
  void reportFinished(const engine::ReceiveFinished& fin);
  bool trusted(const engine::PendingOffer& offer) const {
    // Asks the engine anew each time, so a device trusted while answering one offer counts as
    // trusted for those still in the queue. A sender without a certificate fingerprint never does.
    return !offer.SenderCertSHA256.empty() && e_.IsPeerTrusted(offer.SenderCertSHA256);
  }

  engine::Engine& e_;
  Output& out_;
  AcceptMode mode_;
  const bool issueCodes_;
  engine::Subscription sub_;
  // Never goes back to false: from then on decide treats ask mode as none, and Run no longer polls
  // standard input.
  bool stdinClosed_ = false;
  // Holds an unfinished line between reads, as one read may end in the middle of an answer.
  std::string stdinLine_;
  std::set<std::string> handledOffers_;  // "session/manifest digest"
  std::deque<engine::PendingOffer> toAsk_;
  // The offer whose prompt is on screen. It has already left `toAsk_`, so code that withdraws or
  // declines offers has to look in both places.
  std::optional<engine::PendingOffer> asking_;
  // When each session last got a progress event, in steady-clock milliseconds; used in JSON mode
  // only.
  std::map<std::string, int64_t> lastProgressEvent_;
  std::string instanceName_;  // the announced name the user was last told of
};

void ReceiveLoop::Attach() {
  // The engine's event thread only hands each event to the main thread.
  sub_ = e_.Subscribe([this](const engine::Event& ev) { MainLoop().Post([this, ev] { onEvent(ev); }); });
}

void ReceiveLoop::onEvent(const engine::Event& ev) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, engine::OfferArrived>) {
          onOffer(x.offer);
        } else if constexpr (std::is_same_v<T, engine::OfferGone>) {
          // A queued offer that has gone is dropped silently, since its question was never shown;
          // only an open question gets the note below.
          std::erase_if(toAsk_, [&](const auto& o) { return o.SessionID == x.sessionId; });
          if (asking_ && asking_->SessionID == x.sessionId) {
            asking_.reset();
            out_.Note("The offer is no longer waiting.");
          }
        } else if constexpr (std::is_same_v<T, engine::ReceiveProgress>) {
          showProgress(x.session);
        } else if constexpr (std::is_same_v<T, engine::ReceiveFinished>) {
          reportFinished(x);
        } else if constexpr (std::is_same_v<T, engine::DiscoveryNameChanged>) {
          reportInstanceName(x.instanceName);
        }
      },
      ev);
}

void ReceiveLoop::printReady() {
  auto lan = e_.LANStatus();
  auto s = e_.Settings();
  const std::string dir = e_.ReceiveDir();
  const std::string fp = e_.Fingerprint();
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
  // The name nearby devices see in their instance lists, when another device took this one's.
  const std::string announced = e_.AnnouncedInstanceName();
  // Sets the base that reportInstanceName compares with, so a later event carrying the same name
  // stays silent. An empty announced name means there is none yet, and the device name stands in
  // for it.
  instanceName_ = announced.empty() ? s.DeviceName : announced;
  if (instanceName_ != s.DeviceName) ev["instanceName"] = instanceName_;
  out_.Event(ev);
  out_.Line(fmt::format("Quornale receiver \"{}\" is ready.", s.DeviceName));
  if (instanceName_ != s.DeviceName) {
    out_.Line(fmt::format("  Announced:   as \"{}\" (another device nearby uses the name)", instanceName_));
  }
  if (lan.connected) {
    out_.Line(fmt::format("  Address:     {}:{}", lan.address, lan.port));
  } else {
    out_.Line(fmt::format("  Address:     no LAN address (listening on port {})", lan.port));
  }
  out_.Line("  Fingerprint: " + fp);
  out_.Line("  Saving to:   " + dir);
  const char* explain = "";
  switch (mode_) {
    case AcceptMode::Ask:
      explain = "ask for every offer";
      break;
    case AcceptMode::Trusted:
      explain = "accept trusted devices only, decline the rest";
      break;
    case AcceptMode::All:
      explain = "accept every offer";
      break;
    case AcceptMode::None:
      explain = "decline every offer";
      break;
  }
  out_.Line(fmt::format("  Offers:      {} ({})", modeName(mode_), explain));
  if (!e_.DiscoveryRunning()) out_.Line("  Discovery:   unavailable (nearby devices cannot see this one)");
  out_.Line("Waiting for offers. Press Ctrl-C to stop.");
}

void ReceiveLoop::reportInstanceName(const std::string& name) {
  if (name.empty() || name == instanceName_) return;
  instanceName_ = name;
  OrderedJson ev = OrderedJson::object();
  ev["event"] = "instance-name";
  ev["instanceName"] = name;
  out_.Event(ev);
  out_.Note(fmt::format("Nearby devices now see this device announced as \"{}\".", name));
}

// Shows a fresh code, as one event or as text depending on the mode. Returns false after reporting
// an error; Run gives up if that happens with the first code.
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
    if (auto qr = engine::BuildQRMatrix(b->invitation)) {
      std::string text = renderQR(*qr, out_.tty());
      // renderQR ends every row with a newline and Line adds one more, so the last is taken off to
      // avoid an empty line.
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out_.Line(text);
    }
    out_.Line("On the other device: quornale-cli send --code " + b->pin + " PATH...");
  }
  return true;
}

// Builds both the event and the text; Event and Line each drop what does not fit the output mode.
// The event carries the full fingerprint, the text its first 16 characters, and both use the same
// trust result.
void ReceiveLoop::describeOffer(const engine::PendingOffer& offer) {
  const auto items = offerItems(offer.Manifest);
  OrderedJson ev = OrderedJson::object();
  ev["event"] = "offer";
  ev["sessionId"] = offer.SessionID;
  ev["sender"] = offer.SenderName;
  ev["senderFingerprint"] = offer.SenderCertSHA256;
  ev["trusted"] = trusted(offer);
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
                        humanBytes(offer.Manifest.sizeBytes), items.size(), items.size() == 1 ? "" : "s"));
  for (const auto* it : items) {
    out_.Line(fmt::format("  {:<6} {}  ({})", it->kind, it->name, humanBytes(it->sizeBytes)));
  }
  for (const auto& c : offer.Conflicts) {
    out_.Line(fmt::format("  conflict: \"{}\" already exists{}", c.Name,
                          c.CanSafelyReplace ? " (can be replaced)" : ""));
  }
}

void ReceiveLoop::onOffer(const engine::PendingOffer& offer) {
  // The same offer can come twice, once from PendingOffers in Run and once as an event posted
  // after Attach. The second insert fails and the offer is ignored. The manifest digest is part of
  // the key, so a session that comes with a different manifest is shown and decided again.
  if (!handledOffers_.insert(offer.SessionID + "/" + offer.ManifestSHA256).second) return;
  describeOffer(offer);
  decide(offer);
}

void ReceiveLoop::approve(const engine::PendingOffer& offer, engine::ConflictDecision d) {
  if (auto st = e_.Approve(offer.SessionID, offer.ManifestSHA256, d); !st) {
    out_.Error("could not accept the offer: " + st.error().Text());
  } else {
    out_.Line(d == engine::ConflictDecision::Replace ? "Accepted (replacing existing files)." : "Accepted.");
  }
}

void ReceiveLoop::decide(const engine::PendingOffer& offer) {
  AcceptMode mode = mode_;
  // With nobody left to answer, a question would wait forever, so the offer is declined at once.
  if (mode == AcceptMode::Ask && stdinClosed_) mode = AcceptMode::None;
  switch (mode) {
    case AcceptMode::All:
      // The automatic modes keep existing files beside the new ones. Replace is chosen only by a
      // typed answer.
      approve(offer, engine::ConflictDecision::KeepBoth);
      return;
    case AcceptMode::None:
      e_.Reject(offer.SessionID);
      return;
    case AcceptMode::Trusted:
      if (trusted(offer))
        approve(offer, engine::ConflictDecision::KeepBoth);
      else
        e_.Reject(offer.SessionID);
      return;
    case AcceptMode::Ask:
      break;
  }
  toAsk_.push_back(offer);
  askNext();
}

// One question at a time; the others wait in order.
void ReceiveLoop::askNext() {
  if (asking_ || toAsk_.empty()) return;
  // Copied into `asking_` before the pop, because the reference from front() ends with it. The
  // prompt below offers only the letters that answer would take for this offer.
  asking_ = toAsk_.front();
  toAsk_.pop_front();
  const auto& offer = *asking_;
  const bool canReplace = !offer.Conflicts.empty() && offer.CanReplaceAll;
  std::string prompt = "Accept? [y]es, [n]o";
  if (canReplace) prompt += ", [r]eplace existing";
  if (!offer.SenderCertSHA256.empty() && !trusted(offer)) prompt += ", [t]rust this device and accept";
  prompt += ": ";
  out_.Note(prompt);
}

void ReceiveLoop::answer(const std::string& line) {
  if (!asking_) return;  // typed ahead of any question
  // A copy, because `asking_` is reset further down while the offer may still have to go back into
  // the queue.
  const engine::PendingOffer offer = *asking_;
  const bool canReplace = !offer.Conflicts.empty() && offer.CanReplaceAll;
  // The same conditions as in askNext, so a letter that was not offered, such as "t" for a trusted
  // sender, counts as unknown input.
  const bool canTrust = !offer.SenderCertSHA256.empty() && !trusted(offer);
  const std::string a = AsciiLower(TrimSpace(line));
  bool done = true;
  if (a == "y" || a == "yes") {
    approve(offer, engine::ConflictDecision::KeepBoth);
  } else if (a == "n" || a == "no") {
    e_.Reject(offer.SessionID);
  } else if (canReplace && (a == "r" || a == "replace")) {
    approve(offer, engine::ConflictDecision::Replace);
  } else if (canTrust && (a == "t" || a == "trust")) {
    // A failure to store the trust is reported, but the offer is still accepted, as the user asked
    // for both.
    if (auto st = e_.TrustPeer(offer.SenderCertSHA256, offer.SenderName, ""); !st) {
      out_.Error("could not trust the device: " + st.error().Text());
    }
    approve(offer, engine::ConflictDecision::KeepBoth);
  } else {
    done = false;
  }
  asking_.reset();
  // Put at the front, so the same question comes again before the others: with A open and B
  // waiting, "maybe" leads back to A. askNext below then shows the prompt.
  if (!done) toAsk_.push_front(offer);  // asked again
  askNext();
}

void ReceiveLoop::readStdin() {
  char buf[4096];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
  // End of input and a read error are handled alike. Leaving the descriptor in the poll would make
  // RunOnce return at once again and again.
  if (n <= 0) {
    stdinClosed_ = true;
    // Nobody can answer any more: decline what waits, and every later offer.
    std::vector<engine::PendingOffer> waiting(toAsk_.begin(), toAsk_.end());
    // The open question is the oldest offer, so it goes first and the offers are declined in the
    // order they came.
    if (asking_) waiting.insert(waiting.begin(), *asking_);
    asking_.reset();
    toAsk_.clear();
    if (!waiting.empty()) out_.Note("Standard input closed: declining offers from now on.");
    for (const auto& o : waiting) e_.Reject(o.SessionID);
    return;
  }
  // One read can bring several lines. "y\nn\n" accepts the open offer and declines the next one,
  // because answer puts the next question before the loop goes on; lines left over when no
  // question is open are dropped.
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == '\n') {
      answer(stdinLine_);
      stdinLine_.clear();
    } else {
      stdinLine_.push_back(buf[i]);
    }
  }
}

void ReceiveLoop::showProgress(const engine::ReceiveSessionView& v) {
  if (v.State != "RUNNING") return;
  std::string label = "⇣ " + (v.SenderName.empty() ? std::string("receiving") : v.SenderName);
  out_.SetProgress(v.SessionID, progressLine(label, v.ConfirmedBytes, v.TotalBytes, v.SpeedBps));
  if (out_.json()) {
    const int64_t t = steadyMillis();
    auto [it, fresh] = lastProgressEvent_.try_emplace(v.SessionID, 0);
    // The first report of a session always goes out, later ones at least 500 ms apart. Of reports
    // at 0, 200, 450 and 520 ms, those at 0 and 520 are written.
    if (fresh || t - it->second >= 500) {
      it->second = t;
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
  out_.Redraw();
}

// Removes the session's progress line first, so the result is not printed above a stale bar. It
// then reports one of three outcomes: completed, declined, or for every other state an error event
// that carries the state. Each of them adds the history ID, which leads from the output to the
// stored record.
void ReceiveLoop::reportFinished(const engine::ReceiveFinished& fin) {
  const auto& rec = fin.record;
  out_.ClearProgress(rec.SessionID);
  lastProgressEvent_.erase(rec.SessionID);
  out_.Redraw();
  const std::string sender = rec.PeerName.empty() ? "an unnamed device" : rec.PeerName;
  const std::string state = rec.State.str();
  if (state == "COMPLETED") {
    std::vector<std::string> paths;
    for (const auto& item : rec.Items) {
      // Items without a saved path are left out of the list, so `paths` may be shorter than the
      // item count printed below.
      if (!item.SavedPath.empty()) paths.push_back(item.SavedPath);
    }
    const auto& texts = fin.texts;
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
      // Prints the text line by line with an indent. For "a\nb\n" it prints "a" and "b" and stops
      // once `rest` is empty, so a final newline adds no blank line. Without a newline, substr up
      // to npos takes the whole remainder.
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
  // Note writes to stderr in JSON mode too, so the check keeps the failure from being told twice.
  if (!out_.json()) {
    out_.Note(fmt::format("Receive from {} ended: {}{}", sender, state,
                          rec.ErrorMessage.empty() ? "" : " (" + rec.ErrorMessage + ")"));
  }
}

int ReceiveLoop::Run() {
  printReady();
  // Offers that arrived before the subscription count as arriving now.
  for (const auto& offer : e_.PendingOffers()) onOffer(offer);
  auto nextBundle = Clock::now();
  if (issueCodes_) {
    // Only the first code is required to succeed; without it the command would have nothing to
    // show.
    if (!issueBundle()) return kExitFailure;
    nextBundle = Clock::now() + std::chrono::seconds(120);
  }
  while (!Interrupted()) {
    auto timeout = std::chrono::milliseconds(-1);
    if (issueCodes_) {
      // Clamped to zero because RunOnce takes a negative timeout as "wait without limit", which
      // would put off an overdue code until some event came. Without codes exactly that endless
      // wait is wanted, as events and signals wake the loop.
      timeout = std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(nextBundle - Clock::now()));
    }
    // Standard input is read only while a question is open, so typed-ahead text waits for it.
    const int fd = asking_ && !stdinClosed_ ? STDIN_FILENO : -1;
    // RunOnce runs posted events before it returns, so the question may be gone by the time the
    // input is read; answer then ignores the line.
    if (MainLoop().RunOnce(timeout, fd)) readStdin();
    // Tested before the timer, so that Ctrl-C is not followed by one more code.
    if (Interrupted()) break;
    if (issueCodes_ && Clock::now() >= nextBundle) {
      issueBundle();
      nextBundle = Clock::now() + std::chrono::seconds(120);
    }
  }
  out_.Note("Stopping…");
  return kExitOK;
}

void ReceiveLoop::Finish() {
  // Closing the engine delivered its last events to the main thread's queue.
  MainLoop().RunPending();
  sub_.Detach();
  out_.Redraw();
}

// Takes the folder for a receiver. Another receiver, or the desktop app, owning it is refused with
// what to do about it; a short-lived owner (a send, a listing, a history command) is waited for.
std::shared_ptr<engine::FolderLock> ownFolder(const GlobalOptions& g, Output& out, int& rc) {
  auto dir = ResolveConfigDir(g, out);
  if (!dir) {
    rc = kExitFailure;
    return nullptr;
  }
  bool noted = false;
  const auto describedBy = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto attempt = engine::TryLockFolder(*dir);
    if (!attempt) {
      out.Error("cannot lock the configuration folder: " + attempt.error().Text());
      rc = kExitFailure;
      return nullptr;
    }
    if (attempt->lock) return std::move(attempt->lock);
    const engine::OwnerInfo& holder = *attempt->holder;
    // An owner that has not described itself yet is starting; that takes a moment, never long.
    const bool starting = holder.pid <= 0 && Clock::now() < describedBy;
    if (!holder.transient && !starting) {
      out.Error(fmt::format(
          "the configuration folder {} is already in use by {}. Stop that program first (Ctrl-C in "
          "its terminal, quit the app, or kill {}), or give this one another folder with --config DIR.",
          *dir, engine::DescribeOwner(holder), holder.pid));
      rc = kExitFolderInUse;
      return nullptr;
    }
    if (!noted && holder.pid > 0) {
      noted = true;
      out.Note("Waiting for " + engine::DescribeOwner(holder) +
               " to finish with the configuration folder (Ctrl-C stops waiting)…");
    }
    // Tries the lock again about every 50 ms. Waiting in the loop rather than sleeping lets Ctrl-C
    // end the wait early.
    MainLoop().RunOnce(std::chrono::milliseconds(50));
    if (Interrupted()) {
      // Stopping the wait counts as a normal end, as it does for a receiver stopped in Run. The
      // caller sees the null lock and returns `rc`.
      rc = kExitOK;
      return nullptr;
    }
  }
}

}  // namespace

// Takes the folder, starts the engine, sets the receive folder, waits for the announced name and
// only then runs the loop. The receive folder has to be set before Run, because the ready message
// reports it.
int RunReceive(const GlobalOptions& g, const ReceiveOptions& r, bool issueCodes) {
  Output out(g.json, ::isatty(STDOUT_FILENO) == 1);
  AcceptMode mode;
  // With no --accept given, a terminal on standard input means someone can answer, so offers are
  // asked about. Otherwise, as in a script or a service, only trusted devices get through.
  std::string accept = r.accept.empty() ? (::isatty(STDIN_FILENO) ? "ask" : "trusted") : r.accept;
  if (accept == "ask")
    mode = AcceptMode::Ask;
  else if (accept == "trusted")
    mode = AcceptMode::Trusted;
  else if (accept == "all")
    mode = AcceptMode::All;
  else if (accept == "none")
    mode = AcceptMode::None;
  else {
    out.Error("--accept must be ask, trusted, all or none");
    return kExitUsage;
  }

  int rc = kExitOK;
  auto lock = ownFolder(g, out, rc);
  if (!lock) return rc;
  auto e = StartEngineFor(g, out, EngineUse::Receive, std::move(lock), issueCodes ? "code" : "receive");
  if (!e) return kExitFailure;
  if (!r.dir.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(r.dir, ec);
    // For this run only: the stored setting stays as it is ("settings dir" changes it).
    if (auto st = e->UseReceiveDirForThisRun(ec ? r.dir : abs.lexically_normal().string()); !st) {
      out.Error("cannot use receive folder " + r.dir + ": " + st.error().Text());
      e->Close();
      return kExitFailure;
    }
  }
  // Nearby devices see this device once discovery has probed and announced its name (within a
  // second, or a few when another device uses the name); "ready" tells that name, so it waits
  // for it a little. The receiver itself is listening already.
  if (e->DiscoveryRunning()) {
    auto sub = e->Subscribe([](const engine::Event& ev) {
      if (std::holds_alternative<engine::DiscoveryNameChanged>(ev)) MainLoop().Wake();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // An empty name after five seconds does not stop the receiver: it goes on with the device
    // name, and reportInstanceName tells of a different one when it arrives.
    while (e->AnnouncedInstanceName().empty() && !Interrupted() &&
           std::chrono::steady_clock::now() < deadline) {
      MainLoop().RunOnce(std::chrono::milliseconds(100));
    }
  }
  ReceiveLoop loop(*e, out, mode, issueCodes);
  // Subscribing before Run reads the pending offers leaves no gap between the two; an offer seen
  // both ways is sorted out in onOffer.
  loop.Attach();
  rc = loop.Run();
  e->Close();
  loop.Finish();
  return rc;
}

}  // namespace quornale::cli
