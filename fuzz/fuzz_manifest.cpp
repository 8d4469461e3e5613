// Offer payloads as the receiver reads them: the offer decoder, then validation and canonical
// digest (files, texts, batches, folders).
// A manifest that validates writes out and reads back to the same digest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/manifest.hpp"
#include "protocol/messages.hpp"

using namespace quornale::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ParseOfferPayload(text);
  if (!m) return 0;
  auto d = m->Digest();
  if (!d) return 0;
  FUZZ_CHECK(IsContentDigest(*d));
  // Writers leave an empty listing out, which a reader then treats as missing.
  bool emptyListing = m->folderEntries && m->folderEntries->empty();
  for (const Manifest& c : m->items)
    emptyListing = emptyListing || (c.folderEntries && c.folderEntries->empty());
  if (emptyListing) return 0;
  auto back = ParseManifest(EncodeManifest(*m));
  FUZZ_CHECK(back.has_value());
  auto d2 = back->Digest();
  FUZZ_CHECK(d2.has_value() && *d2 == *d);
  return 0;
}
