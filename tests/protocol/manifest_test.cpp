/*
 * Checks manifests, the descriptions of a file, text, folder or batch, in three ways: their
 * digest, their validation and their JSON form. Small builders make valid manifests, and tests
 * then break one rule at a time and compare the exact error. Digest() validates before it hashes,
 * so it serves as the entry point for the validation table too. Digests are recomputed with a
 * separate writer in this code, so a change to the library's field order or encoding shows up as a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "protocol/manifest.hpp"
#include "protocol/text.hpp"

using namespace quornale;
using namespace quornale::protocol;

namespace {

// The SHA-256 of the three bytes "abc", which the worked example confirms before relying on it.
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmptySha = Sha256Hex("");

// Independent writer of the canonical digest input, used to check the library's digest.
std::string DigestInput(std::string_view header, const std::vector<std::string>& fields) {
  // The header goes in without a length; the fields after it are prefixed with their size as four
  // little-endian bytes. "abc" becomes 03 00 00 00 61 62 63. The prefix keeps field boundaries
  // distinct: without it, "ab" followed by "c" would hash the same as "a" followed by "bc".
  std::string out(header);
  for (const auto& f : fields) {
    auto n = static_cast<uint32_t>(f.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += f;
  }
  return out;
}

// Gives a distinct canonical UUID per number, padded to twelve digits, so Uuid(5) ends in
// 000000000005. The text is 36 characters plus the terminator and fits the buffer as long as n has
// at most twelve digits.
std::string Uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// A valid manifest, and the base for the single-item rows of the validation table, where a row
// changes just what it tests.
Manifest FileManifest() {
  return Manifest{
      "6f1c2a9e-4b7d-4e21-9a3f-0c5d8e7b1a24", "item-1", "file", "abc.txt", 3, kAbcSha, {}, std::nullopt};
}

// The number feeds the transfer id, item id and name, so children with different numbers never
// clash. The content hash is a well-formed placeholder; validation does not compare it with the
// size.
Manifest Child(int n, const char* kind = "file", int64_t size = 1) {
  return Manifest{
      Uuid(n),     "item-" + std::to_string(n), kind, "f" + std::to_string(n) + ".txt", size, kEmptySha, {},
      std::nullopt};
}

// Builds a consistent batch: children are numbered from 1, and the total grows with them, so
// Batch(2, "text", 10) has a size of 20. The batch's own id uses 999999, far above the child
// numbers used here, because it must not equal a child's id.
Manifest Batch(int children, const char* kind = "file", int64_t size = 1) {
  Manifest b{Uuid(999999), "batch", "batch", "Batch", 0, kEmptySha, {}, std::nullopt};
  for (int i = 1; i <= children; ++i) {
    b.items.push_back(Child(i, kind, size));
    b.sizeBytes += size;
  }
  return b;
}

// The caller supplies the size, and it is not computed from the entries, so tests can make the two
// disagree. The ids are fixed to number 5, which matters when a folder is placed in a batch.
Manifest Folder(std::vector<FolderEntry> entries, int64_t size) {
  return Manifest{Uuid(5), "item-5", "folder", "Photos", size, kEmptySha, {}, std::move(entries)};
}

}  // namespace

TEST(ManifestDigest, WorkedExample) {
  Manifest m = FileManifest();
  ASSERT_EQ(Sha256Hex("abc"), kAbcSha);
  std::string input = DigestInput(kManifestHeader, {m.transferId, m.itemId, "file", "abc.txt", "3", kAbcSha});
  // The six fields hold 36 + 6 + 4 + 7 + 1 + 64 = 118 bytes and their length prefixes add 24,
  // which leaves 27 bytes for the header.
  EXPECT_EQ(input.size(), 169u);
  auto d = m.Digest();
  ASSERT_TRUE(d) << d.error().Text();
  // The literal pins the format itself. Comparing with the local writer alone would miss a change
  // to the shared header constant, since both sides would follow it.
  EXPECT_EQ(*d, "443024bd9aad599d623a54b0a1263a68cf4eec4741eea5205cedd259ef364a5a");
  EXPECT_EQ(*d, Sha256Hex(input));
}

// A batch commits to its children through their digests: its own fields come first, then the child
// count as text, then one digest per child in order. Changing a child therefore changes the batch
// digest.
TEST(ManifestDigest, BatchUsesItsOwnHeaderAndTheChildrenDigests) {
  Manifest b = Batch(2, "text", 10);
  auto d = b.Digest();
  ASSERT_TRUE(d) << d.error().Text();
  std::vector<std::string> fields{b.transferId, "batch", "batch", "Batch", "20", kEmptySha, "2"};
  for (const Manifest& c : b.items) {
    // Computes the child digest separately and checks it against Digest() on the next line, so a
    // mismatch can be pinned to a child before the batch is compared.
    fields.push_back(
        Sha256Hex(DigestInput(kManifestHeader, {c.transferId, c.itemId, "text", c.name, "10", kEmptySha})));
    EXPECT_EQ(c.Digest().value(), fields.back());
  }
  EXPECT_EQ(*d, Sha256Hex(DigestInput(kBatchManifestHeader, fields)));
}

// For a folder, the usual six fields are followed by the entry count and then three fields per
// entry: path, "directory" or "file", and size. Paths are hashed as written, so "A" stays upper
// case although it is matched as the parent of "a/x.txt" without regard to case.
TEST(ManifestDigest, FolderListingIsPartOfTheDigest) {
  Manifest f = Folder({{"A", true, 0}, {"a/x.txt", false, 4}, {"a/empty", false, 0}}, 4);
  auto d = f.Digest();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, Sha256Hex(DigestInput(kManifestHeader,
                                      {f.transferId, f.itemId, "folder", "Photos", "4", kEmptySha, "3", "A",
                                       "directory", "0", "a/x.txt", "file", "4", "a/empty", "file", "0"})));
  // The third entry has size 0, so it is still valid as a directory and the total stays 4.
  // Digest() therefore succeeds, and the difference comes from the entry type alone.
  Manifest changed = f;
  (*changed.folderEntries)[2].directory = true;
  EXPECT_NE(changed.Digest().value(), *d);
}

// The order of the checks is part of what is tested: where a row breaks two rules, the expected
// text shows which one is reported. Senders and receivers that validate alike then give the same
// reason for the same manifest.
TEST(ManifestDigest, ValidationOrderAndMessages) {
  using Mutate = std::function<void(Manifest&)>;
  // The base is a function, not a value, so a row builds its own fresh manifest and the changes of
  // one cannot leak into another.
  struct Case {
    const char* what;
    std::function<Manifest()> base;
    Mutate mutate;
    std::string error;  // empty: valid
  } cases[] = {
      {"file of 0 bytes", FileManifest,
       [](Manifest& m) {
         m.sizeBytes = 0;
         m.sha256 = kEmptySha;
       },
       ""},
      {"text of 65536", FileManifest,
       [](Manifest& m) {
         // The text limit is inclusive: 65536 bytes pass and 65537 are refused. It applies to the
         // kind, since a file may be far larger.
         m.kind = "text";
         m.sizeBytes = 65536;
       },
       ""},
      {"text of 65537", FileManifest,
       [](Manifest& m) {
         m.kind = "text";
         m.sizeBytes = 65537;
       },
       "invalid item size"},
      {"negative size", FileManifest, [](Manifest& m) { m.sizeBytes = -1; }, "invalid item size"},
      {"8 TiB file", FileManifest, [](Manifest& m) { m.sizeBytes = kMaxSizeBytes; }, ""},
      {"above 8 TiB", FileManifest, [](Manifest& m) { m.sizeBytes = kMaxSizeBytes + 1; },
       "invalid item size"},
      {"item ids need not be UUIDs", FileManifest, [](Manifest& m) { m.transferId = "T_1-x"; }, ""},
      {"empty transferId", FileManifest, [](Manifest& m) { m.transferId = ""; }, "invalid transfer identity"},
      {"65-char itemId", FileManifest, [](Manifest& m) { m.itemId = std::string(65, 'a'); },
       "invalid transfer identity"},
      {"itemId with dot", FileManifest, [](Manifest& m) { m.itemId = "a.b"; }, "invalid transfer identity"},
      {"identity checked before kind", FileManifest,
       [](Manifest& m) {
         // Both the id and the kind are bad, and the identity error must win.
         m.itemId = "a b";
         m.kind = "zip";
       },
       "invalid transfer identity"},
      {"unknown kind", FileManifest, [](Manifest& m) { m.kind = "zip"; },
       "unsupported transfer kind \"zip\""},
      {"kind quoted with escapes", FileManifest, [](Manifest& m) { m.kind = "a\"b\n"; },
       "unsupported transfer kind \"a\\\"b\\n\""},
      {"kind checked case-sensitively", FileManifest, [](Manifest& m) { m.kind = "File"; },
       "unsupported transfer kind \"File\""},
      {"empty name", FileManifest, [](Manifest& m) { m.name = ""; }, "invalid item name"},
      {"blank name", FileManifest, [](Manifest& m) { m.name = " \t"; }, "invalid item name"},
      {"no-break space name", FileManifest, [](Manifest& m) { m.name = "\u00a0\u3000"; },
       "invalid item name"},
      {"dot", FileManifest, [](Manifest& m) { m.name = "."; }, "invalid item name"},
      {"dot dot", FileManifest, [](Manifest& m) { m.name = ".."; }, "invalid item name"},
      {"255-byte name", FileManifest, [](Manifest& m) { m.name = std::string(255, 'n'); }, ""},
      {"256-byte name", FileManifest, [](Manifest& m) { m.name = std::string(256, 'n'); },
       "invalid item name"},
      {"invalid UTF-8 name", FileManifest, [](Manifest& m) { m.name = "a\xff"; }, "invalid item name"},
      {"slash in name", FileManifest, [](Manifest& m) { m.name = "a/b"; }, "invalid character in item name"},
      {"colon in name", FileManifest, [](Manifest& m) { m.name = "a:b"; }, "invalid character in item name"},
      {"backslash in name", FileManifest, [](Manifest& m) { m.name = "a\\b"; },
       "invalid character in item name"},
      {"control in name", FileManifest, [](Manifest& m) { m.name = "a\x1f"; },
       "invalid character in item name"},
      {"DEL in name", FileManifest, [](Manifest& m) { m.name = "a\x7f"; }, "invalid character in item name"},
      {"C1 in name", FileManifest, [](Manifest& m) { m.name = "a\u009f"; }, "invalid character in item name"},
      {"trailing dot and space allowed", FileManifest, [](Manifest& m) { m.name = "x. "; }, ""},
      {"accented name", FileManifest, [](Manifest& m) { m.name = "r\u00e9sum\u00e9 \U0001F600.txt"; }, ""},
      {"upper-case sha", FileManifest,
       [](Manifest& m) {
         // Only the case of the first digit changes, so the hash still has 64 hex digits and the
         // same numeric value. It is refused because the digest covers the text of the hash, and
         // two spellings would give two digests.
         m.sha256 = AsciiLower(kAbcSha);
         m.sha256[0] = 'B';
       },
       "invalid content sha256"},
      {"short sha", FileManifest, [](Manifest& m) { m.sha256.pop_back(); }, "invalid content sha256"},
      {"file with items", FileManifest, [](Manifest& m) { m.items.push_back(Child(1)); },
       "non-batch manifest must not include items"},
      {"file with empty folderEntries", FileManifest, [](Manifest& m) { m.folderEntries.emplace(); },
       "non-folder manifest must not include folderEntries"},
      // Batches.
      {"batch of one", [] { return Batch(1); }, [](Manifest&) {}, ""},
      {"batch of 1000", [] { return Batch(1000); }, [](Manifest&) {}, ""},
      {"batch of 1001", [] { return Batch(1001); }, [](Manifest&) {}, "invalid batch header or item count"},
      {"batch of none", [] { return Batch(0); }, [](Manifest&) {}, "invalid batch header or item count"},
      {"batch itemId", [] { return Batch(1); }, [](Manifest& m) { m.itemId = "b"; },
       "invalid batch header or item count"},
      {"batch id not canonical", [] { return Batch(1); }, [](Manifest& m) { m.transferId = "batch-1"; },
       "batch transferId must be canonical UUID"},
      {"batch id upper case", [] { return Batch(1); },
       [](Manifest& m) { m.transferId = "00000000-0000-4000-8000-00000000000A"; },
       "batch transferId must be canonical UUID"},
      {"nested batch", [] { return Batch(2); }, [](Manifest& m) { m.items[1].kind = "batch"; },
       "nested batches are not permitted"},
      {"child id not canonical", [] { return Batch(2); },
       [](Manifest& m) { m.items[1].transferId = "child"; }, "batch child transferId must be canonical UUID"},
      {"child id equals batch id", [] { return Batch(2); },
       [](Manifest& m) { m.items[0].transferId = m.transferId; }, "duplicate transferId in batch"},
      {"child ids repeat", [] { return Batch(2); },
       [](Manifest& m) { m.items[1].transferId = m.items[0].transferId; }, "duplicate transferId in batch"},
      {"child itemIds repeat", [] { return Batch(2); },
       [](Manifest& m) { m.items[1].itemId = m.items[0].itemId; }, "duplicate itemId in batch"},
      {"child error passes through", [] { return Batch(2); }, [](Manifest& m) { m.items[1].name = "a/b"; },
       "invalid character in item name"},
      {"child with items", [] { return Batch(2); }, [](Manifest& m) { m.items[1].items.push_back(Child(7)); },
       "non-batch manifest must not include items"},
      {"sum mismatch", [] { return Batch(2); }, [](Manifest& m) { m.sizeBytes = 3; },
       "batch totals or text limits violated"},
      {"eight texts", [] { return Batch(8, "text", 100); }, [](Manifest&) {}, ""},
      {"nine texts", [] { return Batch(9, "text", 100); }, [](Manifest&) {},
       "batch totals or text limits violated"},
      {"text total above 256 KiB", [] { return Batch(5, "text", 65536); }, [](Manifest&) {},
       "batch totals or text limits violated"},
      {"text total at 256 KiB", [] { return Batch(4, "text", 65536); }, [](Manifest&) {}, ""},
      {"batch size overflow", [] { return Batch(2, "file", kMaxSizeBytes); },
       [](Manifest& m) { m.sizeBytes = kMaxSizeBytes; }, "batch size overflow"},
      {"batch with folderEntries", [] { return Batch(1); }, [](Manifest& m) { m.folderEntries.emplace(); },
       "non-folder manifest must not include folderEntries"},
      {"folder child in batch", [] { return Batch(1); },
       [](Manifest& m) {
         // The batch builder made this child one byte long, so the listing needs entries adding up
         // to 1; the batch total then still holds.
         m.items[0].kind = "folder";
         m.items[0].folderEntries = std::vector<FolderEntry>{{"x", false, 1}};
       },
       ""},
      // Folders.
      {"empty folder with empty list", [] { return Folder({}, 0); }, [](Manifest&) {}, ""},
      {"folder without list", [] { return Folder({}, 0); }, [](Manifest& m) { m.folderEntries.reset(); },
       "folder manifest requires folderEntries"},
      {"folder named like a device", [] { return Folder({}, 0); }, [](Manifest& m) { m.name = "con.d"; },
       "reserved device name \"con.d\""},
      {"folder name ending with dot", [] { return Folder({}, 0); }, [](Manifest& m) { m.name = "x."; },
       "folder segment must not end with dot or space"},
      {"folder name checked before list", [] { return Folder({}, 0); },
       [](Manifest& m) {
         // Breaks the name and removes the listing together, to show that the name is reported
         // first.
         m.name = "Aux";
         m.folderEntries.reset();
       },
       "reserved device name \"Aux\""},
      {"folder listing error",
       [] {
         // Nothing before "a/b" declares the directory "a", and parents are not implied by the
         // paths of their children.
         return Folder({{"a/b", false, 0}}, 0);
       },
       [](Manifest&) {}, "folder entry a/b missing preceding directory parent"},
      {"folder size mismatch",
       [] {
         // The single entry holds 3 bytes while the folder claims 4; the message gives both
         // numbers.
         return Folder({{"a", false, 3}}, 4);
       },
       [](Manifest&) {}, "folder size mismatch: sum=3 want=4"},
      {"folder with items", [] { return Folder({}, 0); }, [](Manifest& m) { m.items.push_back(Child(1)); },
       "non-batch manifest must not include items"},
  };
  // Some batch rows sit on combined limits. Four texts of 65536 bytes make 262144, exactly 256
  // KiB, and pass, while five are refused. In the overflow row the batch's own size is set back to
  // the maximum, so the header is in range and the error has to come from adding up the children.
  for (const auto& c : cases) {
    Manifest m = c.base();
    c.mutate(m);
    auto d = m.Digest();
    if (c.error.empty()) {
      EXPECT_TRUE(d) << c.what << ": " << d.error().Text();
      // EXPECT_TRUE records a failure and carries on, so this guard keeps the digest from being
      // read when there is none.
      if (d) {
        EXPECT_TRUE(IsContentDigest(*d)) << c.what;
      }
    } else {
      // This has to stop the test, because the next line reads the error, which exists only if
      // Digest() failed.
      ASSERT_FALSE(d) << c.what;
      EXPECT_EQ(d.error().Text(), c.error) << c.what;
    }
  }
}

// Covers the listing rules without a manifest around them. Paths are compared by a key that folds
// case and Unicode composition, so "A" can be the parent of "a/x.txt", and two spellings of one
// accented name are duplicates. Error messages still quote the path as it was given.
TEST(FolderListing, Rules) {
  std::vector<FolderEntry> deep;
  std::string path;
  // Builds the chain d, d/d, d/d/d and so on, adding a directory at each step, so parents come
  // before their children and depth is the one limit in play.
  for (int i = 0; i < 33; ++i) {
    path += (i ? "/d" : "d");
    deep.push_back({path, true, 0});
  }
  // Drops the last entry, leaving a deepest path of 32 segments, which is the greatest depth
  // accepted.
  std::vector<FolderEntry> deep32(deep.begin(), deep.end() - 1);
  // The total is the size the listing is said to add up to. The negative row passes -1 for it so
  // that the sum would agree, which leaves the entry's own size as the fault.
  struct Case {
    const char* what;
    std::vector<FolderEntry> entries;
    int64_t total;
    std::string error;
  } cases[] = {
      {"parent compared in lower case", {{"A", true, 0}, {"a/x.txt", false, 2}}, 2, ""},
      {"child before parent",
       {{"a/x.txt", false, 0}, {"a", true, 0}},
       0,
       "folder entry a/x.txt missing preceding directory parent"},
      {"parent is a file",
       {{"a", false, 0}, {"a/x", false, 0}},
       0,
       "folder entry a/x missing preceding directory parent"},
      {"case duplicate", {{"A", true, 0}, {"a", true, 0}}, 0, "case-insensitive duplicate folder path: a"},
      {"Unicode-form duplicate",
       {{"caf\u00e9", false, 0}, {"cafe\u0301", false, 0}},
       0,
       "case-insensitive duplicate folder path: cafe\u0301"},
      {"non-ASCII case duplicate",
       {{"\u00c9t\u00e9", true, 0}, {"\u00e9t\u00e9", true, 0}},
       0,
       "case-insensitive duplicate folder path: \u00e9t\u00e9"},
      {"decomposed parent", {{"Cafe\u0301", true, 0}, {"caf\u00e9/x", false, 1}}, 1, ""},
      {"32 segments", deep32, 0, ""},
      {"33 segments", deep, 0, "folder depth out of bounds"},
      {"double slash", {{"a", true, 0}, {"a//b", false, 0}}, 0, "invalid folder segment"},
      {"leading slash", {{"/a", false, 0}}, 0, "invalid folder segment"},
      {"trailing slash", {{"a/", true, 0}}, 0, "invalid folder segment"},
      {"dot dot segment", {{"a", true, 0}, {"a/../b", false, 0}}, 0, "invalid folder segment"},
      {"blank segment", {{" ", true, 0}}, 0, "invalid folder segment"},
      {"256-byte segment", {{std::string(256, 's'), false, 0}}, 0, "invalid folder segment"},
      {"empty path", {{"", false, 0}}, 0, "invalid folder entry path length"},
      {"1025-byte path", {{std::string(1025, 'p'), false, 0}}, 0, "invalid folder entry path length"},
      {"invalid UTF-8 path", {{"a\xc3", false, 0}}, 0, "invalid folder entry path length"},
      {"segment ending with dot", {{"a.", true, 0}}, 0, "folder segment must not end with dot or space"},
      {"segment ending with space", {{"a ", true, 0}}, 0, "folder segment must not end with dot or space"},
      {"colon", {{"a:b", false, 0}}, 0, "forbidden character in folder segment"},
      {"backslash", {{"a\\..\\b", false, 0}}, 0, "forbidden character in folder segment"},
      {"tab", {{"a\tb", false, 0}}, 0, "forbidden character in folder segment"},
      {"C1", {{"a\u0085b", false, 0}}, 0, "forbidden character in folder segment"},
      {"con.txt", {{"con.txt", false, 0}}, 0, "reserved device name \"con.txt\""},
      {"Lpt3", {{"Lpt3", false, 0}}, 0, "reserved device name \"Lpt3\""},
      {"aux deep", {{"d", true, 0}, {"d/aux", false, 0}}, 0, "reserved device name \"aux\""},
      {"NUL.tar.gz", {{"NUL.tar.gz", false, 0}}, 0, "reserved device name \"NUL.tar.gz\""},
      {"console and com0 are fine", {{"console", false, 0}, {"com0", false, 0}, {"COM10", false, 0}}, 0, ""},
      {"negative size", {{"a", false, -1}}, -1, "invalid folder entry size"},
      {"directory with size", {{"a", true, 1}}, 1, "invalid folder entry size"},
      {"size above 8 TiB", {{"a", false, kMaxSizeBytes + 1}}, 0, "invalid folder entry size"},
      {"size overflow", {{"a", false, kMaxSizeBytes}, {"b", false, 1}}, 0, "folder size overflow"},
      {"size mismatch", {{"a", false, 1}, {"b", false, 2}}, 4, "folder size mismatch: sum=3 want=4"},
      {"empty listing", {}, 0, ""},
      {"empty listing with size", {}, 1, "folder size mismatch: sum=0 want=1"},
  };
  // The overflow row adds one byte to an entry already at the maximum. That entry is allowed by
  // itself, so this tests the running sum, as opposed to the row with a single entry above the
  // limit.
  for (const auto& c : cases) {
    auto s = ValidateFolderEntries(c.entries, c.total);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.what << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().Text(), c.error) << c.what;
    }
  }
}

TEST(FolderListing, CountAndPathTotalBounds) {
  std::vector<FolderEntry> many;
  for (int i = 0; i < 5000; ++i) many.push_back({"f" + std::to_string(i), false, 1});
  EXPECT_TRUE(ValidateFolderEntries(many, 5000));
  // The expected total rises to 5001 along with the extra entry, so the sizes still agree and the
  // count is the only rule broken.
  many.push_back({"extra", false, 1});
  EXPECT_EQ(ValidateFolderEntries(many, 5001).error().Text(), "folder exceeds 5000 entries");

  // 2056 names of 255 bytes plus one of 8 bytes add up to exactly 524288 bytes of paths.
  std::vector<FolderEntry> wide;
  // The sum is 2056 × 255 = 524280, plus 8 for the last name. Names of 255 bytes reach the longest
  // segment allowed, so the path limit is met with fewer than half of the entries permitted.
  for (int i = 0; i < 2056; ++i) {
    // The leading number keeps the names distinct; with the padding alone they would be refused as
    // duplicates before the path total was tested.
    std::string name = std::to_string(i);
    wide.push_back({name + std::string(255 - name.size(), 'x'), false, 0});
  }
  wide.push_back({"12345678", false, 0});
  EXPECT_TRUE(ValidateFolderEntries(wide, 0));
  // One more byte makes 524289, just past the limit, with the count, sizes and depth unchanged.
  wide.back().path = "123456789";
  EXPECT_EQ(ValidateFolderEntries(wide, 0).error().Text(), "folder path metadata exceeds 24 KiB");
}

// Covers the helpers directly, where the distinctions are finer than the listing table shows.
// Folder segments follow stricter rules than item names.
TEST(NameRules, SegmentAndItemNameFunctions) {
  // The reserved name has to be the whole part before the first dot: "con_" passes although it
  // begins with con, while "Com9.x" is refused because its stem is Com9.
  EXPECT_TRUE(validateFolderSegment("con_"));
  EXPECT_TRUE(validateFolderSegment(".hidden"));
  EXPECT_EQ(validateFolderSegment(".").error().Text(), "invalid folder segment");
  EXPECT_EQ(validateFolderSegment("Com9.x").error().Text(), "reserved device name \"Com9.x\"");
  // The no-break space is allowed in a segment but is invisible in a message, so the quoted form
  // shows it as an escape.
  EXPECT_EQ(validateFolderSegment("nul.a\u00a0b").error().Text(), "reserved device name \"nul.a\\u00a0b\"");
  EXPECT_TRUE(validateManifestItemName("con"));  // device names only matter inside folders
  for (auto stem : {"CON", "prn", "Aux", "nUl", "COM1", "com5", "LPT9", "lpt1"})
    EXPECT_TRUE(IsReservedDeviceName(stem));
  // The digit after COM or LPT must be a single one from 1 to 9, so COM0 and LPT10 are ordinary
  // names, as is a COM name ending in a superscript one.
  for (auto stem : {"", "CO", "CONS", "COM0", "COM", "LPT10", "LPT", "COM\u00b9"})
    EXPECT_FALSE(IsReservedDeviceName(stem));
  // Quote keeps a printable letter such as é, escapes the control byte and the no-break space, and
  // shows a byte that is not UTF-8 as \xff, so the result is readable whatever the input.
  EXPECT_EQ(Quote("a\"b\\c\n\x01\u00e9\u00a0\xff"), "\"a\\\"b\\\\c\\n\\x01\u00e9\\u00a0\\xff\"");
  // The key composes e and its combining accent into a single é and lowers Å to å, while the slash
  // stays, so parents can still be looked up by path.
  EXPECT_EQ(FolderPathKey("Cafe\u0301/\u00c5"), "caf\u00e9/\u00e5");
}

TEST(ManifestJson, RoundTripAndWriterRules) {
  // The second child becomes a folder of size 1, the same size as the file it replaces, so the
  // batch total of 2 remains right and both Digest() calls further down succeed.
  Manifest b = Batch(2);
  b.items[1] = Folder({{"d", true, 0}, {"d/f", false, 1}}, 1);
  b.items[1].transferId = Uuid(2);
  std::string text = EncodeManifest(b);
  auto back = ParseManifest(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, b);
  EXPECT_EQ(back->Digest().value(), b.Digest().value());

  Manifest f = FileManifest();
  // The comparison is exact, so member order and the lack of spaces are fixed. A file has no items
  // and no listing, and neither member is written, not even as an empty array.
  EXPECT_EQ(
      EncodeManifest(f),
      R"({"transferId":"6f1c2a9e-4b7d-4e21-9a3f-0c5d8e7b1a24","itemId":"item-1","kind":"file","name":"abc.txt",)"
      R"("sizeBytes":3,"sha256":")" +
          kAbcSha + R"("})");
  // An empty folder keeps its empty listing, so the reader still accepts it.
  Manifest empty = Folder({}, 0);
  EXPECT_NE(EncodeManifest(empty).find(R"("folderEntries":[])"), std::string::npos);
  auto reread = ParseManifest(EncodeManifest(empty));
  ASSERT_TRUE(reread);
  ASSERT_TRUE(reread->folderEntries.has_value());
  EXPECT_TRUE(reread->folderEntries->empty());
  EXPECT_TRUE(reread->Digest()) << reread->Digest().error().Text();
}

// Whether the listing is present is a fact of its own: [] means an empty folder and is valid,
// while an absent or null member means the listing was not supplied. Parsing succeeds either way,
// and it is Digest() that refuses the folder without one.
TEST(ManifestJson, PresenceOfFolderEntries) {
  std::string head = R"({"transferId":"t","itemId":"i","kind":"folder","name":"F","sizeBytes":0,"sha256":")" +
                     kEmptySha + "\"";
  auto withEmpty = ParseManifest(head + R"(,"folderEntries":[]})");
  ASSERT_TRUE(withEmpty);
  ASSERT_TRUE(withEmpty->folderEntries.has_value());
  EXPECT_TRUE(withEmpty->Digest());
  for (std::string tail : {"}", R"(,"folderEntries":null})"}) {
    auto m = ParseManifest(head + tail);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->folderEntries.has_value());
    EXPECT_EQ(m->Digest().error().Text(), "folder manifest requires folderEntries");
  }
}

// The parser handles syntax, types, number ranges and depth, and returns an error value for any
// failure. Rules about content, such as a required name, are left to Digest().
TEST(ManifestJson, BadInputIsAnErrorValue) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string deepItems;
  // Each round opens an object and an array, so 100 rounds nest 200 levels. The types are right
  // throughout, which leaves depth as the reason for refusal.
  for (int i = 0; i < 100; ++i) deepItems += R"({"items":[)";
  for (int i = 0; i < 100; ++i) deepItems += "]}";
  const std::string cases[] = {
      "",
      "[]",
      "null",
      "42",
      "{",
      R"({"sizeBytes":"3"})",
      R"({"sizeBytes":3.5})",
      R"({"sizeBytes":1e30})",
      R"({"sizeBytes":9223372036854775808})",
      R"({"sizeBytes":-9223372036854775809})",
      R"({"sizeBytes":true})",
      R"({"name":5})",
      R"({"kind":null,"transferId":["x"]})",
      R"({"items":{}})",
      R"({"items":[1]})",
      R"({"items":["x"]})",
      R"({"folderEntries":"x"})",
      R"({"folderEntries":[{"path":1}]})",
      R"({"folderEntries":[{"directory":"yes"}]})",
      R"({"folderEntries":[{"sizeBytes":1.0}]})",
      R"({"folderEntries":[7]})",
      "{\"name\":\"\xed\xa0\x80\"}",  // encoded surrogate
      "{\"name\":\"a\xff\"}",
      R"({"payload":)" + deep + "}",
      deepItems,
  };
  // Two rows lie one step outside the signed 64-bit range, at each end. A size of 1.0 is refused
  // although its value is whole. The nested payload row shows that depth counts even inside a
  // member the parser would otherwise ignore.
  for (const auto& text : cases) {
    EXPECT_FALSE(ParseManifest(text)) << text.substr(0, 60);
  }
  // Unknown members are ignored; null members read as empty.
  auto m = ParseManifest(R"({"kind":"file","extra":{"a":[1]},"name":null,"items":null})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->kind, "file");
  EXPECT_EQ(m->name, "");
  // A null items member must read as an empty list, because a file with items would be refused
  // later by Digest().
  EXPECT_TRUE(m->items.empty());
}
