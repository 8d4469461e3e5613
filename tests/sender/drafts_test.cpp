/*
 * Checks how queued items become something that can be sent. PrepareDraftItem and
 * PrepareTextDraftItem turn a path or a string into a DraftItem, and buildPreparedManifest reads
 * those items, hashes them and returns a manifest, its digest and streams that can be opened
 * again. The reader and copy loop, multiFileReadCloser and copyWithContext, are also tested alone.
 * Contents are short or of known length, so expected sizes and hashes are worked out here
 * independently of the code under test.
 */
#include "sender/drafts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/sha256.hpp"
#include "sender/temp_dir.hpp"

namespace quornale::sender {
namespace {

using testing::Pattern;
using testing::ReadFile;
using testing::TempDir;

// Gathers a stream by calling Read until it returns zero bytes. The small default buffer makes
// longer contents take several calls, so a reader that loses its place between calls shows up as
// wrong text.
std::string ReadStream(ReadCloser& r, size_t bufSize = 7) {
  std::string out;
  std::vector<uint8_t> buf(bufSize);
  for (;;) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    // EXPECT_TRUE only records a failure and carries on, so a failed read must leave the loop here
    // before *n is used.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

TEST(PrepareDraftItem, RegularFileAndFolder) {
  TempDir dir;
  std::string file = dir.Write("report.pdf", "hello");
  auto f = PrepareDraftItem(file);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Kind, "file");
  EXPECT_EQ(f->Name, "report.pdf");
  EXPECT_EQ(f->LocalPath, file);
  EXPECT_EQ(f->SizeBytes, 5);
  EXPECT_TRUE(f->TextBody.empty());
  EXPECT_EQ(f->ID.size(), 36u);

  dir.Write("album/a.txt", "abc");
  dir.Write("album/sub/b.txt", "defg");
  dir.Mkdir("album/empty");
  auto d = PrepareDraftItem(dir.join("album"));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Kind, "folder");
  EXPECT_EQ(d->Name, "album");
  EXPECT_EQ(d->LocalPath, dir / "album");
  // Only file bytes count, at any depth: 3 from a.txt plus 4 from sub/b.txt, and nothing for the
  // directories.
  EXPECT_EQ(d->SizeBytes, 7);
}

TEST(PrepareDraftItem, Refusals) {
  TempDir dir;
  std::string target = dir.Write("real.txt", "x");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link.txt").c_str()), 0);
  dir.Write("tree/ok.txt", "x");
  dir.Mkdir("tree/deep");
  // The link sits two levels down beside ordinary content, so refusing "tree" requires a walk of
  // the whole folder, not just a look at its top.
  ASSERT_EQ(::symlink(target.c_str(), (dir / "tree/deep/link").c_str()), 0);
  dir.Write("a:b.txt", "x");
  dir.Write("trailing ", "x");
  // A plain read-only open of a FIFO blocks until a writer appears, and none ever does here, so
  // the refusal has to come without such an open.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir / "link.txt", "symbolic links are not permitted"},
      {dir / "tree", "symbolic links are not permitted"},
      {dir / "a:b.txt", "invalid target file name"},
      {dir / "trailing ", "invalid target file name"},
      {dir / "pipe", "unsupported special file"},
  };
  for (const auto& c : cases) {
    auto r = PrepareDraftItem(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.want) << c.path;
  }
  auto missing = PrepareDraftItem(dir.join("nope"));
  ASSERT_FALSE(missing);
  // The system error code must survive inside the returned error, so the check does not depend on
  // message wording.
  EXPECT_EQ(missing.error().FindOsError(), ENOENT);
}

TEST(PrepareTextDraftItem, Limits) {
  // Exactly 64 KiB is still accepted; the 65537-byte string below is the first length over the
  // limit.
  auto ok = PrepareTextDraftItem(std::string(65536, 'a'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Kind, "text");
  EXPECT_EQ(ok->Name, "Shared text");
  EXPECT_EQ(ok->SizeBytes, 65536);
  EXPECT_TRUE(ok->LocalPath.empty());

  EXPECT_EQ(PrepareTextDraftItem(std::string(65537, 'a')).error().Text(),
            "text must be between 1 byte and 64 KiB");
  EXPECT_EQ(PrepareTextDraftItem("").error().Text(), "text must be between 1 byte and 64 KiB");
  EXPECT_EQ(PrepareTextDraftItem("\xff\xfe").error().Text(), "text must be valid UTF-8");
  // The size counts bytes, not characters: the accented letter takes two bytes, so five characters
  // give 6.
  EXPECT_EQ(PrepareTextDraftItem("h\xc3\xa9llo")->SizeBytes, 6);
}

TEST(MultiFileReadCloser, ConcatenatesAndOpensLazily) {
  TempDir dir;
  std::string a = dir.Write("a", "abc");
  std::string empty = dir.Write("empty", "");
  std::string b = dir.Write("b", "defghij");
  multiFileReadCloser r({a, empty, b});
  // A zero-byte read means the end, so the reader must step over the empty middle file within one
  // call; otherwise the result would stop at "abc".
  EXPECT_EQ(ReadStream(r), "abcdefghij");
  EXPECT_TRUE(r.Close());

  // Closing after the first read leaves later (even missing) files unopened.
  multiFileReadCloser partial({a, dir / "missing"});
  std::vector<uint8_t> buf(2);
  // Two of the three bytes in "a" are taken, so the reader is still inside the first file when it
  // is closed.
  ASSERT_EQ(*partial.Read(buf), 2u);
  EXPECT_TRUE(partial.Close());

  // A missing file fails when reading reaches it.
  multiFileReadCloser broken({a, dir / "missing"});
  std::vector<uint8_t> big(16);
  // The buffer has room for 16 bytes, yet the call returns the 3 from "a" alone. The error for the
  // next file waits for the following call, so bytes already read are not lost.
  ASSERT_EQ(*broken.Read(big), 3u);
  auto err = broken.Read(big);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().FindOsError(), ENOENT);
}

// Keeps whatever is written and never fails, so a copy that stops early was stopped by its context
// or its reader.
class CollectWriter : public Writer {
 public:
  Status Write(std::span<const uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }
  std::string out;
};

TEST(CopyWithContext, CopiesAndStopsOnCancel) {
  TempDir dir;
  // The length is not a multiple of 64 KiB (three blocks make 196608, leaving 3392), so a copy in
  // such blocks must also handle a short last one.
  std::string content = Pattern(200000);
  std::string path = dir.Write("f", content);
  auto f = OpenFileReader(path);
  ASSERT_TRUE(f);
  CollectWriter w;
  CopyResult r = copyWithContext(Context::Background(), w, **f);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.copied, 200000);
  EXPECT_EQ(w.out, content);

  auto ctx = Context::WithCancel(Context::Background());
  // Cancelled before the copy starts, so the context has to be checked ahead of the first write
  // for the count to stay 0.
  ctx->Cancel();
  auto g = OpenFileReader(path);
  CollectWriter w2;
  CopyResult c = copyWithContext(ctx, w2, **g);
  ASSERT_FALSE(c.status);
  EXPECT_TRUE(c.status.error().IsCancelled());
  EXPECT_EQ(c.copied, 0);
}

TEST(BuildPreparedManifest, SingleText) {
  auto t = PrepareTextDraftItem("hi there");
  auto p = buildPreparedManifest(Context::Background(), {*t});
  ASSERT_TRUE(p) << p.error().Text();
  // A lone item lends the manifest its own kind and name; the batch form appears only in the test
  // with two items.
  EXPECT_EQ(p->manifest.kind, "text");
  EXPECT_EQ(p->manifest.itemId, "item-0");
  EXPECT_EQ(p->manifest.name, "Shared text");
  EXPECT_EQ(p->manifest.sizeBytes, 8);
  EXPECT_EQ(p->manifest.sha256, Sha256Hex("hi there"));
  // The digest covers the manifest itself, while sha256 above covers only the content.
  EXPECT_EQ(p->digest, *p->manifest.Digest());
  ASSERT_EQ(p->items.size(), 1u);
  // Every open gives a fresh stream from the start.
  for (int i = 0; i < 2; ++i) {
    auto s = p->items[0].open();
    ASSERT_TRUE(s);
    EXPECT_EQ(ReadStream(**s), "hi there");
  }
}

TEST(BuildPreparedManifest, BatchOfFileAndText) {
  TempDir dir;
  std::string content = Pattern(150000);
  auto f = PrepareDraftItem(dir.Write("data.bin", content));
  auto t = PrepareTextDraftItem("note");
  // A null context is accepted and simply means that nothing can cancel the work.
  auto p = buildPreparedManifest(nullptr, {*f, *t});
  ASSERT_TRUE(p) << p.error().Text();
  const auto& m = p->manifest;
  EXPECT_EQ(m.kind, "batch");
  EXPECT_EQ(m.itemId, "batch");
  EXPECT_EQ(m.name, "2 items");
  EXPECT_EQ(m.sizeBytes, 150004);
  // The batch hash runs over the joined contents in queue order; it is not a hash of the item
  // hashes.
  EXPECT_EQ(m.sha256, Sha256Hex(content + "note"));
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(m.items[0].itemId, "item-0");
  EXPECT_EQ(m.items[0].sha256, Sha256Hex(content));
  EXPECT_EQ(m.items[1].itemId, "item-1");
  EXPECT_NE(m.items[0].transferId, m.items[1].transferId);
  EXPECT_NE(m.transferId, m.items[0].transferId);

  // Preparing the same queue again gives new identifiers and so a new digest.
  auto again = buildPreparedManifest(nullptr, {*f, *t});
  ASSERT_TRUE(again);
  EXPECT_NE(again->digest, p->digest);
  // The content hash stays the same, so the changed digest comes from the new identifiers alone.
  EXPECT_EQ(again->manifest.sha256, m.sha256);
}

TEST(BuildPreparedManifest, FolderListingAndStream) {
  TempDir dir;
  dir.Write("pics/a.txt", "AAA");
  dir.Mkdir("pics/empty");
  dir.Write("pics/sub/b.txt", "BB");
  dir.Write("pics/sub/zero", "");
  auto d = PrepareDraftItem(dir.join("pics"));
  ASSERT_TRUE(d);
  auto p = buildPreparedManifest(nullptr, {*d});
  ASSERT_TRUE(p) << p.error().Text();
  const auto& m = p->manifest;
  EXPECT_EQ(m.kind, "folder");
  EXPECT_EQ(m.name, "pics");
  EXPECT_EQ(m.sizeBytes, 5);
  // Files are hashed in listing order with no names or separators between them; directories and
  // the empty file add nothing.
  EXPECT_EQ(m.sha256, Sha256Hex("AAABB"));
  ASSERT_TRUE(m.folderEntries);
  // Paths are relative to the folder, which is not listed itself. They come sorted, with a
  // directory ahead of its contents, and empty directories are kept so the receiver can recreate
  // them.
  std::vector<protocol::FolderEntry> want = {{"a.txt", false, 3},
                                             {"empty", true, 0},
                                             {"sub", true, 0},
                                             {"sub/b.txt", false, 2},
                                             {"sub/zero", false, 0}};
  EXPECT_EQ(*m.folderEntries, want);
  auto s = p->items[0].open();
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadStream(**s), "AAABB");
}

TEST(BuildPreparedManifest, UsesSizeReadNotSizeQueued) {
  TempDir dir;
  std::string path = dir.Write("grow.log", "12345");
  auto f = PrepareDraftItem(path);
  ASSERT_EQ(f->SizeBytes, 5);
  // Rewriting the file after queueing leaves the draft's size at 5, so only a count made while
  // hashing can give 10.
  dir.Write("grow.log", "1234567890");
  auto p = buildPreparedManifest(nullptr, {*f});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->manifest.sizeBytes, 10);
  EXPECT_EQ(p->manifest.sha256, Sha256Hex("1234567890"));
}

TEST(BuildPreparedManifest, Failures) {
  TempDir dir;
  std::vector<DraftItem> nineTexts;
  // Nine texts of two bytes make 18 bytes, far below what a single text may hold, so it is their
  // number that is refused.
  for (int i = 0; i < 9; ++i) nineTexts.push_back(*PrepareTextDraftItem("t" + std::to_string(i)));
  EXPECT_EQ(buildPreparedManifest(nullptr, nineTexts).error().Text(), "batch totals or text limits violated");

  // Starts from a valid item and spoils one field, which reaches checks that the prepare functions
  // would never let such a value get to.
  DraftItem odd = *PrepareTextDraftItem("x");
  odd.Kind = "link";
  EXPECT_EQ(buildPreparedManifest(nullptr, {odd}).error().Text(), "unsupported draft kind \"link\"");
  odd.Kind = "li\x01nk\xc2\xa0\xff";  // quoted as the system quotes, not as JSON would
  EXPECT_EQ(buildPreparedManifest(nullptr, {odd}).error().Text(),
            "unsupported draft kind \"li\\x01nk\\u00a0\\xff\"");

  DraftItem badText = *PrepareTextDraftItem("x");
  // The text is validated again at build time, so changing a draft after it was prepared does not
  // slip past the UTF-8 rule.
  badText.TextBody = "\xff";
  EXPECT_EQ(buildPreparedManifest(nullptr, {badText}).error().Text(), "invalid text item");

  auto f = PrepareDraftItem(dir.Write("gone.txt", "x"));
  std::filesystem::remove(dir / "gone.txt");
  EXPECT_EQ(buildPreparedManifest(nullptr, {*f}).error().FindOsError(), ENOENT);
}

// True once this process has `path` open with its read position past the start, that is, once
// something is reading it; false when that does not happen within the bound.
bool WaitUntilReading(const std::string& path, std::chrono::seconds bound) {
  namespace fs = std::filesystem;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code lec;
      // A descriptor may be closed between the listing and this call; the link then reads as an
      // empty path, which does not match.
      if (fs::read_symlink(e.path(), lec) != path) continue;
      std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
      std::string key;
      long long pos = 0;
      // The first line of fdinfo holds "pos:" and the offset. An offset of 0 only shows that the
      // file is open, so it does not count as reading.
      if (info >> key >> pos && key == "pos:" && pos > 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(BuildPreparedManifest, CancelDuringHashing) {
  TempDir dir;
  // Large enough that hashing takes many 64 KiB rounds, and listed often enough that the whole
  // preparation takes far longer than noticing that it has begun.
  std::string path = dir.Write("big.bin", Pattern(16 << 20));
  auto f = PrepareDraftItem(path);
  ASSERT_TRUE(f.has_value());
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> sawReading{false};
  // The path is made canonical because the links under /proc/self/fd show resolved names, and a
  // temporary folder reached through a symbolic link would otherwise never match.
  std::thread canceller([&] {
    // Cancel only once the hashing is under way, so the cancel lands in the middle of it.
    sawReading = WaitUntilReading(std::filesystem::canonical(path).string(), std::chrono::seconds(60));
    ctx->Cancel();
  });
  // Sixteen entries of the same 16 MiB file give 256 MiB to hash without needing that much disk
  // space.
  auto p = buildPreparedManifest(ctx, std::vector<DraftItem>(16, *f));
  // Joined before any ASSERT, because an early return would destroy a running thread object and
  // end the process.
  canceller.join();
  EXPECT_TRUE(sawReading.load());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().IsCancelled()) << p.error().Text();
}

TEST(BuildPreparedManifest, DeadlineEndsPreparation) {
  auto t = PrepareTextDraftItem("x");
  // A negative timeout puts the deadline in the past from the start, so the test needs no sleep,
  // and the error must be the deadline kind, not a plain cancel.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(-1));
  auto p = buildPreparedManifest(ctx, {*t});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().IsDeadlineExceeded());
}

}  // namespace
}  // namespace quornale::sender
