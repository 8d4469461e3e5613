/*
 * Drives the command-line tool as child processes and turns its text output into peers for the
 * Service. The browse thread polls at once, then after each interval or on Refresh; a poll takes
 * one listing, parses it, resolves the host of each usable item and hands the results over in one
 * batch. Registration is independent of this: one long-running child in reg_, replaced by
 * UpdateAdvertisement. mu_ is not held while a listing or lookup runs, so a slow tool does not
 * block a change of registration. Close ends registration, Shutdown ends browsing, and the
 * destructor does both.
 */
#include "discovery/dnssd.hpp"

#include <algorithm>
#include <charconv>

namespace quornale::discovery {
namespace {

// The pieces are views into s, so s must outlive them. Text ending in a newline yields a last
// empty piece: "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

bool IsFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Runs of whitespace count as one separator, so no field is empty. The fields are views into s;
// parseDNSSDZoneOutput relies on that to compute where a field sits in its line.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsFieldSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsFieldSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Decodes one escape at text[i] == '\\'; appends to out and returns the index after it.
size_t DecodeEscape(std::string_view text, size_t i, std::string& out) {
  if (i + 1 >= text.size()) {
    out.push_back('\\');  // a backslash at the very end is kept
    return i + 1;
  }
  // The third digit must lie inside the text, hence the bound on i + 3. For "\032" the value is 0
  // * 100 + 3 * 10 + 2 = 32, a space.
  if (i + 3 < text.size() + 0 && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
      std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
      std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
    int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
    // Three digits above 255 are no byte value and fall through to the single-character rule:
    // "\999" yields "9" here, and the remaining "99" is read as plain text.
    if (value < 256) {
      out.push_back(static_cast<char>(value));
      return i + 4;
    }
  }
  out.push_back(text[i + 1]);
  return i + 2;
}

// At most five digits keep the value below 100000, so it cannot overflow. The check on ptr refuses
// trailing characters such as in "80x", and port 0 is refused as well.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size() || value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string registrationType(std::string_view serviceType) {
  std::string t(serviceType);
  // Cutting six characters leaves the dot that stood before "local.", which the next step removes.
  // The comparison is case-sensitive.
  if (t.size() >= 6 && t.ends_with("local.")) t.resize(t.size() - 6);
  if (t.ends_with('.')) t.pop_back();
  return t;
}

// The order is positional: name, type, domain, port, then one "key=value" argument per TXT entry.
// The program itself is not included; UpdateAdvertisement puts it in front.
std::vector<std::string> registrationArgs(const Advertisement& adv, std::string_view regType) {
  std::vector<std::string> args{"-R", SanitizeInstanceName(adv.InstanceName, "Quornale Desktop"),
                                std::string(regType), "local.", std::to_string(adv.Port)};
  for (const auto& [key, value] : adv.TXT) args.push_back(key + "=" + value);
  return args;
}

std::string unescapeDNSZoneLabel(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i = DecodeEscape(text, i, out);
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseZoneTXTQuotedStrings(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  for (;;) {
    size_t quote = text.find('"', i);
    if (quote == std::string_view::npos) break;
    i = quote + 1;
    std::string decoded;
    // A string that lacks its closing quote is taken up to the end of the text. An escaped quote
    // goes through DecodeEscape and so does not end the string.
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        ++i;
        break;
      }
      if (c == '\\') {
        i = DecodeEscape(text, i, decoded);
      } else {
        decoded.push_back(c);
        ++i;
      }
    }
    size_t eq = decoded.find('=');
    // Only the first "=" separates, so "a=b=c" becomes key "a" with value "b=c". Strings without
    // "=" or with an empty key are dropped.
    if (eq != std::string::npos && eq > 0) out.emplace_back(decoded.substr(0, eq), decoded.substr(eq + 1));
    if (i >= text.size()) break;
  }
  return out;
}

std::vector<zoneItem> parseDNSSDZoneOutput(std::string_view output, std::string_view regType) {
  // Keyed by the decoded label, so that the SRV and TXT lines of one instance meet in one item,
  // whichever comes first.
  std::map<std::string, zoneItem> items;
  const std::string suffix = "." + std::string(regType);
  for (std::string_view raw : SplitLines(output)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with(";") || line.starts_with("DATE:") ||
        line.find("...STARTING...") != std::string_view::npos) {
      continue;
    }
    // Cut at the first ";" outside double quotes.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      // Steps over the escaped character, so an escaped quote does not toggle the quoting and an
      // escaped ";" does not cut the line.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ';' && !quoted) {
        line = TrimSpace(line.substr(0, i));
        break;
      }
    }
    auto fields = Fields(line);
    if (fields.size() < 3 || (fields[1] != "SRV" && fields[1] != "TXT")) continue;
    std::string_view name = fields[0];
    if (name.ends_with('.')) name.remove_suffix(1);
    if (!name.ends_with(suffix)) continue;
    std::string label = unescapeDNSZoneLabel(name.substr(0, name.size() - suffix.size()));
    if (label.empty()) continue;
    // The item exists from here on even if the SRV data below turn out malformed. It then keeps
    // port 0 and an empty host, which pollOnce skips.
    zoneItem& item = items[label];
    item.InstanceName = label;
    if (fields[1] == "SRV") {
      // An SRV line reads name, type, priority, weight, port, target, which puts the port at index
      // 4 and the target at index 5.
      if (fields.size() < 6) continue;
      auto port = ParsePort(fields[4]);
      if (!port) continue;
      item.Port = *port;
      item.HostTarget = unescapeDNSZoneLabel(fields[5]);
    } else {
      // The strings start after the type field (searching from there, so that an instance
      // label containing "TXT" does not shift the start).
      size_t typeAt = static_cast<size_t>(fields[1].data() - line.data());
      // The pointer difference above is a valid offset because the fields are views into line.
      // Adding 3 steps over the letters "TXT".
      for (auto& [key, value] : parseZoneTXTQuotedStrings(line.substr(typeAt + 3))) item.TXT[key] = value;
    }
  }
  std::vector<zoneItem> out;
  for (auto& [label, item] : items) out.push_back(std::move(item));
  return out;  // std::map already orders labels by byte
}

std::optional<IPv4Address> parseDNSSDGetAddrOutput(std::string_view output) {
  for (std::string_view line : SplitLines(output)) {
    auto fields = Fields(line);
    // Only rows with "Add" in the second column count, which also drops header lines. An address
    // that is not private does not end the search; the next row is tried.
    if (fields.size() < 6 || fields[1] != "Add") continue;
    auto addr = IPv4Address::Parse(fields[5]);
    if (addr && isPrivateLANIPv4(*addr)) return addr;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

DnssdBridge::DnssdBridge(Service& svc, std::string program)
    : svc_(svc), program_(std::move(program)), regType_(registrationType(svc.serviceType())) {}

std::unique_ptr<DnssdBridge> DnssdBridge::newPlatformBridge(Service& svc) {
  std::string path = FindOnPath(svc.options_.dnssdProgram);
  if (path.empty()) return nullptr;
  // The constructor is private, so std::make_unique could not reach it. The bridge keeps a
  // reference to svc, which must outlive it.
  return std::unique_ptr<DnssdBridge>(new DnssdBridge(svc, path));
}

// The browse thread uses the members, so it has to be joined before they are destroyed.
DnssdBridge::~DnssdBridge() {
  Close();
  Shutdown();
}

void DnssdBridge::Start(const std::optional<Advertisement>& adv) {
  if (adv) UpdateAdvertisement(adv);
  // The joinable check keeps a repeated Start from launching a second thread.
  if (!browseThread_.joinable()) browseThread_ = std::thread([this] { browseLoop(); });
}

// The caller holds mu_.
void DnssdBridge::stopRegisterLocked() {
  if (reg_) reg_->Kill();
  reg_.reset();
}

void DnssdBridge::UpdateAdvertisement(const std::optional<Advertisement>& adv) {
  std::lock_guard lock(mu_);
  // Checked under the same mutex that Close holds while setting the flag, so no registration can
  // start after Close.
  if (closed_) return;
  stopRegisterLocked();
  // No advertisement, or one with port 0, means withdrawal: the old registration is already
  // stopped and none replaces it.
  if (!adv || adv->Port == 0) return;
  std::vector<std::string> argv{program_};
  auto args = registrationArgs(*adv, regType_);
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::Start(argv, false);
  if (!child) return;
  // The registration runs until it is replaced; should it end on its own, it is reaped then.
  child->ReapOnExit();
  reg_ = std::move(*child);
}

void DnssdBridge::Refresh() {
  {
    std::lock_guard lock(loopMu_);
    // Several requests before the loop wakes collapse into one poll.
    refreshPending_ = true;
  }
  loopCv_.notify_all();
}

void DnssdBridge::Close() {
  std::call_once(stopOnce_, [this] {
    std::lock_guard lock(mu_);
    closed_ = true;
    stopRegisterLocked();
  });
}

void DnssdBridge::Shutdown() {
  {
    std::lock_guard lock(loopMu_);
    // Set under loopMu_ although it is atomic: otherwise the loop could test its condition, miss
    // the notification and sleep for a whole interval.
    cancelled_.store(true);
  }
  loopCv_.notify_all();
  // The peer callback can run on the browse thread through pollOnce, so Shutdown must not be
  // called from it: a thread cannot join itself.
  if (browseThread_.joinable()) browseThread_.join();
}

void DnssdBridge::browseLoop() {
  pollOnce();
  std::unique_lock lock(loopMu_);
  for (;;) {
    // Computed anew on each turn, so the interval counts from the end of the previous poll.
    auto deadline = std::chrono::steady_clock::now() + svc_.options_.dnssdBrowseInterval;
    loopCv_.wait_until(lock, deadline, [&] { return cancelled_.load() || refreshPending_; });
    if (cancelled_.load()) return;
    // Cleared before the poll, not after it, so that a Refresh arriving while the poll runs leads
    // to another one. The lock is released meanwhile to let Refresh and Shutdown in.
    refreshPending_ = false;
    lock.unlock();
    pollOnce();
    lock.lock();
  }
}

std::string DnssdBridge::runDNSSDWindow(std::chrono::milliseconds window,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::Start(argv, true);
  // A tool that cannot be started looks the same as one that printed nothing; both callers treat
  // empty output as no result.
  if (!child) return {};
  return child->Collect(std::chrono::steady_clock::now() + window, &cancelled_).output;
}

void DnssdBridge::pollOnce() {
  if (cancelled_.load()) return;
  std::string output = runDNSSDWindow(svc_.options_.dnssdListingWindow, {"-Z", regType_, "local."});
  if (output.empty()) return;
  std::vector<PeerService> peers;
  for (const auto& item : parseDNSSDZoneOutput(output, regType_)) {
    // Skips items that had no usable SRV line, and this device's own registration, which is
    // recognised by its TXT data.
    if (item.Port == 0 || item.HostTarget.empty() || svc_.isOwnTXT(item.TXT)) continue;
    auto addr = lookupHostIPv4(item.HostTarget);
    if (!addr) continue;
    peers.push_back(
        PeerService{item.InstanceName, svc_.serviceType(), item.HostTarget, *addr, item.Port, item.TXT, {}});
  }
  // Peers missing from the listing are not removed here; their lease in the Service runs out
  // instead.
  if (!peers.empty()) svc_.ingestExternalPeers(peers);
}

std::optional<IPv4Address> DnssdBridge::lookupHostIPv4(const std::string& host) {
  std::string key = AsciiLower(TrimSpace(host));
  if (key.empty()) return std::nullopt;
  // Taken before the lookup, so the time the tool needs counts against the cache lifetime.
  const MonoTime start = svc_.options_.clock.Mono();
  {
    std::lock_guard lock(mu_);
    auto it = hostCache_.find(key);
    if (it != hostCache_.end() && it->second.expiresAt > start && it->second.addr.valid())
      return it->second.addr;
  }
  // Runs without mu_, since the tool may take the whole lookup window. Failures are not cached, so
  // the next poll tries the host again.
  auto addr = resolveHostIPv4ViaDNSSD(host);
  if (!addr) return std::nullopt;
  std::lock_guard lock(mu_);
  hostCache_[key] = cachedHostIP{*addr, start + svc_.options_.dnssdHostCacheTTL};
  return addr;
}

std::optional<IPv4Address> DnssdBridge::resolveHostIPv4ViaDNSSD(const std::string& host) {
  std::string_view literal = host;
  if (literal.ends_with('.')) literal.remove_suffix(1);
  // A target that is itself a private address needs no tool run. Any other literal still goes to
  // the tool, whose answers pass the same private-address test.
  if (auto ip = IPv4Address::Parse(literal)) {
    if (isPrivateLANIPv4(*ip)) return ip;
  }
  return parseDNSSDGetAddrOutput(runDNSSDWindow(svc_.options_.dnssdLookupWindow, {"-G", "v4", host}));
}

}  // namespace quornale::discovery
