// `peers`: list the devices that discovery finds nearby.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "common/log.hpp"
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

// Where the nearby list comes from: this command's own engine, or the owner of the folder.
struct PeerSource {
  std::function<std::vector<engine::NearbyPeer>()> nearby;
  std::function<bool(const engine::NearbyPeer&)> trusted;
  std::function<std::string(const engine::NearbyPeer&)> instanceName;
  std::function<void()> refresh;
};

void printList(Output& out, const PeerSource& src) {
  auto peers = src.nearby();
  for (const auto& p : peers) {
    const bool t = src.trusted(p);
    out.Event(peerEvent("peer", p, t, src.instanceName(p)));
    out.Line(peerLine(p, t));
  }
  if (peers.empty() && !out.json()) out.Line("No nearby devices found.");
}

// Waits `wait` (refreshing discovery every second) unless interrupted.
void lookFor(Output& out, const PeerSource& src, std::chrono::milliseconds wait, int seconds) {
  if (wait.count() <= 0) return;
  if (!out.json()) out.Note(fmt::format("Looking for nearby devices for {} s…", seconds));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto nextRefresh = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!Interrupted() && std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    MainLoop().RunOnce(std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, nextRefresh) - now)));
    if (std::chrono::steady_clock::now() >= nextRefresh) {
      src.refresh();
      nextRefresh = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
  }
}

// Reports changes until interrupted, or until `lost` says the source went away.
void watch(Output& out, const PeerSource& src, std::map<std::string, engine::NearbyPeer>& shown,
           const std::function<bool()>& lost) {
  while (!Interrupted() && !lost()) {
    std::map<std::string, engine::NearbyPeer> now;
    for (const auto& p : src.nearby()) now[p.ID] = p;
    for (const auto& [id, p] : now) {
      auto it = shown.find(id);
      if (it == shown.end() || !(it->second == p)) {
        out.Event(peerEvent("peer", p, src.trusted(p), src.instanceName(p)));
        out.Line("+ " + peerLine(p, src.trusted(p)));
      }
    }
    for (const auto& [id, p] : shown) {
      if (!now.contains(id)) {
        out.Event(peerEvent("peer-gone", p, src.trusted(p), {}));
        out.Line("- " + peerLine(p, src.trusted(p)));
      }
    }
    shown = std::move(now);
    MainLoop().RunOnce(std::chrono::milliseconds(-1));
  }
}

}  // namespace

int RunPeers(const GlobalOptions& g, const PeersOptions& o) {
  Output out(g.json, ::isatty(STDOUT_FILENO) == 1);
  if (o.seconds < 0) {
    out.Error("--seconds must not be negative");
    return kExitUsage;
  }
  const char* noDiscovery = "discovery could not start on this machine (UDP port 5353 unavailable)";
  std::map<std::string, engine::NearbyPeer> shown;  // by ID, for --watch
  bool noted = false;
  // A watch outlives the owner it started with: when that one stops, the watch goes on as the
  // folder's new owner or as a client of whoever took it.
  for (;;) {
    auto lost = std::make_shared<std::atomic<bool>>(false);
    FolderAccess folder = OpenFolder(g, out, "peers", [lost] {
      lost->store(true);
      MainLoop().Wake();
    });
    if (folder.failure != kExitOK) return folder.failure;

    if (folder.client) {
      auto& client = *folder.client;
      // The owner's discovery has been listening already; only what it lacks of --seconds is
      // waited for.
      std::chrono::milliseconds age = client.Greeting().discoveryAge;
      if (!client.Greeting().discoveryRunning) {
        auto started = client.StartDiscovery();
        if (!started) {
          out.Error(noDiscovery);
          return kExitFailure;
        }
        age = *started;
      }
      // The trust list is read again after the owner reports a change of the settings.
      std::vector<engine::TrustedPeer> trusted;
      auto trustStale = std::make_shared<std::atomic<bool>>(true);
      std::map<std::string, std::string> instanceNames;  // by device id, from the last listing
      PeerSource src;
      src.nearby = [&] {
        if (trustStale->exchange(false)) {
          if (auto st = client.Settings()) trusted = st->TrustedPeers;
        }
        std::vector<engine::NearbyPeer> peers;
        instanceNames.clear();
        for (auto& entry : client.NearbyPeers().value_or(std::vector<engine::OwnerNearbyPeer>{})) {
          instanceNames[entry.peer.ID] = entry.instanceName;
          peers.push_back(std::move(entry.peer));
        }
        return peers;
      };
      src.instanceName = [&](const engine::NearbyPeer& p) {
        auto it = instanceNames.find(p.ID);
        return it == instanceNames.end() ? std::string() : it->second;
      };
      src.trusted = [&](const engine::NearbyPeer& p) {
        return std::any_of(trusted.begin(), trusted.end(),
                           [&](const engine::TrustedPeer& t) { return t.CertSHA256 == p.CertSHA256; });
      };
      src.refresh = [&] {
        // The owner goes on with what it has found so far.
        if (auto st = client.RefreshDiscovery(); !st) log::Info("cli", "refresh: {}", st.error());
      };
      if (!o.watch) {
        lookFor(out, src, std::chrono::seconds(o.seconds) - age, o.seconds);
        printList(out, src);
        client.Close();
        return Interrupted() ? kExitInterrupted : kExitOK;
      }
      auto sub = client.Subscribe([trustStale](const engine::Event& ev) {
        if (std::holds_alternative<engine::SettingsChanged>(ev)) trustStale->store(true);
        MainLoop().Wake();
      });
      if (auto st = client.Watch({"peers", "settings"}); !st) {
        log::Warn("cli", "peer changes not watched: {}", st.error());
      }
      if (!noted && !out.json()) out.Note("Watching for nearby devices. Press Ctrl-C to stop.");
      noted = true;
      watch(out, src, shown, [&] { return lost->load(); });
      sub.Detach();
      client.Close();
      if (Interrupted()) return kExitOK;
      continue;
    }

    auto e = StartEngineFor(g, out, o.watch ? EngineUse::PeersWatch : EngineUse::Peers,
                            std::move(folder.lock), "peers");
    if (!e) return kExitFailure;
    if (!e->DiscoveryRunning()) {
      out.Error(noDiscovery);
      e->Close();
      return kExitFailure;
    }
    PeerSource src;
    src.nearby = [&] { return e->NearbyPeers(); };
    src.trusted = [&](const engine::NearbyPeer& p) { return e->IsPeerTrusted(p.CertSHA256); };
    src.instanceName = [&](const engine::NearbyPeer& p) { return e->NearbyInstanceName(p); };
    src.refresh = [&] { e->RefreshDiscovery(); };
    // Each change of the nearby list wakes the main thread.
    auto sub = e->Subscribe([](const engine::Event& ev) {
      if (std::holds_alternative<engine::PeersChanged>(ev)) MainLoop().Wake();
    });
    if (!o.watch) {
      lookFor(out, src, std::chrono::seconds(o.seconds), o.seconds);
      printList(out, src);
      // Sends that other programs started through this one run to their end first.
      if (!Interrupted()) FinishServing(*e, out);
      e->Close();
      return Interrupted() ? kExitInterrupted : kExitOK;
    }
    if (!noted && !out.json()) out.Note("Watching for nearby devices. Press Ctrl-C to stop.");
    noted = true;
    watch(out, src, shown, [] { return false; });
    e->Close();
    return kExitOK;
  }
}

}  // namespace quornale::cli
