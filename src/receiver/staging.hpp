#pragma once
// The staging side of an upload: one private folder inside the receive folder, one sink per item
// (a file, a folder with its listing, or a text in memory), the stream's bytes routed to the items
// by their declared sizes and hashed on the way. Nothing here touches the receive folder itself;
// the staging folder and whatever is left in it are removed when the StagingArea is destroyed.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "protocol/manifest.hpp"
#include "receiver/receiver_impl.hpp"

namespace quornale::receiver {

class StagingArea {
 public:
  // items: the manifest's items in order (they must outlive the area). syncFiles: flush each
  // finished file to stable storage before it can be committed.
  StagingArea(const std::vector<protocol::Manifest>& items, bool syncFiles);
  ~StagingArea();
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;

  // Each step fails with the data channel's close reason as the error's text (a fixed text the
  // peer may see) and, where there is one, the local cause wrapped inside it for the log.

  // Lays out every item's sink inside the (already created, empty) staging folder. Reasons:
  // "could not create staging directory", "staging open failed", "folder staging failed",
  // "folder subdir failed", "empty file create failed".
  Status Create(const std::string& stagingDir);

  // Routes the next bytes of the stream to the items. Reasons: "unexpected extra payload",
  // "disk write error", "folder write error".
  Status Write(std::span<const uint8_t> bytes);

  // At END: closes every file and checks each item's digest and each text's UTF-8. With a single
  // item the root stream is the item stream, so rootHex stands in for its digest. Reasons:
  // "item SHA-256 mismatch", "invalid UTF-8 text payload", "disk write error", "folder write error".
  Status Finish(const std::string& rootHex);

  // The staged items for the commit (valid after a successful Finish).
  std::vector<StagedItem> Staged() const;

  const std::string& Dir() const { return dir_; }

 private:
  struct Sink;
  Status writeFolder(Sink& s, std::span<const uint8_t> bytes);
  void closeHandles();

  std::vector<std::unique_ptr<Sink>> sinks_;
  int rootFd_ = -1;  // the staging folder, open for the area's life
  size_t current_ = 0;
  bool singleItem_ = false;
  bool syncFiles_ = false;
  std::string dir_;
};

// Creates relPath (a checked listing path) below the directory open at rootFd, one segment at a
// time without following symbolic links, so that nothing named in a listing can reach outside.
// Every created directory gets mode 0755.
Status MkdirBeneath(int rootFd, const std::string& relPath);
// Opens (creating new, O_EXCL) the file relPath below rootFd the same way, with mode 0644.
Result<int> CreateFileBeneath(int rootFd, const std::string& relPath);

}  // namespace quornale::receiver
