#pragma once
// File-system rules that protect the user's folders: which single names may be created, how a free
// name is found when both files are kept, how an existing file is replaced so that the replacement
// can be undone, how a folder chosen for sending is walked without following symbolic links, and
// where the per-user configuration and receive folders live. Plus the durable-write and no-replace
// rename helpers every writer of the core uses.
//
// Every operation is a plain function without shared state; call it from any thread.
#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quornale::storage {

// Fixed messages of this unit.
inline constexpr const char* kErrInvalidName = "invalid target file name";
inline constexpr const char* kErrTooManyConflicts = "too many conflicting file names";
inline constexpr const char* kErrSymlink = "symbolic links are not permitted";
inline constexpr const char* kErrReplaceDirectory = "cannot replace an existing directory";
inline constexpr const char* kErrNotDirectory = "selected path is not a directory";
inline constexpr const char* kErrSpecialFilePrefix = "unsupported special file: ";  // + relative path

// Names of files the commit leaves beside the target while a replacement is in progress.
inline constexpr const char* kBackupPrefix = ".quornale-backup-";

// ---------------------------------------------------------------------------------------------
// Names

// Ok when the name may be created as one entry inside a folder; "invalid target file name"
// otherwise (empty, ".", "..", over 255 bytes, invalid UTF-8, ending in "." or space, or holding
// "/", "\", ":", a control character or DEL).
Status ValidateSingleName(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Inspection and keep-both naming

struct TargetInfo {
  std::string Path;     // cleaned join of folder and name
  std::string Name;     // the name passed in
  bool Exists = false;  // examined without following a symbolic link
  bool IsDir = false;
  bool IsSymlink = false;
  int64_t SizeBytes = 0;
  int64_t ModifiedAtMilli = 0;
  bool Regular = false;  // a plain file: no directory, link, pipe, socket or device bit
};

Result<TargetInfo> InspectTarget(std::string_view folder, std::string_view name);

// A full path inside folder that is free: the name itself, else "stem (N).ext" for N = 1..999
// (stem trimmed on character boundaries so the name stays within 255 bytes). A path is taken when
// it is in `reserved` or anything exists there (a dangling link counts). The reserved set is only
// read; the caller adds each path it then uses.
Result<std::string> KeepBothPath(std::string_view folder, std::string_view name);
Result<std::string> KeepBothPath(std::string_view folder, std::string_view name,
                                 const std::set<std::string>& reserved);

// ---------------------------------------------------------------------------------------------
// Replacement with undo

// The undo record of one replacement. Consumed by exactly one of Restore or Cleanup.
struct BackupHandle {
  std::string TargetPath;
  std::string BackupPath;  // empty when there was no previous file or after a successful Restore

  // Puts the previous file back in place of the target (deleting what is there now). Does nothing
  // when BackupPath is empty. On failure the backup stays where it is.
  Status Restore();
  // Deletes the backup once the caller's whole operation has succeeded. A missing backup is fine.
  Status Cleanup();
};

// Moves the finished file at source to target (same volume, by renaming), keeping any previous
// regular file at target as ".quornale-backup-<12 hex>-<name>" beside it. Refuses a symbolic link
// target ("symbolic links are not permitted") and a directory or other non-regular target
// ("cannot replace an existing directory"). A failure has changed nothing or has already tried to
// put the old file back.
Result<BackupHandle> SafeReplaceFile(std::string_view source, std::string_view target);

// ---------------------------------------------------------------------------------------------
// Randomness

// nBytes from the cryptographic random source as 2*nBytes lowercase hex digits.
std::string randomHexToken(size_t nBytes);

// ---------------------------------------------------------------------------------------------
// Folder walk for sending

struct FolderSnapshotEntry {
  std::string RelPath;   // relative to the walked folder, "/" separated
  std::string FullPath;  // absolute path on disk
  bool Directory = false;
  int64_t SizeBytes = 0;  // 0 for directories
};

struct FolderSnapshot {
  std::string RootName;                      // last element of the root, a valid single name
  std::vector<FolderSnapshotEntry> Entries;  // depth first, lexical order, directory before contents
  int64_t TotalBytes = 0;                    // sum of the files' sizes
};

// Walks root without following links. Fails with "symbolic links are not permitted" for a link at
// the root or anywhere below, "selected path is not a directory", "unsupported special file: <rel>"
// for a pipe, socket or device below the root, or the system's error.
Result<FolderSnapshot> WalkFolderNoSymlinks(std::string_view root);

// ---------------------------------------------------------------------------------------------
// Folder locations (platform specific: dirs_linux.cpp, dirs_darwin.cpp)

// Per-user configuration folder for appName, created (with parents) as 0700 if missing.
// Linux: $XDG_CONFIG_HOME/<appName> (default ~/.config/<appName>).
Result<std::string> AppConfigDir(std::string_view appName);
// Default receive folder for appName, created (with parents) as 0755 if missing.
// Linux: the XDG download folder ($XDG_DOWNLOAD_DIR, then user-dirs.dirs, default ~/Downloads)
// joined with appName.
Result<std::string> DefaultReceiveDir(std::string_view appName);
// The user's home folder ($HOME, then the password database).
Result<std::string> HomeDir();

// ---------------------------------------------------------------------------------------------
// Durable writes and renames for every writer of the core (settings, identity, history, commit)

// Writes bytes to "<path>.tmp" with permission mode, flushes it to stable storage, renames it over
// path and flushes the folder, so a crash leaves either the old or the new content, never a torn
// file. The temporary file is removed on failure. With syncFolder false the folder is not
// flushed: the file is still never torn, but a crash may bring back the previous content — for
// frequent rewrites whose loss costs nothing (progress figures).
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0600,
                       bool syncFolder = true);

// Renames from to `to` only when nothing exists at `to` (renameat2 RENAME_NOREPLACE, with a
// link/unlink fallback for files on file systems without it). When something is there the error
// is an OS error with EEXIST; test it with IsExistsError.
Status RenameNoReplace(const std::string& from, const std::string& to);
bool IsExistsError(const Error& err);
// True when the error is, or wraps, "no such file or directory".
bool IsNotExistError(const Error& err);

// Flushes a folder's entries (after a rename or create inside it) to stable storage.
Status SyncDir(const std::string& dir);

// Reads a whole file (refuses nothing; the caller bounds sizes where it matters).
Result<std::string> ReadFile(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Moving across file systems (fsatomic_copy.cpp)

struct MoveOutcome {
  Status status = Ok();
  // The content is complete at the target. After a cross-volume copy this can be true while
  // status reports that the source could not be deleted: the caller must then treat the target
  // as the item's place, or it would lose track of the only complete copy.
  bool landed = false;
};
// Renames source to target when nothing is at target; across file systems copies (files keep
// their permission bits, data is flushed, links stay links) under a temporary name beside the
// target, renames that into place and then deletes the source.
MoveOutcome moveFileOrDirEx(const std::string& source, const std::string& target);
// The same, for callers that need only the outcome.
Status moveFileOrDir(const std::string& source, const std::string& target);
// Copies one file to target (created or truncated with perm & 0777), flushed to stable storage.
Status copySingleFile(const std::string& source, const std::string& target, mode_t perm);

// Small path and tree helpers shared by the storage users.
// Lexical cleaning with the usual rules ("." and ".." resolved, duplicate "/" removed; "" -> ".").
std::string CleanPath(std::string_view path);
// CleanPath of a + "/" + b (b's leading "/" does not make it absolute).
std::string JoinPath(std::string_view a, std::string_view b);
// Folder part (CleanPath of everything before the last "/") and last element of a path.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// Creates path and every missing parent with mode; an existing directory is fine.
Status MkdirAll(const std::string& path, mode_t mode);
// Deletes path and everything below it without following links; a missing path is fine.
Status RemoveAll(const std::string& path);
// The names in a folder, without "." and "..", in the order the file system gives them.
Result<std::vector<std::string>> ListNames(const std::string& dir);

}  // namespace quornale::storage
