/*
 * Checks page preparation on literal HTML strings, then checks a table of embedded assets against
 * the fixture directory read at run time. For each fixture page the test calls prepare_html on the
 * bytes from disk and expects the table to hold that same result, both the text and the script
 * hashes, so the two paths must agree. The last two tests call compress directly: one damages its
 * output before passing it to decompress_asset, the other inspects the stream's first byte. The
 * tests share no mutable state and can run in any order.
 */
#include "asset_build.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "config/asset_table.hpp"

namespace orbelune::config {
// Only declared here; the definition has to be linked in under this namespace and name.
AssetTable fixture_assets();
}

namespace orbelune::tools {
namespace {

// Digests worked out with `printf ... | openssl dgst -sha256 -binary | base64`.
constexpr const char* kEmpty = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
// Digest of the seven bytes {"a":1}, the script's text without its tags.
constexpr const char* kJson = "'sha256-AVq9f1zFei3ZS3WQ8ErYCEJzkF7jPsXOvq5iJ2qX+GI='";
constexpr const char* kCall = "'sha256-u0hEZo+vP4jlSWHVsZ/pT/SqeqZkZm10bvRFIjMF9R8='";
// Digest of a, a line feed and b, which is what both a\r\nb and a\rb become once line endings are
// normalised.
constexpr const char* kTwoLines = "'sha256-fhj3NzEbLcOy8mndeDlrA1HxT7Zu+oefdoyyMYGIPHg='";

TEST(PrepareHtml, ScriptHashesFollowTheDocument) {
  struct Case {
    const char* name;
    std::string html;
    // Compared as a whole vector, so a missing, extra or swapped hash fails the case.
    std::vector<std::string> hashes;
  };
  // The </scriptx> case takes its expectation from script_hash_source instead of a fixed digest,
  // so it checks where the script's text ends and leaves the digest itself to the other cases.
  const Case cases[] = {
      {"source attribute is never hashed", R"(<script src="/a.js">x();</script>)", {}},
      {"source attribute in any case, unquoted", R"(<script type=module SRC=/a.js></script>)", {}},
      {"structured data is hashed", R"(<script type="application/ld+json">{"a":1}</script>)", {kJson}},
      {"document order",
       R"(<script>x();</script><p></p><script type="application/ld+json">{"a":1}</script>)",
       {kCall, kJson}},
      {"empty inline script", "<script></script>", {kEmpty}},
      {"upper-case tag and spaced end tag", "<SCRIPT>x();</SCRIPT >", {kCall}},
      {"line endings as the parser sees them", "<script>a\r\nb</script><script>a\rb</script>", {kTwoLines, kTwoLines}},
      {"a comment hides its scripts", "<!-- <script>x();</script> --><script>x();</script>", {kCall}},
      {"a tag that only begins with script", "<scripts>x();</scripts>", {}},
      {"an end tag of another name does not end it",
       "<script>x();</scriptx></script>",
       {script_hash_source("x();</scriptx>")}},
      {"unterminated script runs to the end", "<script>x();", {kCall}},
  };
  for (const auto& c : cases) {
    PreparedPage page = prepare_html(c.html);
    EXPECT_EQ(page.script_hashes, c.hashes) << c.name;
    // Normalisation applies to the hashed text alone: a\r\nb is hashed with a single line feed,
    // yet the page must come back with its \r\n.
    EXPECT_EQ(page.html, c.html) << c.name << ": scripts leave the page unchanged";
  }
}

// An existing nonce, with or without a value, has to be replaced, since a second attribute of the
// same name would be ignored by an HTML parser. The tag's letter case and its other attributes
// stay as written.
TEST(PrepareHtml, InlineStylesGetTheNoncePlaceholder) {
  const std::string placeholder(config::kStyleNoncePlaceholder);
  struct Case {
    const char* html;
    std::string expected;
  };
  const Case cases[] = {
      {"<style>p{}</style>", "<style nonce=\"" + placeholder + "\">p{}</style>"},
      {"<STYLE media=\"screen\">p{}</STYLE>", "<STYLE nonce=\"" + placeholder + "\" media=\"screen\">p{}</STYLE>"},
      {"<style nonce=\"stale\">p{}</style>", "<style nonce=\"" + placeholder + "\">p{}</style>"},
      {"<style nonce>p{}</style>", "<style nonce=\"" + placeholder + "\">p{}</style>"},
      {"<style>a</style><style>b</style>",
       "<style nonce=\"" + placeholder + "\">a</style><style nonce=\"" + placeholder + "\">b</style>"},
      {"<link rel=\"stylesheet\" href=\"/a.css\"><stylesheet></stylesheet>",
       "<link rel=\"stylesheet\" href=\"/a.css\"><stylesheet></stylesheet>"},
      {"<script>'<style>'</script>", "<script>'<style>'</script>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepare_html(c.html).html, c.expected) << c.html;
  }
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<std::uint8_t> read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbedAssets, FixtureTreeRoundTrips) {
  const std::filesystem::path root = ASSET_FIXTURE_DIR;
  const config::AssetTable table = config::fixture_assets();
  std::set<std::string> seen;
  for (const auto& file : std::filesystem::recursive_directory_iterator(root)) {
    if (!file.is_regular_file()) continue;
    // Keys are the path below the root with forward slashes on every platform, so assets/noise.bin
    // becomes /assets/noise.bin.
    const std::string key = "/" + std::filesystem::relative(file.path(), root).generic_string();
    seen.insert(key);
    auto bytes = read(file.path());
    auto loaded = table.load(key);
    ASSERT_TRUE(loaded.has_value()) << key;
    if (key.ends_with(".html")) {
      PreparedPage page = prepare_html(std::string(bytes.begin(), bytes.end()));
      // Pages are compared with the prepared text because inline styles gain the nonce
      // placeholder; other files must match the disk byte for byte.
      EXPECT_EQ(std::string(loaded->begin(), loaded->end()), page.html) << key;
      auto hashes = table.hashes_of_page(key);
      std::vector<std::string> texts;
      for (const auto& h : hashes) {
        EXPECT_EQ(h.kind, config::HashKind::Script);
        texts.emplace_back(h.text);
      }
      EXPECT_EQ(texts, page.script_hashes) << key;
    } else {
      EXPECT_EQ(*loaded, bytes) << key;
    }
  }
  // Together with the set comparison below, equal counts rule out duplicate paths as well as
  // missing and surplus ones.
  ASSERT_EQ(table.entries.size(), seen.size());
  std::vector<std::string> paths;
  for (const auto& entry : table.entries) paths.emplace_back(entry.path);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), seen);
  EXPECT_TRUE(table.common_hashes.empty());

  EXPECT_EQ(table.hashes_of_page("/index.html").size(), 2u) << "ld+json and the plain inline script";
  EXPECT_TRUE(table.hashes_of_page("/splashscreen.html").empty());
  // Content that does not compress is stored in uncompressed meta-blocks.
  const config::AssetEntry* noise = table.find("/assets/noise.bin");
  ASSERT_NE(noise, nullptr);
  // Allows nine bytes beyond the original size: 1000 bytes of noise may take at most 1009 stored.
  EXPECT_LE(noise->stored.size(), noise->size + 9);
  // An empty file is still an entry and loads as zero bytes, unlike an unknown key, for which find
  // returns null.
  const config::AssetEntry* empty = table.find("/empty.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(table.load("/empty.txt")->size(), 0u);
  EXPECT_EQ(table.find("/missing"), nullptr);
  EXPECT_EQ(table.find("index.html"), nullptr) << "keys begin with a slash";
}

TEST(EmbedAssets, BrokenStreamsDoNotDecompress) {
  const std::string text(5000, 'a');
  auto stored = compress(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(stored.has_value());
  const std::string good(stored->begin(), stored->end());
  // Establishes that the intact stream decodes, so the refusals below come from the one change
  // each of them makes.
  ASSERT_TRUE(config::decompress_asset(good, text.size()).has_value());
  EXPECT_FALSE(config::decompress_asset(good.substr(0, good.size() - 1), text.size()).has_value()) << "truncated";
  EXPECT_FALSE(config::decompress_asset(good + "x", text.size()).has_value()) << "trailing bytes";
  // The size must match exactly: a stream of 5000 bytes is refused at 4999 and at 5001.
  EXPECT_FALSE(config::decompress_asset(good, text.size() - 1).has_value()) << "longer than recorded";
  EXPECT_FALSE(config::decompress_asset(good, text.size() + 1).has_value()) << "shorter than recorded";
  std::string flipped = good;
  // XOR with a non-zero value changes the byte whatever it held.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  auto corrupted = config::decompress_asset(flipped, text.size());
  // A damaged stream may still decode, so either an error or different bytes will do; only the
  // original text would be a failure.
  EXPECT_TRUE(!corrupted.has_value() || *corrupted != std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(EmbedAssets, StreamsUseTheLargeWindow) {
  // The window size is in the stream header: WBITS 22 is coded as the bits 0b0111 after a 1.
  std::vector<std::uint8_t> data(100000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  auto stored = compress(data);
  ASSERT_TRUE(stored.has_value());
  ASSERT_FALSE(stored->empty());
  const std::uint8_t first = (*stored)[0];
  ASSERT_EQ(first & 1, 1);
  // The expected value is 5, so with the leading 1 the low four bits of the first byte are 11 in
  // decimal.
  EXPECT_EQ((first >> 1) & 0x7, 22 - 17) << "WBITS = 17 + n for the 4-bit form";
}

}  // namespace
}  // namespace orbelune::tools
