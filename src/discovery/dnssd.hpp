#pragma once
// Bridge to the system's DNS-SD service through its command-line tool "dns-sd": registers the
// own advertisement with the system responder, browses the service type every few seconds
// through the tool's zone-style listing, resolves host names through the tool, and feeds what
// it finds into the Service's peer cache. Present only when the tool is on PATH.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/mdns.hpp"
#include "discovery/process.hpp"

namespace quornale::discovery {

struct zoneItem {
  std::string InstanceName;  // unescaped
  std::string HostTarget;    // unescaped
  uint16_t Port = 0;
  TXTMap TXT;

  bool operator==(const zoneItem&) const = default;
};

// "_quornale._tcp.local." -> "_quornale._tcp".
std::string registrationType(std::string_view serviceType);
// The arguments of the registration command for an advertisement.
std::vector<std::string> registrationArgs(const Advertisement& adv, std::string_view regType);
// Items of a `dns-sd -Z` listing for the registration type, sorted by instance label.
std::vector<zoneItem> parseDNSSDZoneOutput(std::string_view output, std::string_view regType);
// key=value pairs of the double-quoted strings in text, with zone-file escapes decoded.
std::vector<std::pair<std::string, std::string>> parseZoneTXTQuotedStrings(std::string_view text);
// "\032" -> " ", "\." -> "." and so on.
std::string unescapeDNSZoneLabel(std::string_view text);
// The first private IPv4 address on an "Add" line of `dns-sd -G v4` output.
std::optional<IPv4Address> parseDNSSDGetAddrOutput(std::string_view output);

class DnssdBridge {
 public:
  // nullptr when the tool is not found on PATH.
  static std::unique_ptr<DnssdBridge> newPlatformBridge(Service& svc);
  ~DnssdBridge();

  // Registers the advertisement (when given) and starts the browse loop.
  void Start(const std::optional<Advertisement>& adv);
  // Replaces the registration: the old process is killed before the new one starts.
  void UpdateAdvertisement(const std::optional<Advertisement>& adv);
  // Asks for an immediate poll without waiting.
  void Refresh();
  // Once: no registration may start any more; the current one is stopped.
  void Close();
  // Ends the browse loop (the service's context ending) and waits for it.
  void Shutdown();

  // One listing and the lookups it needs; public so that it can be driven directly.
  void pollOnce();
  std::optional<IPv4Address> lookupHostIPv4(const std::string& host);

 private:
  struct cachedHostIP {
    IPv4Address addr;
    MonoTime expiresAt{};  // a duration's end: monotonic
  };

  DnssdBridge(Service& svc, std::string program);
  void stopRegisterLocked();
  void browseLoop();
  std::string runDNSSDWindow(std::chrono::milliseconds window, const std::vector<std::string>& args);
  std::optional<IPv4Address> resolveHostIPv4ViaDNSSD(const std::string& host);

  Service& svc_;
  const std::string program_;
  const std::string regType_;

  std::mutex mu_;  // guards reg_, hostCache_, closed_
  std::optional<ChildProcess> reg_;
  std::map<std::string, cachedHostIP> hostCache_;
  bool closed_ = false;
  std::once_flag stopOnce_;

  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool refreshPending_ = false;  // the refresh queue holds at most one request
  std::atomic<bool> cancelled_{false};
  std::thread browseThread_;
};

}  // namespace quornale::discovery
