#pragma once
// Test data shared by the receiver and reliability tests: manifest builders for what a sender
// offers, exact snapshots of a folder tree for "nothing changed" checks, and staging leftovers.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/manifest.hpp"

namespace quornale::testing {

// A file (or text) item with a fresh transfer id and the sha256 of content.
protocol::Manifest FileManifest(const std::string& name, std::string_view content);
protocol::Manifest TextManifest(std::string_view content);
struct FolderFile {
  std::string path;
  bool directory = false;
  std::string content;
};
// A folder item; stream receives the bytes the sender sends for it (the files in order).
protocol::Manifest FolderManifest(const std::string& name, const std::vector<FolderFile>& files,
                                  std::string* stream = nullptr);
// A batch of items whose streams, joined in order, are stream.
protocol::Manifest BatchManifest(std::vector<protocol::Manifest> items, std::string_view stream);

// Every entry below dir: relative path -> "d<mode>" for folders, "l:<target>" for links or
// "<mode>:<sha256>" for files.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir);

// Entries directly in dir whose name starts with ".quornale-staging-": an upload's staging
// folders, which must be gone once it has ended.
std::vector<std::string> StagingLeftovers(const std::filesystem::path& dir);

}  // namespace quornale::testing
