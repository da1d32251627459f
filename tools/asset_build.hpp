#pragma once

// Build-time side of the embedded web client: page preparation, compression and the
// generated table source. Used by the embed_assets tool and its tests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbelune::tools {

struct PreparedPage {
  std::string html;                        // with nonce placeholders on inline styles
  std::vector<std::string> script_hashes;  // 'sha256-...' of each inline script, in document order
};

// Inline <style> elements get the style-nonce placeholder; each <script> without a src
// attribute, of any type, contributes the hash of its text as the browser sees it.
PreparedPage prepare_html(std::string_view html);

// 'sha256-<Base64>' of the text after the HTML parser's newline normalisation.
std::string script_hash_source(std::string_view text);

// One Brotli stream, quality 11, 22-bit window.
std::expected<std::vector<std::uint8_t>, std::string> compress(std::span<const std::uint8_t> data);

struct BuiltEntry {
  std::string path;                        // "/" + path below the build directory
  std::vector<std::uint8_t> stored;        // Brotli stream
  std::size_t size = 0;                    // decompressed length
  bool page = false;                       // an HTML page
  std::vector<std::string> script_hashes;  // pages only
};

// Walks the directory, prepares and compresses every file and checks that each stream
// decompresses to exactly the prepared bytes. Entries come out sorted by path.
std::expected<std::vector<BuiltEntry>, std::string> build_entries(const std::filesystem::path& dir);

// The C++ source of the table: defines `orbelune::config::AssetTable <function>()`.
std::string table_source(const std::vector<BuiltEntry>& entries, std::string_view function);

}  // namespace orbelune::tools
