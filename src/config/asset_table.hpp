#pragma once

// The embedded web client: a read-only table of Brotli-compressed files made when the program
// is built (tools/embed_assets.cpp). The table is constant data sorted by path, so finding an
// entry costs a binary search and no allocation; content is decompressed on each request and
// never cached.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orbelune::config {

// Written into every inline <style> of a page at build time and replaced by a fresh nonce each
// time the page is served; a page may carry the script placeholder the same way.
inline constexpr std::string_view kStyleNoncePlaceholder = "__ORBELUNE_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__ORBELUNE_SCRIPT_NONCE__";

enum class HashKind : std::uint8_t { Script, Style };

// A policy source such as 'sha256-<Base64 of the digest>'.
struct HashSource {
  HashKind kind;
  std::string_view text;
};

struct AssetEntry {
  std::string_view path;    // begins with "/", slashes as separators
  std::string_view stored;  // one complete Brotli stream
  std::size_t size;         // length once decompressed
};

struct PageHashes {
  std::string_view page;  // the page's path, e.g. "/index.html"
  std::span<const HashSource> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;        // sorted by path (byte order)
  std::span<const HashSource> common_hashes;  // apply to every page
  std::span<const PageHashes> page_hashes;    // sorted by page

  const AssetEntry* find(std::string_view path) const;
  // The decompressed bytes; none when the path is absent or its stream is broken.
  std::optional<std::vector<std::uint8_t>> load(std::string_view path) const;
  // The page's own hash sources (empty when it has none); the common ones are separate.
  std::span<const HashSource> hashes_of_page(std::string_view page) const;
};

// Decompresses one stored stream that must come out exactly `size` bytes long.
std::optional<std::vector<std::uint8_t>> decompress_asset(std::string_view stored, std::size_t size);

}  // namespace orbelune::config
