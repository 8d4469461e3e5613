/*
 * Runs the storage helpers against real temporary folders and checks both the returned result and
 * what is left on disk, also after failures. The groups follow a file on its way to its place: its
 * name is validated, the target is inspected, then either a free name is chosen or the old file is
 * set aside behind a BackupHandle, which later cleans up or restores. ErrText compares the
 * helpers' own messages, while FindOsError compares the system's errno, so changing either one
 * breaks tests.
 */
#include "storage/fsatomic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "storage_test_util.hpp"

namespace quornale::storage {
namespace {

using testing::Exists;
using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Success becomes an empty string, so comparing with an expected message also fails when the call
// wrongly succeeded.
std::string ErrText(const Status& s) {
  return s ? "" : s.error().Text();
}
template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

// ---------------------------------------------------------------------------------------------
// Names

TEST(ValidateSingleName, RefusesEveryRuleBreak) {
  // The NUL case needs an explicit length of 3, or the string would end after "a". The \x7f
  // literal is split because "b" is a hex digit and would be read as part of the escape. 256 bytes
  // is one above the limit, and "caf\xc3" ends in the middle of a two-byte character.
  std::vector<std::string> refused = {
      "",
      ".",
      "..",
      "name.",
      "name ",
      "a/b",
      "a\\b",
      "a:b",
      "a\tb",
      "a\nb",
      std::string("a\0b", 3),
      "a\x7f"
      "b",
      std::string(256, 'x'),
      "\xff",
      "caf\xc3",
      "\xed\xa0\x80",  // lone surrogate
  };
  // The control byte sits between two letters, so a refusal can come only from that byte and not
  // from a rule about the end of the name.
  for (int c = 0; c < 32; ++c) refused.push_back(std::string("x") + static_cast<char>(c) + "y");
  for (const auto& name : refused) {
    EXPECT_EQ(ErrText(ValidateSingleName(name)), "invalid target file name") << "name: " << name;
  }
}

TEST(ValidateSingleName, AcceptsOrdinaryNames) {
  // 255 bytes made of 85 three-byte characters.
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\xe6\x97\xa5";
  ASSERT_EQ(cjk.size(), 255u);
  // Covers the near misses of the refused list: a leading instead of a trailing space, two dots
  // followed by a letter, and exactly 255 bytes both as single-byte and as three-byte characters.
  // The limit counts bytes, not characters.
  for (const std::string& name :
       {std::string(" leading space"), std::string(".profile"), std::string("résumé.pdf"),
        std::string("a b  c.txt"), std::string(255, 'x'), cjk, std::string("..a"),
        std::string("x~!@#$%^&*()[]{}'\";,<>?|=+.tar.gz")}) {
    EXPECT_TRUE(ValidateSingleName(name)) << "name: " << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Inspection

TEST(InspectTarget, ReportsWhatIsThereWithoutFollowingLinks) {
  TempDir dir;
  WriteText(dir / "file.txt", "12345");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/nonexistent/target", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "file.txt").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);

  // A missing target is a successful answer with Exists false and zero values. Callers can use
  // Path and Name from it to create the file.
  auto missing = InspectTarget(dir.path(), "nothing.txt");
  ASSERT_TRUE(missing) << ErrText(missing);
  EXPECT_EQ(missing->Path, dir / "nothing.txt");
  EXPECT_EQ(missing->Name, "nothing.txt");
  EXPECT_FALSE(missing->Exists || missing->IsDir || missing->IsSymlink || missing->Regular);
  EXPECT_EQ(missing->SizeBytes, 0);
  EXPECT_EQ(missing->ModifiedAtMilli, 0);

  auto file = InspectTarget(dir.path() + "//", "file.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Path, dir / "file.txt");  // cleaned
  EXPECT_TRUE(file->Exists && file->Regular);
  EXPECT_FALSE(file->IsDir || file->IsSymlink);
  EXPECT_EQ(file->SizeBytes, 5);
  struct stat sb {};
  ASSERT_EQ(::stat((dir / "file.txt").c_str(), &sb), 0);
  // Nanoseconds are cut down, not rounded: 1,999,999 ns count as 1 ms.
  EXPECT_EQ(file->ModifiedAtMilli, sb.st_mtim.tv_sec * 1000 + sb.st_mtim.tv_nsec / 1000000);

  auto sub = InspectTarget(dir.path(), "sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->Exists && sub->IsDir);
  EXPECT_FALSE(sub->Regular);

  // One link dangles and the other points to a regular file, yet both report the same flags. The
  // entry itself is described, so Regular stays false even where the link leads to a regular file.
  for (const char* name : {"dangling", "link"}) {
    auto l = InspectTarget(dir.path(), name);
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->Exists && l->IsSymlink) << name;
    EXPECT_FALSE(l->Regular || l->IsDir) << name;
  }

  // A pipe exists but sets none of the three kind flags, so code must not conclude from "not a
  // folder and not a link" that it has a regular file.
  auto pipe = InspectTarget(dir.path(), "pipe");
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(pipe->Exists);
  EXPECT_FALSE(pipe->Regular || pipe->IsDir || pipe->IsSymlink);

  EXPECT_EQ(ErrText(InspectTarget(dir.path(), "../escape")), "invalid target file name");
  EXPECT_EQ(ErrText(InspectTarget(dir.path(), "bad.")), "invalid target file name");

  // A folder that is a file makes the examination fail with the system's error.
  auto notDir = InspectTarget(dir / "file.txt", "x");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().FindOsError(), ENOTDIR);
}

// ---------------------------------------------------------------------------------------------
// Keep-both naming

TEST(KeepBothPath, NumbersTakenNames) {
  // The number goes before the last dot: archive.tar.gz gives "archive.tar (1).gz". A name whose
  // only dot comes first has no extension, so .profile gets its number at the end, while ..a
  // splits into "." and ".a". Names on disk and reserved names are skipped alike, which keeps two
  // pending files from being given the same path.
  struct Case {
    std::vector<std::string> onDisk;
    std::vector<std::string> reserved;
    std::string name;
    std::string want;
  } cases[] = {
      {{}, {}, "report.pdf", "report.pdf"},
      {{"report.pdf", "report (1).pdf"}, {}, "report.pdf", "report (2).pdf"},
      {{}, {"report.pdf"}, "report.pdf", "report (1).pdf"},
      {{"report.pdf"}, {"report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{".profile"}, {}, ".profile", ".profile (1)"},
      {{"README"}, {}, "README", "README (1)"},
      {{"archive.tar.gz"}, {}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"..a"}, {}, "..a", ". (1).a"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.onDisk) WriteText(dir / f, "x");
    std::set<std::string> reserved;
    // The reserved set holds full paths, not bare names, so the same name reserved in another
    // folder does not block this one.
    for (const auto& r : c.reserved) reserved.insert(dir / r);
    auto got = KeepBothPath(dir.path(), c.name, reserved);
    ASSERT_TRUE(got) << ErrText(got);
    EXPECT_EQ(*got, dir / c.want) << c.name;
  }
}

// The dangling link takes "a.txt" and the folder takes "a (1).txt", so the first free number is 2.
// A check that followed links would see the dangling one as free.
TEST(KeepBothPath, DanglingLinkAndFolderCountAsTaken) {
  TempDir dir;
  ASSERT_EQ(::symlink("/nonexistent", (dir / "a.txt").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "a (1).txt").c_str(), 0755), 0);
  auto got = KeepBothPath(dir.path(), "a.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dir / "a (2).txt");
}

TEST(KeepBothPath, TrimsLongStemsToStayWithin255Bytes) {
  TempDir dir;
  std::string longName = std::string(251, 'a') + ".txt";
  ASSERT_EQ(longName.size(), 255u);
  WriteText(dir / longName, "x");
  auto got = KeepBothPath(dir.path(), longName);
  ASSERT_TRUE(got) << ErrText(got);
  std::string base = BaseName(*got);
  // The suffix " (1).txt" is 8 bytes long, so 255 - 8 = 247 bytes remain for the stem, and four of
  // the 251 letters are dropped.
  EXPECT_EQ(base, std::string(247, 'a') + " (1).txt");
  EXPECT_EQ(base.size(), 255u);

  // A stem of 83 three-byte characters (249 bytes) + ".txt": the suffix " (1).txt" leaves 247
  // bytes, which ends inside the 83rd character, so the stem keeps 82 whole characters.
  std::string stem;
  for (int i = 0; i < 83; ++i) stem += "\xe6\x97\xa5";
  std::string mb = stem + ".txt";
  WriteText(dir / mb, "x");
  auto got2 = KeepBothPath(dir.path(), mb);
  ASSERT_TRUE(got2) << ErrText(got2);
  std::string base2 = BaseName(*got2);
  // 82 characters are 246 bytes, and with the 8-byte suffix the name has 254. The last byte stays
  // unused, because half a character would make the name invalid UTF-8.
  EXPECT_EQ(base2, stem.substr(0, 82 * 3) + " (1).txt");
  EXPECT_LE(base2.size(), 255u);
  EXPECT_TRUE(ValidateSingleName(base2));
}

TEST(KeepBothPath, GivesUpAfter999WithoutTrying1000) {
  TempDir dir;
  WriteText(dir / "x.bin", "x");
  std::set<std::string> reserved;
  // With x.bin on disk and the numbers 1 to 999 reserved, every permitted candidate is taken. "x
  // (1000).bin" would be free, so the error proves that the search stops before it.
  for (int n = 1; n <= 999; ++n) reserved.insert(dir / ("x (" + std::to_string(n) + ").bin"));
  EXPECT_EQ(ErrText(KeepBothPath(dir.path(), "x.bin", reserved)), "too many conflicting file names");
  // With 998 taken the 999th is still handed out.
  reserved.erase(dir / "x (999).bin");
  auto got = KeepBothPath(dir.path(), "x.bin", reserved);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dir / "x (999).bin");
}

TEST(KeepBothPath, RefusedNamesAndFileSystemErrors) {
  TempDir dir;
  EXPECT_EQ(ErrText(KeepBothPath(dir.path(), "a/b")), "invalid target file name");
  EXPECT_EQ(ErrText(KeepBothPath(dir.path(), std::string(256, 'n'))), "invalid target file name");
  // An extension so long that the numbered candidate passes 255 bytes: the file system refuses it.
  std::string longExt = "a." + std::string(253, 'e');
  ASSERT_EQ(longExt.size(), 255u);
  WriteText(dir / longExt, "x");
  auto got = KeepBothPath(dir.path(), longExt);
  // Trimming the stem cannot help here: " (1)" and the 254-byte extension alone make 258 bytes.
  // The error therefore comes from the system and is not the "too many conflicting file names"
  // message.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().FindOsError(), ENAMETOOLONG);
}

// ---------------------------------------------------------------------------------------------
// Replacement

TEST(SafeReplaceFile, KeepsABackupUntilCleanup) {
  TempDir dir;
  WriteText(dir / "doc.txt", "old", 0640);
  WriteText(dir / "staging/new", "new");
  auto h = SafeReplaceFile(dir / "staging/new", dir / "doc.txt");
  ASSERT_TRUE(h) << ErrText(h);
  EXPECT_EQ(h->TargetPath, dir / "doc.txt");
  // The backup lies next to the target and not in the staging folder, so bringing it back is a
  // rename within one folder.
  EXPECT_EQ(DirName(h->BackupPath), dir.path());
  // The 12 hex digits keep backups of the same file apart, and the leading dot hides them in
  // ordinary listings.
  EXPECT_TRUE(
      std::regex_match(BaseName(h->BackupPath), std::regex(R"(\.quornale-backup-[0-9a-f]{12}-doc\.txt)")))
      << h->BackupPath;
  EXPECT_EQ(ReadText(dir / "doc.txt"), "new");
  EXPECT_EQ(ReadText(h->BackupPath), "old");
  EXPECT_FALSE(Exists(dir / "staging/new"));
  std::string backup = h->BackupPath;
  ASSERT_TRUE(h->Cleanup());
  EXPECT_FALSE(Exists(backup));
  EXPECT_EQ(ReadText(dir / "doc.txt"), "new");
  EXPECT_TRUE(h->Cleanup());  // nothing left to do
}

TEST(SafeReplaceFile, RestoreBringsTheOldContentBack) {
  TempDir dir;
  WriteText(dir / "doc.txt", "old", 0640);
  WriteText(dir / "new", "new");
  auto h = SafeReplaceFile(dir / "new", dir / "doc.txt");
  ASSERT_TRUE(h);
  // Restore clears BackupPath on success, so the path has to be copied before the call to check
  // the disk afterwards.
  std::string backup = h->BackupPath;
  ASSERT_TRUE(h->Restore());
  EXPECT_EQ(ReadText(dir / "doc.txt"), "old");
  // The old mode returns together with the old content.
  EXPECT_EQ(ModeOf(dir / "doc.txt"), 0640u);
  EXPECT_FALSE(Exists(backup));
  EXPECT_TRUE(h->BackupPath.empty());
  EXPECT_TRUE(h->Restore());  // a second restore does nothing
  EXPECT_EQ(ReadText(dir / "doc.txt"), "old");
}

TEST(SafeReplaceFile, MissingTargetHasNoBackup) {
  TempDir dir;
  WriteText(dir / "new", "new");
  auto h = SafeReplaceFile(dir / "new", dir / "fresh.txt");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->BackupPath.empty());
  EXPECT_EQ(ReadText(dir / "fresh.txt"), "new");
  // An empty BackupPath means there is nothing to put back. Restore then reports success and
  // leaves the new file, so a caller that wants it gone must delete it itself.
  ASSERT_TRUE(h->Restore());  // does not undo a replacement without a previous file
  EXPECT_EQ(ReadText(dir / "fresh.txt"), "new");
}

TEST(SafeReplaceFile, RefusesNonRegularTargetsWithoutTouchingAnything) {
  TempDir dir;
  WriteText(dir / "new", "new");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  WriteText(dir / "folder/inside", "keep");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  WriteText(dir / "real", "real");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (dir / "dangling").c_str()), 0);
  // Links have their own message, whether they dangle or not. A pipe shares the wording for
  // directories, so the text alone does not tell that the target is a folder.
  struct Case {
    std::string target;
    std::string want;
  } cases[] = {
      {"folder", "cannot replace an existing directory"},
      {"pipe", "cannot replace an existing directory"},
      {"link", "symbolic links are not permitted"},
      {"dangling", "symbolic links are not permitted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(SafeReplaceFile(dir / "new", dir / c.target)), c.want) << c.target;
  }
  EXPECT_EQ(ReadText(dir / "new"), "new");
  EXPECT_EQ(ReadText(dir / "folder/inside"), "keep");
  EXPECT_EQ(ReadText(dir / "link"), "real");
  EXPECT_EQ(ReadText(dir / "real"), "real");
  // No backup was left anywhere.
  auto snap = WalkFolderNoSymlinks(dir / "folder");
  // The walk covers just this folder, since dir itself holds links and a pipe, which would end the
  // walk with an error.
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Entries.size(), 1u);
}

TEST(SafeReplaceFile, TooLongNameForABackupLeavesTheTargetUnchanged) {
  TempDir dir;
  // A backup name adds 30 bytes: 17 for ".quornale-backup-", 12 hex digits and one dash. A name of
  // 226 bytes gives 256 and is refused, while 225 gives exactly 255.
  std::string name = std::string(226, 'n');
  WriteText(dir / name, "old");
  WriteText(dir / "new", "new");
  auto h = SafeReplaceFile(dir / "new", dir / name);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().FindOsError(), ENAMETOOLONG);
  EXPECT_EQ(ReadText(dir / name), "old");
  EXPECT_EQ(ReadText(dir / "new"), "new");
  // 225 bytes still fit.
  std::string fits = std::string(225, 'n');
  WriteText(dir / fits, "old");
  auto ok = SafeReplaceFile(dir / "new", dir / fits);
  ASSERT_TRUE(ok) << ErrText(ok);
  EXPECT_EQ(BaseName(ok->BackupPath).size(), 255u);
}

TEST(SafeReplaceFile, FailedMovePutsTheOldFileBack) {
  TempDir dir;
  WriteText(dir / "doc.txt", "old");
  // The source is missing, so the new file can never arrive. The target must end up as it was, and
  // the single entry found by the walk below rules out a forgotten backup.
  auto h = SafeReplaceFile(dir / "no-such-source", dir / "doc.txt");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().FindOsError(), ENOENT);
  EXPECT_EQ(ReadText(dir / "doc.txt"), "old");
  auto snap = WalkFolderNoSymlinks(dir.path());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Entries.size(), 1u);  // no backup left behind
}

TEST(BackupHandle, FailedRestoreLeavesTheBackup) {
  TempDir dir;
  WriteText(dir / "doc.txt", "old");
  WriteText(dir / "new", "new");
  auto h = SafeReplaceFile(dir / "new", dir / "doc.txt");
  ASSERT_TRUE(h);
  std::string backup = h->BackupPath;
  // The folder of the target vanished meanwhile (moved away): the rename cannot succeed.
  BackupHandle moved = *h;
  moved.TargetPath = dir / "gone/doc.txt";
  EXPECT_FALSE(moved.Restore());
  EXPECT_EQ(moved.BackupPath, backup);
  EXPECT_EQ(ReadText(backup), "old");
}

// ---------------------------------------------------------------------------------------------
// Folder walk

TEST(WalkFolderNoSymlinks, ListsDepthFirstInLexicalOrder) {
  TempDir dir;
  std::string root = dir / "Photos";
  WriteText(root + "/b/c.txt", "ccc");
  WriteText(root + "/a.txt", "a");
  WriteText(root + "/B", "BB");
  WriteText(root + "/b/a/deep.bin", "dddd");
  ASSERT_EQ(::mkdir((root + "/empty").c_str(), 0755), 0);
  auto snap = WalkFolderNoSymlinks(root + "/./");
  ASSERT_TRUE(snap) << ErrText(snap);
  EXPECT_EQ(snap->RootName, "Photos");
  std::vector<std::tuple<std::string, bool, int64_t>> got;
  for (const auto& e : snap->Entries) {
    got.emplace_back(e.RelPath, e.Directory, e.SizeBytes);
    EXPECT_EQ(e.FullPath, root + "/" + e.RelPath);
  }
  // Order is by byte value, so "B" comes before "a.txt". A folder is listed before its content,
  // and the whole of b/a comes before b/c.txt. Someone creating entries in this order finds each
  // parent already there.
  std::vector<std::tuple<std::string, bool, int64_t>> want = {
      {"B", false, 2},    {"a.txt", false, 1},        {"b", true, 0},
      {"b/a", true, 0},   {"b/a/deep.bin", false, 4}, {"b/c.txt", false, 3},
      {"empty", true, 0},
  };
  EXPECT_EQ(got, want);
  // 2 + 1 + 4 + 3 bytes from the four files; folders count as 0.
  EXPECT_EQ(snap->TotalBytes, 10);
}

TEST(WalkFolderNoSymlinks, EmptySubfoldersTotalZero) {
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir / "root/x/y", 0755));
  ASSERT_TRUE(MkdirAll(dir / "root/z", 0755));
  auto snap = WalkFolderNoSymlinks(dir / "root");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Entries.size(), 3u);
  EXPECT_EQ(snap->TotalBytes, 0);
}

TEST(WalkFolderNoSymlinks, RelativeRootGivesAbsolutePaths) {
  TempDir dir;
  WriteText(dir / "rel/f", "x");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto snap = WalkFolderNoSymlinks("rel");
  // The working directory belongs to the whole process, so it is set back before an assertion can
  // leave the test. The absolute FullPath must stay valid after this change.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Entries.size(), 1u);
  EXPECT_EQ(snap->Entries[0].FullPath, dir / "rel/f");
}

TEST(WalkFolderNoSymlinks, RefusesLinksSpecialFilesAndBadRoots) {
  TempDir dir;
  WriteText(dir / "withlink/a/b/file", "x");
  ASSERT_EQ(::symlink("/etc", (dir / "withlink/a/b/zlink").c_str()), 0);
  WriteText(dir / "withpipe/sub/ok", "x");
  ASSERT_EQ(::mkfifo((dir / "withpipe/sub/pipe").c_str(), 0644), 0);
  WriteText(dir / "plain.txt", "x");
  ASSERT_TRUE(MkdirAll(dir / "real", 0755));
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "rootlink").c_str()), 0);
  ASSERT_TRUE(MkdirAll(dir / "bad:name", 0755));
  ASSERT_TRUE(MkdirAll(dir / "trailing.", 0755));
  // The link in the first tree lies two folders down, so the whole tree has to be searched. The
  // special file is named relative to the root. A root that is itself a link is refused although
  // it leads to a real folder, and the root's own name must pass the same rules as a file name.
  struct Case {
    std::string root;
    std::string want;
  } cases[] = {
      {dir / "withlink", "symbolic links are not permitted"},
      {dir / "withpipe", "unsupported special file: sub/pipe"},
      {dir / "plain.txt", "selected path is not a directory"},
      {dir / "rootlink", "symbolic links are not permitted"},
      {dir / "bad:name", "invalid target file name"},
      {dir / "trailing.", "invalid target file name"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(WalkFolderNoSymlinks(c.root)), c.want) << c.root;
  auto missing = WalkFolderNoSymlinks(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExistError(missing.error()));
}

TEST(WalkFolderNoSymlinks, UnreadableFolderEndsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir / "root/locked", 0755));
  // Mode 0 prevents listing the folder. It is opened again directly after the walk, before any
  // assertion can end the test, so that the temporary tree can still be removed.
  ASSERT_EQ(::chmod((dir / "root/locked").c_str(), 0), 0);
  auto snap = WalkFolderNoSymlinks(dir / "root");
  ::chmod((dir / "root/locked").c_str(), 0755);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().FindOsError(), EACCES);
}

// ---------------------------------------------------------------------------------------------
// Durable writes and renames

TEST(WriteFileAtomic, ReplacesWholeWithExactMode) {
  TempDir dir;
  std::string path = dir / "settings.json";
  // A stale temporary file with other bits must not leak its mode into the result.
  WriteText(path + ".tmp", "stale stale stale", 0666);
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600));
  EXPECT_EQ(ReadText(path), "first");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(Exists(path + ".tmp"));
  // 3 << 20 is 3,145,728 bytes, large enough to show a write that stops early. The mode changes
  // from 0600 to 0644, so it comes from the argument and not from the file being replaced.
  ASSERT_TRUE(WriteFileAtomic(path, std::string(3 << 20, 'z'), 0644));
  EXPECT_EQ(ReadText(path).size(), 3u << 20);
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST(WriteFileAtomic, FailureLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  // The parent folder is not created on the way; callers have to make it first.
  auto r = WriteFileAtomic(dir / "missing/x.json", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().FindOsError(), ENOENT);
  // The target is a folder: the rename fails, the temporary file is removed.
  ASSERT_TRUE(MkdirAll(dir / "dir.json/inner", 0755));
  ASSERT_FALSE(WriteFileAtomic(dir / "dir.json", "data"));
  EXPECT_FALSE(Exists(dir / "dir.json.tmp"));
  EXPECT_TRUE(Exists(dir / "dir.json/inner"));
}

TEST(RenameNoReplace, RefusesAnExistingTargetDistinctly) {
  TempDir dir;
  WriteText(dir / "a", "A");
  WriteText(dir / "b", "B");
  auto r = RenameNoReplace(dir / "a", dir / "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExistsError(r.error()));
  EXPECT_EQ(ReadText(dir / "a"), "A");
  EXPECT_EQ(ReadText(dir / "b"), "B");

  ASSERT_TRUE(MkdirAll(dir / "d1/x", 0755));
  // d2 is left empty on purpose: a plain rename may replace an empty folder, so only a call that
  // really refuses existing targets passes.
  ASSERT_TRUE(MkdirAll(dir / "d2", 0755));
  auto d = RenameNoReplace(dir / "d1", dir / "d2");
  ASSERT_FALSE(d);
  EXPECT_TRUE(IsExistsError(d.error()));
  EXPECT_TRUE(Exists(dir / "d1/x"));

  ASSERT_TRUE(RenameNoReplace(dir / "a", dir / "c"));
  EXPECT_EQ(ReadText(dir / "c"), "A");
  ASSERT_TRUE(RenameNoReplace(dir / "d1", dir / "d3"));
  EXPECT_TRUE(Exists(dir / "d3/x"));
  auto missing = RenameNoReplace(dir / "nothing", dir / "e");
  ASSERT_FALSE(missing);
  // A missing source must not look like a taken target, or a caller would go on trying other names
  // for a file that is not there.
  EXPECT_FALSE(IsExistsError(missing.error()));
  EXPECT_TRUE(IsNotExistError(missing.error()));
}

TEST(Paths, CleanJoinDirBase) {
  struct Case {
    std::string in, want;
  } clean[] = {{"", "."},        {"/", "/"},      {"a//b/", "a/b"},  {"/a/./b/../c", "/a/c"},
               {"../x", "../x"}, {"/../x", "/x"}, {"a/../..", ".."}, {"./", "."}};
  // Cleaning works on the text alone. A ".." directly below the root is dropped, so "/../x" gives
  // "/x", while a relative path keeps what it cannot resolve, so "a/../.." gives "..".
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("/a/b", "c"), "/a/b/c");
  // A leading slash in the second part does not restart at the root, but ".." in it still climbs,
  // as the next line shows.
  EXPECT_EQ(JoinPath("/a/b/", "/c"), "/a/b/c");
  EXPECT_EQ(JoinPath("/a", "../b"), "/b");
  EXPECT_EQ(DirName("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(DirName("c.txt"), ".");
  EXPECT_EQ(DirName("/c"), "/");
  EXPECT_EQ(BaseName("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
}

TEST(RemoveAll, DeletesTreesWithoutFollowingLinks) {
  TempDir dir;
  WriteText(dir / "keep/precious", "p");
  WriteText(dir / "tree/a/b/file", "x");
  // The link inside the tree leads to a folder outside it. Only the link may go; following it
  // would delete "precious".
  ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "tree/a/link").c_str()), 0);
  ASSERT_TRUE(RemoveAll(dir / "tree"));
  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_EQ(ReadText(dir / "keep/precious"), "p");
  EXPECT_TRUE(RemoveAll(dir / "tree"));  // missing is fine
}

TEST(RandomHexToken, LowercaseHexOfTwiceTheLength) {
  // The argument counts random bytes, and each becomes two digits: 6 bytes give 12 characters.
  // With 48 random bits, two equal tokens in a row are practically ruled out.
  std::string a = randomHexToken(6);
  std::string b = randomHexToken(6);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{12}")));
  EXPECT_NE(a, b);
  EXPECT_EQ(randomHexToken(32).size(), 64u);
}

}  // namespace
}  // namespace quornale::storage
