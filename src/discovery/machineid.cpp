/*
 * Derives a UUID-shaped identifier from the machine's own identifier and an application
 * identifier. ProtectedID reads the machine-id files first and runs ioreg only if they yield
 * nothing, then passes the value through the keyed hash and the formatter. The result holds part
 * of the hash, not the raw machine identifier.
 */
#include "discovery/machineid.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <sstream>

#include "common/encoding.hpp"
#include "discovery/process.hpp"

namespace quornale::discovery {

// Only the length is checked, after trimming; the characters are not verified to be hex digits.
Result<std::string> formatUUIDFromHex(std::string_view hex) {
  std::string s = AsciiLower(TrimSpace(hex));
  if (s.size() < 32) return Fail("unexpected protected machine id length: " + std::to_string(s.size()));
  // The pieces start at 0, 8, 12, 16 and 20 and cover 32 characters. Of the 64 that
  // protectCompatible produces, the second half is left out.
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" +
         s.substr(20, 12);
}

std::string protectCompatible(std::string_view appID, std::string_view machineID) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The machine identifier is the key and the application identifier the message; swapping them
  // would change the identifier of every device. SHA-256 gives 32 bytes, hence 64 hex characters.
  HMAC(EVP_sha256(), machineID.data(), static_cast<int>(machineID.size()),
       reinterpret_cast<const unsigned char*>(appID.data()), appID.size(), mac, &len);
  return HexEncode(std::span<const uint8_t>(mac, len));
}

Result<std::string> linuxMachineID(const std::vector<std::string>& files) {
  for (const auto& path : files) {
    std::ifstream in(path);
    // A file that cannot be opened, or that holds only whitespace, passes the turn to the next
    // path.
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string id(TrimSpace(ss.str()));
    if (!id.empty()) return id;
  }
  return Fail("machine id not found");
}

Result<std::string> parseIoregOutput(std::string_view output) {
  // Begins with the quote that closes the key. In a line like "IOPlatformUUID" = "ABC" the text
  // after the separator is ABC plus a final quote, which is stripped below.
  static constexpr std::string_view kSep = "\" = \"";
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.find("IOPlatformUUID") != std::string_view::npos) {
      size_t at = line.find(kSep);
      // Exactly two parts: the separator occurs once.
      if (at != std::string_view::npos && line.find(kSep, at + kSep.size()) == std::string_view::npos) {
        std::string_view value = line.substr(at + kSep.size());
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        while (!value.empty() && (value.front() == '\r' || value.front() == '\n')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
        value = TrimSpace(value);
        // An empty value does not end the search; a later line may still match.
        if (!value.empty()) return std::string(value);
      }
    }
    if (end == output.size()) break;
  }
  return Fail("IOPlatformUUID not found in /usr/sbin/ioreg output");
}

Result<std::string> darwinAbsoluteIoregID(const std::string& ioregPath) {
  auto run = RunToCompletion({ioregPath, "-rd1", "-c", "IOPlatformExpertDevice"}, std::chrono::seconds(10));
  if (!run) return std::unexpected(run.error());
  // Output of a failed run is not parsed, even if it contains a value.
  if (run->exitCode != 0) return Fail(ioregPath + " exited with status " + std::to_string(run->exitCode));
  return parseIoregOutput(run->output);
}

Result<std::string> ProtectedID(const std::string& appID, const MachineIDOptions& options) {
  std::string value;
  std::optional<Error> firstFailure;
  if (auto id = linuxMachineID(options.machineIDFiles)) {
    value = protectCompatible(appID, *id);
  } else {
    // Kept so that when both sources fail, the caller gets the error from the files and not the
    // one from ioreg.
    firstFailure = id.error();
    auto uuid = darwinAbsoluteIoregID(options.ioregPath);
    if (uuid && !uuid->empty()) value = protectCompatible(appID, *uuid);
  }
  if (value.empty()) return Fail(*firstFailure);
  return formatUUIDFromHex(value);
}

}  // namespace quornale::discovery
