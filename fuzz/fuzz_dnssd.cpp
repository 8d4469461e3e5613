// Output of the system's dns-sd tool: zone listings, quoted TXT strings, escaped labels and
// address lookups. First byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/dnssd.hpp"
#include "fuzz_check.hpp"

using namespace quornale::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)parseDNSSDZoneOutput(text, "_quornale._tcp");
      break;
    case 1:
      (void)parseZoneTXTQuotedStrings(text);
      break;
    case 2:
      FUZZ_CHECK(unescapeDNSZoneLabel(text).size() <= text.size());
      break;
    case 3:
      if (auto a = parseDNSSDGetAddrOutput(text)) FUZZ_CHECK(a->valid());
      break;
  }
  return 0;
}
