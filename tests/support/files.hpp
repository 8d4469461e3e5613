#pragma once
// Small file helpers for tests: whole-file reads and writes, permission bits, deterministic
// content and folder trees. The readers report a missing file by their result (an empty string,
// mode 0), so that the test's own assertion says what went wrong.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

namespace quornale::testing {

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content, making its parent folders first.
inline void WriteFile(const std::filesystem::path& p, std::string_view content) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The permission bits of p itself (a link is not followed); 0 when it does not exist.
inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat sb {};
  if (::lstat(p.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

// Deterministic content of n bytes that differs from one seed to the next (xorshift), so that a
// misplaced or repeated block shows in any comparison.
inline std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

// Every entry below root: relative path -> content, or "/" for a folder. For comparing trees
// whose modes do not matter (Snapshot in test_data.hpp compares modes and digests).
inline std::map<std::string, std::string> Tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "/" : ReadFile(e.path());
  }
  return out;
}

}  // namespace quornale::testing
