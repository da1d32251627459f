#include "asset_build.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "config/asset_table.hpp"

namespace orbelune::tools {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

struct Attribute {
  std::string name;  // lower-cased
  std::size_t name_end = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  bool has_value = false;
};

struct StartTag {
  std::size_t name_end = 0;  // just after the tag name
  std::size_t end = 0;       // just after '>' (or the end of the text)
  std::vector<Attribute> attributes;
};

// Reads the attributes of a start tag whose name ends at `pos`, as an HTML tokenizer would.
StartTag read_start_tag(std::string_view text, std::size_t pos) {
  StartTag tag;
  tag.name_end = pos;
  while (pos < text.size()) {
    while (pos < text.size() && (is_space(text[pos]) || text[pos] == '/')) ++pos;
    if (pos >= text.size()) break;
    if (text[pos] == '>') {
      tag.end = pos + 1;
      return tag;
    }
    Attribute attribute;
    std::size_t name_begin = pos;
    ++pos;  // the first character belongs to the name even if it is '='
    while (pos < text.size() && !is_space(text[pos]) && text[pos] != '/' && text[pos] != '>' && text[pos] != '=') ++pos;
    for (std::size_t i = name_begin; i < pos; ++i) attribute.name.push_back(lower(text[i]));
    attribute.name_end = pos;
    std::size_t after_name = pos;
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos < text.size() && text[pos] == '=') {
      ++pos;
      while (pos < text.size() && is_space(text[pos])) ++pos;
      attribute.has_value = true;
      if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
        char quote = text[pos++];
        attribute.value_begin = pos;
        while (pos < text.size() && text[pos] != quote) ++pos;
        attribute.value_end = pos;
        if (pos < text.size()) ++pos;
      } else {
        attribute.value_begin = pos;
        while (pos < text.size() && !is_space(text[pos]) && text[pos] != '>') ++pos;
        attribute.value_end = pos;
      }
    } else {
      pos = after_name;
    }
    tag.attributes.push_back(std::move(attribute));
  }
  tag.end = text.size();
  return tag;
}

// Where the raw text of a script or style element ends: its end tag, or the end of the text.
std::size_t raw_text_end(std::string_view text, std::size_t pos, std::string_view name) {
  while (pos < text.size()) {
    std::size_t lt = text.find("</", pos);
    if (lt == std::string_view::npos) break;
    std::size_t after = lt + 2 + name.size();
    if (starts_with_ci(text, lt + 2, name) &&
        (after >= text.size() || is_space(text[after]) || text[after] == '/' || text[after] == '>')) {
      return lt;
    }
    pos = lt + 2;
  }
  return text.size();
}

const Attribute* find_attribute(const StartTag& tag, std::string_view name) {
  for (const auto& attribute : tag.attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

std::string base64(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

bool is_page(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext;
  for (char c : path.substr(dot + 1)) ext.push_back(lower(c));
  return ext == "html" || ext == "htm";
}

// Bytes as a C++ string literal body; octal escapes are always three digits so that a
// following digit is never taken into the escape.
void append_literal(std::string& out, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kLine = 96;
  std::size_t column = 0;
  out += '"';
  for (std::uint8_t b : bytes) {
    if (column >= kLine) {
      out += "\"\n\"";
      column = 0;
    }
    if (b == '"' || b == '\\' || b == '?') {
      out += '\\';
      out += static_cast<char>(b);
      column += 2;
    } else if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
      column += 1;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", b);
      out += escape;
      column += 4;
    }
  }
  out += '"';
}

void append_text_literal(std::string& out, std::string_view text) {
  append_literal(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string script_hash_source(std::string_view text) {
  // The HTML parser turns CR LF and lone CR into LF before a script's text exists.
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised.push_back(text[i]);
    }
  }
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(normalised.data(), normalised.size(), digest, &length, EVP_sha256(), nullptr);
  return "'sha256-" + base64(std::span(digest, length)) + "'";
}

PreparedPage prepare_html(std::string_view html) {
  PreparedPage page;
  std::size_t copied = 0;  // html[0, copied) is already in page.html
  std::size_t pos = 0;
  while (pos < html.size()) {
    std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    if (html.compare(lt, 4, "<!--") == 0) {
      std::size_t close = html.find("-->", lt + 4);
      pos = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    std::string_view name;
    if (starts_with_ci(html, lt + 1, "script")) {
      name = "script";
    } else if (starts_with_ci(html, lt + 1, "style")) {
      name = "style";
    }
    std::size_t name_end = lt + 1 + name.size();
    if (name.empty() ||
        (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '/' && html[name_end] != '>')) {
      pos = lt + 1;
      continue;
    }
    StartTag tag = read_start_tag(html, name_end);
    std::size_t text_end = raw_text_end(html, tag.end, name);
    if (name == "script") {
      if (find_attribute(tag, "src") == nullptr) {
        page.script_hashes.push_back(script_hash_source(html.substr(tag.end, text_end - tag.end)));
      }
    } else {
      const std::string placeholder(config::kStyleNoncePlaceholder);
      const Attribute* nonce = find_attribute(tag, "nonce");
      if (nonce != nullptr && nonce->has_value) {
        page.html.append(html.substr(copied, nonce->value_begin - copied));
        page.html.append(placeholder);
        copied = nonce->value_end;
      } else if (nonce != nullptr) {
        page.html.append(html.substr(copied, nonce->name_end - copied));
        page.html.append("=\"" + placeholder + "\"");
        copied = nonce->name_end;
      } else {
        page.html.append(html.substr(copied, tag.name_end - copied));
        page.html.append(" nonce=\"" + placeholder + "\"");
        copied = tag.name_end;
      }
    }
    pos = text_end;
  }
  page.html.append(html.substr(copied));
  return page;
}

std::expected<std::vector<std::uint8_t>, std::string> compress(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()));
  std::size_t size = out.size();
  if (out.empty() ||
      BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, data.size(), data.data(), &size, out.data()) == BROTLI_FALSE) {
    return std::unexpected(std::string("brotli compression failed"));
  }
  out.resize(size);
  return out;
}

std::expected<std::vector<BuiltEntry>, std::string> build_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected("not a directory: " + dir.string());
  std::vector<BuiltEntry> entries;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
    if (!it->is_regular_file(ec)) continue;
    BuiltEntry entry;
    // Appended rather than "/" + relative: GCC 12 at -O3 sees a false overlap in that operator.
    const std::string relative = std::filesystem::relative(it->path(), dir, ec).generic_string();
    entry.path.reserve(relative.size() + 1);
    entry.path.push_back('/');
    entry.path += relative;
    if (ec) return std::unexpected("cannot relate " + it->path().string() + ": " + ec.message());
    auto data = read_file(it->path());
    if (!data) return std::unexpected("cannot read " + it->path().string());
    if (is_page(entry.path)) {
      PreparedPage page = prepare_html(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
      data->assign(page.html.begin(), page.html.end());
      entry.page = true;
      entry.script_hashes = std::move(page.script_hashes);
    }
    auto stored = compress(*data);
    if (!stored) return std::unexpected(stored.error() + ": " + entry.path);
    // The table is checked with the program's own decoder: a broken entry must stop the
    // build rather than be served as a missing file.
    auto back = config::decompress_asset(
        std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()), data->size());
    if (!back || *back != *data)
      return std::unexpected("compressed entry does not decompress to its file: " + entry.path);
    entry.size = data->size();
    entry.stored = std::move(*stored);
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const BuiltEntry& a, const BuiltEntry& b) { return a.path < b.path; });
  return entries;
}

std::string table_source(const std::vector<BuiltEntry>& entries, std::string_view function) {
  std::string out;
  out += "// Generated by tools/embed_assets from the web client's build; do not edit.\n";
  out += "#include \"config/asset_table.hpp\"\n\nnamespace orbelune::config {\nnamespace {\n\n";
  out += "constexpr char kStored[] =\n";
  std::size_t total = 0;
  for (const auto& entry : entries) total += entry.stored.size();
  if (total == 0) out += "\"\"";
  for (const auto& entry : entries) {
    append_literal(out, entry.stored);
    out += '\n';
  }
  out += ";\n\n";
  if (entries.empty()) {
    out += "constexpr std::span<const AssetEntry> kEntries{};\n";
  } else {
    out += "constexpr AssetEntry kEntries[] = {\n";
    std::size_t offset = 0;
    for (const auto& entry : entries) {
      out += "    {";
      append_text_literal(out, entry.path);
      out += ", std::string_view(kStored + " + std::to_string(offset) + ", " + std::to_string(entry.stored.size()) +
             "), " + std::to_string(entry.size) + "},\n";
      offset += entry.stored.size();
    }
    out += "};\n";
  }
  std::size_t pages = 0;
  std::string page_rows;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (!entry.page) continue;
    ++pages;
    std::string list = "{}";
    if (!entry.script_hashes.empty()) {
      list = "kHashes" + std::to_string(i);
      out += "constexpr HashSource " + list + "[] = {\n";
      for (const auto& hash : entry.script_hashes) {
        out += "    {HashKind::Script, ";
        append_text_literal(out, hash);
        out += "},\n";
      }
      out += "};\n";
    }
    page_rows += "    {";
    append_text_literal(page_rows, entry.path);
    page_rows += ", " + list + "},\n";
  }
  if (pages == 0) {
    out += "constexpr std::span<const PageHashes> kPages{};\n";
  } else {
    out += "constexpr PageHashes kPages[] = {\n" + page_rows + "};\n";
  }
  out += "\n}  // namespace\n\n";
  out += "AssetTable " + std::string(function) + "() { return AssetTable{kEntries, {}, kPages}; }\n\n";
  out += "}  // namespace orbelune::config\n";
  return out;
}

}  // namespace orbelune::tools
