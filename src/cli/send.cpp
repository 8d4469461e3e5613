// `send`: a thin client of the engine's send job: build the queue, start the job, show its
// progress and exit 0 only after the receiver's confirmation. When another program owns the
// configuration folder the job runs there, and its progress comes back over the owner's socket;
// otherwise this command starts an engine of its own for the send.
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "common/encoding.hpp"
#include "engine/engine.hpp"

namespace quornale::cli {

namespace {

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using SubscribeFn = std::function<engine::Subscription(engine::EventHandler)>;
using StartFn = std::function<Result<std::shared_ptr<engine::SendJob>>(const engine::SendTarget&,
                                                                       std::vector<engine::DraftItem>)>;

int runJob(Output& out, const std::vector<engine::DraftItem>& items, const engine::SendTarget& target,
           const SubscribeFn& subscribe, const StartFn& start);

}  // namespace

int RunSend(const GlobalOptions& g, const SendOptions& s) {
  Output out(g.json, ::isatty(STDOUT_FILENO) == 1);
  const int targets =
      (!s.to.empty()) + (!s.code.empty()) + (!s.host.empty() || s.port != 0 || !s.fingerprint.empty());
  if (targets != 1) {
    out.Error(
        "choose exactly one target: --to NAME-OR-ID, --code CODE-OR-INVITATION, or "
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
  std::vector<engine::DraftItem> items;
  for (const auto& p : s.paths) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    auto d = engine::PrepareDraftItem(ec ? p : abs.lexically_normal().string());
    if (!d) {
      out.Error(fmt::format("cannot send {}: {}", p, d.error().Text()));
      return kExitFailure;
    }
    items.push_back(std::move(*d));
  }
  for (const auto& t : s.texts) {
    auto d = engine::PrepareTextDraftItem(t);
    if (!d) {
      out.Error("cannot send the text: " + d.error().Text());
      return kExitFailure;
    }
    items.push_back(std::move(*d));
  }

  if (!s.fingerprint.empty() && !engine::normalizeFingerprint(s.fingerprint)) {
    out.Error("--fingerprint must be 64 hexadecimal digits");
    return kExitUsage;
  }

  // The owner of the configuration folder runs the send when there is one; otherwise this command
  // owns the folder for the send's duration. Either way the engine gives this device its identity
  // (for the sender proof), its name and its history. Discovery runs only when a nearby device is
  // to be found; no code responder is needed.
  FolderAccess folder = OpenFolder(g, out, "send");
  if (folder.failure != kExitOK) return folder.failure;

  engine::SendTarget target;
  if (!s.to.empty()) {
    target = engine::SendTarget::Nearby(s.to, std::chrono::seconds(s.waitSeconds));
  } else if (!s.code.empty()) {
    target = engine::SendTarget::Code(s.code);
  } else {
    target = engine::SendTarget::Endpoint(s.host, s.port, s.fingerprint);
  }
  auto announceLookup = [&] {
    if (!s.to.empty()) {
      out.Note(fmt::format("Looking for \"{}\" nearby…", s.to));
    } else if (!s.code.empty() && !out.json()) {
      out.Note("Resolving the connection code…");
    }
  };
  const char* noDiscovery =
      "discovery is unavailable on this machine; use --code or --host/--port/--fingerprint";

  if (folder.client) {
    auto& client = *folder.client;
    if (!s.to.empty() && !client.StartDiscovery()) {
      out.Error(noDiscovery);
      client.Close();
      return kExitNotFound;
    }
    announceLookup();
    const int rc = runJob(
        out, items, target, [&](engine::EventHandler h) { return client.Subscribe(std::move(h)); },
        [&](const engine::SendTarget& t, std::vector<engine::DraftItem> its) {
          return client.StartSend(t, std::move(its));
        });
    client.Close();
    return rc;
  }

  auto e = StartEngineFor(g, out, s.to.empty() ? EngineUse::SendDirect : EngineUse::SendNearby,
                          std::move(folder.lock), "send");
  if (!e) return kExitFailure;
  auto finish = [&](int rc) {
    // Sends that other programs started through this one run to their end first.
    if (!Interrupted()) FinishServing(*e, out);
    e->Close();
    return rc;
  };
  if (!s.to.empty() && !e->DiscoveryRunning()) {
    out.Error(noDiscovery);
    return finish(kExitNotFound);
  }
  announceLookup();
  return finish(runJob(
      out, items, target, [&](engine::EventHandler h) { return e->Subscribe(std::move(h)); },
      [&](const engine::SendTarget& t, std::vector<engine::DraftItem> its) {
        return e->StartSend(t, std::move(its));
      }));
}

namespace {

int runJob(Output& out, const std::vector<engine::DraftItem>& items, const engine::SendTarget& target,
           const SubscribeFn& subscribe, const StartFn& start) {
  // Events are handed to the main thread, which prints them.
  std::optional<engine::SendJobSnapshot> final;
  std::vector<engine::SendJobSnapshot> updates;
  // Subscribed before the job starts, so no event of it can be missed; the main thread keeps
  // only this job's (it knows the id by the time it runs what was posted).
  uint64_t jobID = 0;
  auto subscription = subscribe([&updates, &final, &jobID](const engine::Event& ev) {
    const engine::SendJobSnapshot* snap = nullptr;
    bool done = false;
    if (const auto* p = std::get_if<engine::SendProgress>(&ev)) snap = &p->send;
    if (const auto* f = std::get_if<engine::SendFinished>(&ev)) {
      snap = &f->send;
      done = true;
    }
    if (!snap) return;
    MainLoop().Post([&updates, &final, &jobID, copy = *snap, done] {
      if (copy.id != jobID) return;
      if (done)
        final = copy;
      else
        updates.push_back(copy);
    });
  });
  auto job = start(target, items);
  if (!job) {
    out.Error(job.error().Text());
    return kExitFailure;
  }
  jobID = (*job)->ID();
  SetInterruptAction([j = *job] { j->Cancel(); });

  int64_t total = 0;
  for (const auto& it : items) total += it.SizeBytes;
  SpeedMeter meter;
  std::string lastPhase;
  int64_t lastEventAt = 0;
  bool announced = false;
  auto announce = [&](const engine::SendJobSnapshot& snap) {
    if (announced || snap.phase == engine::SendJobPhase::Resolving || snap.host.empty()) return;
    announced = true;
    OrderedJson ev = OrderedJson::object();
    ev["event"] = "sending";
    ev["to"] = snap.peerName;
    ev["host"] = snap.host;
    ev["port"] = snap.port;
    ev["fingerprint"] = snap.fingerprint;
    ev["items"] = items.size();
    out.Event(ev);
    const std::string endpoint = fmt::format("{}:{}", snap.host, snap.port);
    out.Line(fmt::format("Sending {} item{} to {}{}…", items.size(), items.size() == 1 ? "" : "s",
                         snap.peerName, snap.peerName == endpoint ? std::string() : " (" + endpoint + ")"));
  };
  auto show = [&](const engine::SendJobSnapshot& snap) {
    announce(snap);
    if (engine::IsFinal(snap.phase) || snap.phase == engine::SendJobPhase::Resolving) return;
    const std::string phase(engine::SendJobPhaseName(snap.phase));
    const int64_t now = steadyMillis();
    const double speed = meter.Update(snap.confirmedBytes, now);
    const bool phaseChanged = phase != lastPhase;
    if (phaseChanged) {
      lastPhase = phase;
      if (snap.phase == engine::SendJobPhase::Waiting) out.Line("Waiting for the receiver to accept…");
    }
    if (out.json() && (phaseChanged || now - lastEventAt >= 500)) {
      lastEventAt = now;
      OrderedJson ev = OrderedJson::object();
      ev["event"] = "progress";
      ev["direction"] = "send";
      ev["phase"] = phase;
      ev["confirmedBytes"] = snap.confirmedBytes;
      ev["totalBytes"] = snap.totalBytes;
      ev["speedBps"] = static_cast<int64_t>(speed);
      out.Event(ev);
    }
    if (snap.phase == engine::SendJobPhase::Sending) {
      out.SetProgress("send", progressLine("⇡ " + phase, snap.confirmedBytes, snap.totalBytes, speed));
      out.Redraw();
    } else {
      out.ClearProgress("send");
    }
  };
  while (!final) {
    MainLoop().RunOnce(std::chrono::milliseconds(-1));
    for (const auto& u : updates) show(u);
    updates.clear();
  }
  subscription.Detach();
  SetInterruptAction({});
  announce(*final);
  out.ClearProgress("send");

  const engine::SendJobSnapshot& r = *final;
  const std::string text = r.error ? r.error->Text() : std::string();
  switch (r.phase) {
    case engine::SendJobPhase::Completed: {
      OrderedJson ev = OrderedJson::object();
      ev["event"] = "completed";
      ev["direction"] = "send";
      ev["to"] = r.peerName;
      ev["sizeBytes"] = total;
      std::vector<std::string> paths, texts;
      for (const auto& it : items) {
        if (it.Kind == "text")
          texts.push_back(it.TextBody);
        else
          paths.push_back(it.LocalPath);
      }
      ev["paths"] = paths;
      ev["texts"] = texts;
      out.Event(ev);
      out.Line(fmt::format("Sent {} to {}: the receiver verified and saved everything.", humanBytes(total),
                           r.peerName));
      return kExitOK;
    }
    case engine::SendJobPhase::Declined: {
      OrderedJson ev = OrderedJson::object();
      ev["event"] = "declined";
      ev["direction"] = "send";
      ev["to"] = r.peerName;
      ev["message"] = text;
      out.Event(ev);
      if (!out.json()) out.Error(text);
      return kExitDeclined;
    }
    case engine::SendJobPhase::NotFound:
      out.Error(text);
      return kExitNotFound;
    default:
      break;
  }
  // Interrupted while the device was still being looked for: nothing to explain.
  if (!(r.phase == engine::SendJobPhase::Cancelled && r.host.empty())) out.Error(text);
  if (r.phase == engine::SendJobPhase::Cancelled || Interrupted()) return kExitInterrupted;
  return kExitFailure;
}

}  // namespace
}  // namespace quornale::cli
