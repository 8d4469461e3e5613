// `peers`: list the devices that discovery finds nearby.
#include <unistd.h>

#include <map>
#include <variant>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "engine/engine.hpp"

namespace quornale::cli {

namespace {

OrderedJson peerEvent(const char* event, const engine::NearbyPeer& p, bool trusted,
                      const std::string& instanceName) {
  OrderedJson j = OrderedJson::object();
  j["event"] = event;
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["host"] = p.Host;
  j["port"] = p.Port;
  j["platform"] = p.Platform;
  j["fingerprint"] = p.CertSHA256;
  j["trusted"] = trusted;
  j["supportsBatch"] = p.SupportsBatch;
  j["supportsFolders"] = p.SupportsFolders;
  // Another device uses the same name: this one is announced as "Name (2)" or the like.
  if (!instanceName.empty() && instanceName != p.Name) j["instanceName"] = instanceName;
  return j;
}

std::string peerLine(const engine::NearbyPeer& p, bool trusted) {
  return fmt::format("{:<24} {:<8} {:>21}  {}  {}{}", p.Name, p.Platform,
                     fmt::format("{}:{}", p.Host, p.Port), p.ID, p.CertSHA256.substr(0, 16),
                     trusted ? "  trusted" : "");
}

}  // namespace

int RunPeers(const GlobalOptions& g, const PeersOptions& o) {
  Output out(g.json, ::isatty(STDOUT_FILENO) == 1);
  if (o.seconds < 0) {
    out.Error("--seconds must not be negative");
    return kExitUsage;
  }
  auto e = StartEngineFor(g, out, EngineUse::Peers);
  if (!e) return kExitFailure;
  if (!e->DiscoveryRunning()) {
    out.Error("discovery could not start on this machine (UDP port 5353 unavailable)");
    e->Close();
    return kExitFailure;
  }
  auto isTrusted = [&](const engine::NearbyPeer& p) { return e->IsPeerTrusted(p.CertSHA256); };
  // Each change of the nearby list wakes the main thread.
  auto sub = e->Subscribe([](const engine::Event& ev) {
    if (std::holds_alternative<engine::PeersChanged>(ev)) MainLoop().Wake();
  });

  if (!o.watch) {
    if (!out.json()) out.Note(fmt::format("Looking for nearby devices for {} s…", o.seconds));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    auto nextRefresh = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!Interrupted() && std::chrono::steady_clock::now() < deadline) {
      const auto now = std::chrono::steady_clock::now();
      MainLoop().RunOnce(std::max(std::chrono::milliseconds(0),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::min(deadline, nextRefresh) - now)));
      if (std::chrono::steady_clock::now() >= nextRefresh) {
        e->RefreshDiscovery();
        nextRefresh = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
    }
    auto peers = e->NearbyPeers();
    for (const auto& p : peers) {
      out.Event(peerEvent("peer", p, isTrusted(p), e->NearbyInstanceName(p)));
      out.Line(peerLine(p, isTrusted(p)));
    }
    if (peers.empty() && !out.json()) out.Line("No nearby devices found.");
    e->Close();
    return Interrupted() ? kExitInterrupted : kExitOK;
  }

  if (!out.json()) out.Note("Watching for nearby devices. Press Ctrl-C to stop.");
  std::map<std::string, engine::NearbyPeer> shown;  // by ID
  while (!Interrupted()) {
    MainLoop().RunOnce(std::chrono::milliseconds(-1));
    std::map<std::string, engine::NearbyPeer> now;
    for (const auto& p : e->NearbyPeers()) now[p.ID] = p;
    for (const auto& [id, p] : now) {
      auto it = shown.find(id);
      if (it == shown.end() || !(it->second == p)) {
        out.Event(peerEvent("peer", p, isTrusted(p), e->NearbyInstanceName(p)));
        out.Line("+ " + peerLine(p, isTrusted(p)));
      }
    }
    for (const auto& [id, p] : shown) {
      if (!now.contains(id)) {
        out.Event(peerEvent("peer-gone", p, isTrusted(p), {}));
        out.Line("- " + peerLine(p, isTrusted(p)));
      }
    }
    shown = std::move(now);
  }
  e->Close();
  return kExitOK;
}

}  // namespace quornale::cli
