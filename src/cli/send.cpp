// `send`: resolve the target, send with progress, exit 0 only after the receiver's confirmation.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "common/encoding.hpp"
#include "engine/engine.hpp"
#include "identity/tls.hpp"
#include "sender/sender.hpp"

namespace quornale::cli {

namespace {

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Finds the nearby device the user named: by identifier, fingerprint (or a prefix of at least 8
// digits) or display name (case-insensitive). Waits up to `wait` for discovery to find it.
Result<engine::NearbyPeer> findNearby(engine::Engine& e, const std::string& want,
                                      std::chrono::seconds wait) {
  const std::string lw = AsciiLower(TrimSpace(want));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto peers = e.NearbyPeers();
    std::vector<engine::NearbyPeer> exact, byName;
    for (const auto& p : peers) {
      if (p.ID == want || p.CertSHA256 == lw || (lw.size() >= 8 && p.CertSHA256.starts_with(lw))) {
        exact.push_back(p);
      } else if (AsciiLower(p.Name) == lw) {
        byName.push_back(p);
      }
    }
    if (exact.size() == 1) return exact.front();
    if (exact.empty() && byName.size() == 1) return byName.front();
    if (exact.size() > 1 || byName.size() > 1) {
      return Fail(fmt::format("several nearby devices match \"{}\"; use its id or fingerprint "
                              "(see quornale-cli peers)",
                              want));
    }
    if (Interrupted()) return Fail(Error::Cancelled());
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(fmt::format("no nearby device matches \"{}\"", want));
    }
    // Ask again now and then: a fresh browse query brings answers at once.
    e.RefreshDiscovery();
    MainWaker().WaitFor(std::chrono::milliseconds(500));
  }
}

}  // namespace

int RunSend(const GlobalOptions& g, const SendOptions& s) {
  Output out(g.json, ::isatty(STDOUT_FILENO) == 1);
  const int targets = (!s.to.empty()) + (!s.code.empty()) + (!s.host.empty() || s.port != 0 ||
                                                            !s.fingerprint.empty());
  if (targets != 1) {
    out.Error("choose exactly one target: --to NAME-OR-ID, --code CODE-OR-INVITATION, or "
              "--host H --port P --fingerprint FP");
    return kExitUsage;
  }
  if (!s.host.empty() || s.port != 0 || !s.fingerprint.empty()) {
    if (s.host.empty() || s.port <= 0 || s.port > 65535 || s.fingerprint.empty()) {
      out.Error("--host, --port and --fingerprint go together");
      return kExitUsage;
    }
  }
  if (s.paths.empty() && s.texts.empty()) {
    out.Error("nothing to send: give one or more PATHs or --text");
    return kExitUsage;
  }

  // The queue: files and folders first in the order given, then the texts.
  std::vector<sender::DraftItem> items;
  for (const auto& p : s.paths) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    auto d = sender::PrepareDraftItem(ec ? p : abs.lexically_normal().string());
    if (!d) {
      out.Error(fmt::format("cannot send {}: {}", p, d.error().Text()));
      return kExitFailure;
    }
    items.push_back(std::move(*d));
  }
  for (const auto& t : s.texts) {
    auto d = sender::PrepareTextDraftItem(t);
    if (!d) {
      out.Error("cannot send the text: " + d.error().Text());
      return kExitFailure;
    }
    items.push_back(std::move(*d));
  }

  // The engine gives this device its identity (for the sender proof), its name and its history.
  // Discovery runs only when a nearby device is to be found; no code responder is needed.
  auto e = StartEngineFor(g, out, /*discovery=*/!s.to.empty(), /*codeResponder=*/false);
  if (!e) return kExitFailure;
  auto finish = [&](int rc) {
    e->Close();
    return rc;
  };

  sender::TargetEndpoint target;
  target.SenderIdentity = e->IdentityPtr();
  if (!s.to.empty()) {
    if (!e->DiscoveryRunning()) {
      out.Error("discovery is unavailable on this machine; use --code or --host/--port/--fingerprint");
      return finish(kExitNotFound);
    }
    out.Note(fmt::format("Looking for \"{}\" nearby…", s.to));
    auto peer = findNearby(*e, s.to, std::chrono::seconds(s.waitSeconds));
    if (!peer) {
      if (Interrupted()) return finish(kExitInterrupted);
      out.Error(peer.error().Text());
      return finish(kExitNotFound);
    }
    target.PeerName = peer->Name;
    target.Host = peer->Host;
    target.Port = peer->Port;
    target.CertSHA256 = peer->CertSHA256;
    target.SupportsBatch = peer->SupportsBatch;
  } else if (!s.code.empty()) {
    if (!out.json()) out.Note("Resolving the connection code…");
    auto inv = e->ResolveConnectionInput(s.code);
    if (!inv) {
      out.Error(inv.error().Text());
      return finish(kExitNotFound);
    }
    target.PeerName = fmt::format("{}:{}", inv->Host, inv->Port);
    target.Host = inv->Host;
    target.Port = inv->Port;
    target.CertSHA256 = inv->CertificateSHA256;
    target.Invitation = inv->Invitation;
    target.SupportsBatch = true;
  } else {
    auto fp = engine::normalizeFingerprint(s.fingerprint);
    if (!fp) {
      out.Error("--fingerprint must be 64 hexadecimal digits");
      return finish(kExitUsage);
    }
    target.PeerName = fmt::format("{}:{}", s.host, s.port);
    target.Host = s.host;
    target.Port = s.port;
    target.CertSHA256 = *fp;
    target.SupportsBatch = true;
  }

  int64_t total = 0;
  for (const auto& it : items) total += it.SizeBytes;
  {
    OrderedJson ev = OrderedJson::object();
    ev["event"] = "sending";
    ev["to"] = target.PeerName;
    ev["host"] = target.Host;
    ev["port"] = target.Port;
    ev["fingerprint"] = target.CertSHA256;
    ev["items"] = items.size();
    out.Event(ev);
    const std::string endpoint = fmt::format("{}:{}", target.Host, target.Port);
    out.Line(fmt::format("Sending {} item{} to {}{}…", items.size(), items.size() == 1 ? "" : "s",
                         target.PeerName,
                         target.PeerName == endpoint ? std::string() : " (" + endpoint + ")"));
  }

  sender::ActiveSend active;
  SetInterruptAction([&active] { active.Cancel(); });
  SpeedMeter meter;
  std::string lastPhase;
  int64_t lastEventAt = 0;
  auto progress = [&](sender::SendPhase phase, int64_t accepted, int64_t sent, int64_t total) {
    (void)sent;
    const int64_t now = steadyMillis();
    const double speed = meter.Update(accepted, now);
    const bool phaseChanged = phase != lastPhase;
    if (phaseChanged) {
      lastPhase = std::string(phase);
      if (phase == sender::kPhaseWaiting) out.Line("Waiting for the receiver to accept…");
    }
    if (out.json() && (phaseChanged || now - lastEventAt >= 500)) {
      lastEventAt = now;
      OrderedJson ev = OrderedJson::object();
      ev["event"] = "progress";
      ev["direction"] = "send";
      ev["phase"] = std::string(phase);
      ev["confirmedBytes"] = accepted;
      ev["totalBytes"] = total;
      ev["speedBps"] = static_cast<int64_t>(speed);
      out.Event(ev);
    }
    if (phase == sender::kPhaseSending) {
      out.SetProgress("send", progressLine("⇡ " + std::string(phase), accepted, total, speed));
      out.Redraw();
    } else {
      out.ClearProgress("send");
    }
  };

  Status result;
  {
    auto ctx = sender::Context::Background();
    const std::string deviceName = e->Settings().DeviceName;
    std::thread worker([&] {
      result = sender::SendItems(ctx, &active, deviceName, items, e->History(), target, progress);
      MainWaker().Wake();
    });
    worker.join();
  }
  SetInterruptAction({});
  out.ClearProgress("send");

  if (result) {
    OrderedJson ev = OrderedJson::object();
    ev["event"] = "completed";
    ev["direction"] = "send";
    ev["to"] = target.PeerName;
    ev["sizeBytes"] = total;
    std::vector<std::string> paths, texts;
    for (const auto& it : items) {
      if (it.Kind == "text") texts.push_back(it.TextBody);
      else paths.push_back(it.LocalPath);
    }
    ev["paths"] = paths;
    ev["texts"] = texts;
    out.Event(ev);
    out.Line(fmt::format("Sent {} to {}: the receiver verified and saved everything.",
                         humanBytes(total), target.PeerName));
    return finish(kExitOK);
  }
  const std::string text = result.error().Text();
  if (text == sender::kErrDeclined) {
    OrderedJson ev = OrderedJson::object();
    ev["event"] = "declined";
    ev["direction"] = "send";
    ev["to"] = target.PeerName;
    ev["message"] = text;
    out.Event(ev);
    if (!out.json()) out.Error(text);
    return finish(kExitDeclined);
  }
  out.Error(text);
  if (active.Cancelled() || Interrupted()) return finish(kExitInterrupted);
  return finish(kExitFailure);
}

}  // namespace quornale::cli
