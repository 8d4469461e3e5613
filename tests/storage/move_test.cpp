/*
 * Tests for moving and copying files on disk, choosing a free name for a restored file, and
 * turning arbitrary text into a storage-friendly name segment. The file tests build real trees in
 * temporary folders, run one operation, then read back contents, permission bits and leftover
 * names. Moves are tried both within one volume and between two; the latter tests first compare
 * device numbers and skip themselves when both folders share a device, since a plain rename would
 * then succeed and the copy path would go untested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "storage/fsatomic.hpp"
#include "storage/history.hpp"
#include "storage_test_util.hpp"

namespace quornale::storage {
namespace {

using testing::Exists;
using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

dev_t DeviceOf(const std::string& path) {
  // Zero-initialised, so a path that cannot be examined yields device 0 instead of garbage.
  struct stat sb {};
  ::stat(path.c_str(), &sb);
  return sb.st_dev;
}

// A disk folder and a memory folder: renames between them fail with EXDEV, so moves must copy.
struct TwoVolumes {
  TempDir disk{"/var/tmp"};
  TempDir shm{"/dev/shm"};
  bool distinct() const { return DeviceOf(disk.path()) != DeviceOf(shm.path()); }
};

// Deterministic bytes that repeat every 251 positions (7, 138, 18, ...). That period does not
// divide a power-of-two buffer size, so a dropped or swapped buffer changes the contents instead
// of going unnoticed.
std::string Blob(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

TEST(MoveFileOrDir, RenamesOnOneVolume) {
  TempDir dir;
  WriteText(dir / "a/f.txt", "x");
  ASSERT_TRUE(moveFileOrDir(dir / "a", dir / "b"));
  EXPECT_EQ(ReadText(dir / "b/f.txt"), "x");
  EXPECT_FALSE(Exists(dir / "a"));
}

TEST(MoveFileOrDir, NeverReplacesSomethingAtTheTarget) {
  TempDir dir;
  WriteText(dir / "src", "new");
  WriteText(dir / "dst", "user's own");
  // A bare POSIX rename would silently replace the existing file, so the move has to refuse, and
  // do so before touching either side.
  auto r = moveFileOrDir(dir / "src", dir / "dst");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExistsError(r.error()));
  EXPECT_EQ(ReadText(dir / "dst"), "user's own");
  EXPECT_EQ(ReadText(dir / "src"), "new");
}

TEST(MoveFileOrDir, CopiesFoldersAcrossFileSystems) {
  TwoVolumes v;
  if (!v.distinct()) GTEST_SKIP() << "/var/tmp and /dev/shm are one file system here";
  // Both directions run, so each file system serves once as source and once as target.
  for (bool toShm : {true, false}) {
    const TempDir& from = toShm ? v.disk : v.shm;
    const TempDir& to = toShm ? v.shm : v.disk;
    std::string src = from / "album";
    std::string big = Blob(3 * 1024 * 1024 + 17);  // spans several copy buffers
    WriteText(src + "/big.bin", big, 0640);
    WriteText(src + "/script.sh", "#!/bin/sh\n", 0755);
    WriteText(src + "/sub/deeper/note.txt", "note", 0600);
    // No file lies in this folder, so it arrives only if the copy recreates folders in their own
    // right.
    ASSERT_TRUE(MkdirAll(src + "/empty", 0755));
    ASSERT_EQ(::symlink("note.txt", (src + "/sub/deeper/link").c_str()), 0);

    std::string dst = to / "moved/album";
    ASSERT_TRUE(MkdirAll(DirName(dst), 0755));
    auto r = moveFileOrDir(src, dst);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(Exists(src));
    EXPECT_EQ(ReadText(dst + "/big.bin"), big);
    EXPECT_EQ(ModeOf(dst + "/big.bin"), 0640u);
    EXPECT_EQ(ModeOf(dst + "/script.sh"), 0755u);
    EXPECT_EQ(ModeOf(dst + "/sub/deeper/note.txt"), 0600u);
    EXPECT_EQ(ReadText(dst + "/sub/deeper/note.txt"), "note");
    EXPECT_TRUE(Exists(dst + "/empty"));
    char target[64] = {};
    // readlink adds no terminator; the zeroed buffer and the one byte held back keep target a
    // valid C string. Had the copy followed the link, this would be a regular file and the call
    // would return -1.
    ASSERT_GT(::readlink((dst + "/sub/deeper/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "note.txt");  // the link moved as a link
    // No temporary copy is left beside the target.
    EXPECT_EQ(testing::ListNames(DirName(dst)), std::vector<std::string>{"album"});
    ASSERT_TRUE(RemoveAll(to / "moved"));
  }
}

TEST(MoveFileOrDir, CopiesSingleFilesAcrossFileSystems) {
  TwoVolumes v;
  if (!v.distinct()) GTEST_SKIP() << "/var/tmp and /dev/shm are one file system here";
  // Mode 0604 differs from the common 0644 default, so a copy that ignores the source's mode is
  // noticed.
  WriteText(v.disk / "f.bin", Blob(100000), 0604);
  ASSERT_TRUE(moveFileOrDir(v.disk / "f.bin", v.shm / "g.bin"));
  EXPECT_FALSE(Exists(v.disk / "f.bin"));
  EXPECT_EQ(ReadText(v.shm / "g.bin"), Blob(100000));
  EXPECT_EQ(ModeOf(v.shm / "g.bin"), 0604u);
  auto snap = WalkFolderNoSymlinks(v.shm.path());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Entries.size(), 1u);  // only the moved file
}

TEST(MoveFileOrDir, FailedCrossVolumeCopyLeavesSourceAndNoDebris) {
  TwoVolumes v;
  if (!v.distinct()) GTEST_SKIP() << "/var/tmp and /dev/shm are one file system here";
  WriteText(v.disk / "src/ok.txt", "ok");
  // The pipe cannot be copied and makes the move fail. Its name sorts after ok.txt, so a copy
  // going in name order has already written a file that must be cleaned up.
  ASSERT_EQ(::mkfifo((v.disk / "src/zpipe").c_str(), 0644), 0);
  ASSERT_TRUE(MkdirAll(v.shm / "dst", 0755));
  auto r = moveFileOrDir(v.disk / "src", v.shm / "dst/src");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unsupported special file: zpipe");
  EXPECT_EQ(ReadText(v.disk / "src/ok.txt"), "ok");
  // Walking the parent catches both a partial dst/src and a temporary sibling.
  auto snap = WalkFolderNoSymlinks(v.shm / "dst");
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->Entries.empty());
}

TEST(CopySingleFile, FlushesAndKeepsPermissionBits) {
  TempDir dir;
  WriteText(dir / "a", "content", 0640);
  // 0100640 is a full st_mode value, regular-file type bits included; only the permission part,
  // 0640, may reach the target.
  ASSERT_TRUE(copySingleFile(dir / "a", dir / "b", 0100640));
  EXPECT_EQ(ReadText(dir / "b"), "content");
  EXPECT_EQ(ModeOf(dir / "b"), 0640u);
  EXPECT_EQ(ReadText(dir / "a"), "content");
  // Truncates an existing target.
  WriteText(dir / "c", "a much longer old content");
  ASSERT_TRUE(copySingleFile(dir / "a", dir / "c", 0644));
  EXPECT_EQ(ReadText(dir / "c"), "content");
  auto missing = copySingleFile(dir / "none", dir / "d", 0644);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(Exists(dir / "d"));
  // Parent folders are not created by the copy, and the OS error stays retrievable from the
  // result.
  auto noFolder = copySingleFile(dir / "a", dir / "no/such/e", 0644);
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().FindOsError(), ENOENT);
  // A pipe is refused instead of blocking the copy.
  ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0644), 0);
  EXPECT_FALSE(copySingleFile(dir / "p", dir / "f", 0644));
  EXPECT_FALSE(Exists(dir / "f"));
}

// The number goes before the last dot: a.tar.gz splits into "a.tar" and ".gz". A leading dot
// counts too, so .profile has an empty stem and becomes " (1).profile".
TEST(UniqueRestorePath, NumbersLikeTheHistoryView) {
  struct Case {
    std::vector<std::string> taken;
    std::string name;
    std::string want;
  } cases[] = {
      {{}, "photo.jpg", "photo.jpg"},
      {{"photo.jpg"}, "photo.jpg", "photo (1).jpg"},
      {{"photo.jpg", "photo (1).jpg"}, "photo.jpg", "photo (2).jpg"},
      {{"README"}, "README", "README (1)"},
      {{".profile"}, ".profile", " (1).profile"},
      {{"a.tar.gz"}, "a.tar.gz", "a.tar (1).gz"},
      {{"x.txt"}, "some/dir/x.txt", "x (1).txt"},  // only the last element counts
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& t : c.taken) WriteText(dir / t, "x");
    EXPECT_EQ(uniqueRestorePath(dir.path(), c.name), dir / c.want) << c.name;
  }
}

TEST(UniqueRestorePath, FallsBackToATimestampAfter1000) {
  TempDir dir;
  WriteText(dir / "n.txt", "x");
  // With n.txt itself this takes 1000 names, up to "n (999).txt".
  for (int i = 1; i <= 999; ++i) WriteText(dir / ("n (" + std::to_string(i) + ").txt"), "x");
  std::string got = uniqueRestorePath(dir.path(), "n.txt");
  // The digits vary between runs, so only the shape is checked.
  EXPECT_TRUE(std::regex_match(BaseName(got), std::regex(R"(n-\d{18,}\.txt)"))) << got;
  EXPECT_EQ(DirName(got), dir.path());
}

TEST(SanitizeVaultSegment, OneUnderscorePerCharacter) {
  EXPECT_EQ(sanitizeVaultSegment("0f8c-AB_z"), "0f8c-AB_z");
  EXPECT_EQ(sanitizeVaultSegment("a/b.c"), "a_b_c");
  EXPECT_EQ(sanitizeVaultSegment("../.."), "_____");
  // Each two-byte UTF-8 letter gives one underscore, as does the four-byte character below; bytes
  // that are not valid UTF-8 are replaced one by one.
  EXPECT_EQ(sanitizeVaultSegment("r\xc3\xa9sum\xc3\xa9"), "r_sum_");
  EXPECT_EQ(sanitizeVaultSegment("\xf0\x9f\x98\x80"), "_");
  EXPECT_EQ(sanitizeVaultSegment("\xff\xfe"), "__");
  EXPECT_EQ(sanitizeVaultSegment(""), "item");
}

}  // namespace
}  // namespace quornale::storage
