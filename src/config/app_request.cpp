/*
 * Turns a webview request into an entry of the asset table, and for an HTML page makes a content
 * security policy that fits that one response. asset_key_of_request reduces the address to a table
 * key, and serve_app_request tries the key and then its fallbacks. For a page,
 * replace_placeholders writes fresh nonces into the body and records them; page_policy then lists
 * the same nonces, with the table's hashes, in the policy. The numbers in the body and in the
 * policy have to match, so neither may be reused with another response.
 */
#include "config/app_request.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "util/crypto.hpp"
#include "util/log.hpp"

namespace orbelune::config {
namespace {

// The serving side belongs to the platform, so its lines stay out of the program's log file.
constexpr std::string_view kLogTarget = "platform::assets";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape is kept as it stands: it names no entry, so the request falls back.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits have to lie inside the text, so "%4" at the end is kept. A plus sign is copied
    // as it is: in a path it is no space. Decoding runs once: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // After a final semicolon start equals the size, which substr still accepts; the empty part
  // yields no name and is dropped. An empty policy likewise gives no directives.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    std::string_view part = policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    Directive directive;
    std::size_t pos = 0;
    while (pos < part.size()) {
      while (pos < part.size() && (part[pos] == ' ' || part[pos] == '\t' || part[pos] == '\n')) ++pos;
      std::size_t token_end = pos;
      while (token_end < part.size() && part[token_end] != ' ' && part[token_end] != '\t' && part[token_end] != '\n') {
        ++token_end;
      }
      if (token_end > pos) {
        std::string token(part.substr(pos, token_end - pos));
        if (directive.name.empty()) {
          directive.name = std::move(token);
        } else {
          directive.sources.push_back(std::move(token));
        }
      }
      pos = token_end;
    }
    if (!directive.name.empty()) directives.push_back(std::move(directive));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return directives;
}

void extend_directive(std::vector<Directive>& directives, std::string_view name,
                      const std::vector<std::uint64_t>& nonces, const std::vector<std::string_view>& hashes) {
  // With nothing to add the directive stays as it is. Browsers ignore 'unsafe-inline' once a
  // directive holds a nonce or hash, so adding one changes what its inline code may do.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back(Directive{std::string(name), {}});
    // push_back may move the elements, which makes the old iterator invalid.
    it = directives.end() - 1;
  }
  // A directive added here takes over from default-src for its kind, so without 'self' the page's
  // own files would be refused.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.insert(it->sources.begin(), "'self'");
  }
  // The same decimal text replace_placeholders writes into the body: nonce 258 becomes
  // 'nonce-258'.
  for (std::uint64_t nonce : nonces) it->sources.push_back("'nonce-" + std::to_string(nonce) + "'");
  for (std::string_view hash : hashes) it->sources.emplace_back(hash);
}

// Replaces every placeholder with its own fresh nonce; false when the random source fails.
bool replace_placeholders(std::vector<std::uint8_t>& body, std::string_view placeholder,
                          std::vector<std::uint64_t>& nonces, const NonceSource& nonce) {
  // A view into body, so body stays unchanged until the loop is done and the result is built in
  // out.
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (text.find(placeholder) == std::string_view::npos) return true;
  std::vector<std::uint8_t> out;
  out.reserve(body.size());
  std::size_t start = 0;
  while (true) {
    std::size_t hit = text.find(placeholder, start);
    std::size_t stop = hit == std::string_view::npos ? text.size() : hit;
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(start),
               body.begin() + static_cast<std::ptrdiff_t>(stop));
    if (hit == std::string_view::npos) break;
    auto value = nonce();
    // Leaves the body as it was, though nonces may already hold a few; serve_app_request gives up
    // the response then.
    if (!value) return false;
    nonces.push_back(*value);
    std::string decimal = std::to_string(*value);
    out.insert(out.end(), decimal.begin(), decimal.end());
    // The search goes on behind the placeholder in the old text, so inserted digits are not
    // scanned. A page with three placeholders gets three nonces.
    start = hit + placeholder.size();
  }
  body = std::move(out);
  return true;
}

// Extensions are in lower case, without a dot and sorted, as the binary search in content_type_of
// needs: a new entry goes in its place, like "woff" before "woff2".
struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Module scripts and audio worklets are refused by the webview unless served with a
// JavaScript type, so every script extension maps to one.
constexpr std::array kContentTypes = {
    ContentType{"avif", "image/avif"},
    ContentType{"cjs", "text/javascript; charset=utf-8"},
    ContentType{"css", "text/css; charset=utf-8"},
    ContentType{"gif", "image/gif"},
    ContentType{"htm", "text/html; charset=utf-8"},
    ContentType{"html", "text/html; charset=utf-8"},
    ContentType{"ico", "image/x-icon"},
    ContentType{"jpeg", "image/jpeg"},
    ContentType{"jpg", "image/jpeg"},
    ContentType{"js", "text/javascript; charset=utf-8"},
    ContentType{"json", "application/json"},
    ContentType{"map", "application/json"},
    ContentType{"mjs", "text/javascript; charset=utf-8"},
    ContentType{"mp3", "audio/mpeg"},
    ContentType{"mp4", "video/mp4"},
    ContentType{"ogg", "audio/ogg"},
    ContentType{"otf", "font/otf"},
    ContentType{"png", "image/png"},
    ContentType{"svg", "image/svg+xml"},
    ContentType{"ttf", "font/ttf"},
    ContentType{"txt", "text/plain; charset=utf-8"},
    ContentType{"wasm", "application/wasm"},
    ContentType{"wav", "audio/wav"},
    ContentType{"webm", "video/webm"},
    ContentType{"webmanifest", "application/manifest+json"},
    ContentType{"webp", "image/webp"},
    ContentType{"woff", "font/woff"},
    ContentType{"woff2", "font/woff2"},
    ContentType{"xml", "application/xml"},
};

}  // namespace

std::optional<std::uint64_t> system_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  // Failure is passed on as no value, so a page is refused rather than sent with a zero nonce.
  if (!ferrowind::util::random_bytes(bytes)) return std::nullopt;
  std::uint64_t value = 0;
  // The first byte ends up highest: in the last two places, 1 then 2 gives 1 * 256 + 2 = 258.
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

std::string asset_key_of_request(std::string_view request) {
  if (std::size_t cut = request.find_first_of("?#"); cut != std::string_view::npos) request = request.substr(0, cut);
  if (std::size_t scheme_end = request.find("://"); scheme_end != std::string_view::npos) {
    std::size_t path_start = request.find('/', scheme_end + 3);
    request = path_start == std::string_view::npos ? std::string_view{} : request.substr(path_start);
  }
  if (!request.empty() && request.back() == '/') request.remove_suffix(1);
  std::string path = percent_decode(request);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return "/" + path;
}

std::string_view content_type_of(std::string_view path) {
  // The dot is sought in the last part alone: "/v1.2/readme" has no extension.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  auto it = std::lower_bound(kContentTypes.begin(), kContentTypes.end(), extension,
                             [](const ContentType& entry, const std::string& key) { return entry.extension < key; });
  // lower_bound gives the first entry not below the key: "jsx" lands on "map", so equality has to
  // be tested.
  if (it == kContentTypes.end() || it->extension != extension) return "application/octet-stream";
  return it->type;
}

std::string page_policy(std::string_view policy, const std::vector<std::uint64_t>& script_nonces,
                        const std::vector<std::uint64_t>& style_nonces, std::span<const HashSource> page_hashes,
                        std::span<const HashSource> common_hashes) {
  std::vector<std::string_view> script_hashes;
  std::vector<std::string_view> style_hashes;
  for (auto list : {page_hashes, common_hashes}) {
    for (const HashSource& source : list) {
      (source.kind == HashKind::Script ? script_hashes : style_hashes).push_back(source.text);
    }
  }
  auto directives = split_policy(policy);
  extend_directive(directives, "script-src", script_nonces, script_hashes);
  extend_directive(directives, "style-src", style_nonces, style_hashes);
  std::string out;
  for (const Directive& directive : directives) {
    if (!out.empty()) out += ' ';
    out += directive.name;
    for (const std::string& source : directive.sources) {
      out += ' ';
      out += source;
    }
    out += ';';
  }
  return out;
}

std::expected<AppResponse, ServeError> serve_app_request(const AssetTable& assets, std::string_view policy,
                                                         std::string_view request, const NonceSource& nonce) {
  const std::string key = asset_key_of_request(request);
  // For "/docs" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html". The last
  // one answers an unknown path with the main page, so a missing "/x.png" comes back as HTML, not
  // as an error, while the table holds that page.
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& candidate = candidates[i];
    if (i > 0) {
      ferrowind::log::debug(kLogTarget, "asset fallback", ferrowind::log::kv("request", key),
                            ferrowind::log::kv("trying", candidate));
    }
    auto body = assets.load(candidate);
    if (!body) continue;
    AppResponse response;
    response.path = candidate;
    // Goes by the entry found, not by the request: "/docs" served from "/docs.html" is sent as
    // HTML.
    response.content_type = std::string(content_type_of(candidate));
    if (ends_with(candidate, ".html") && !policy.empty()) {
      std::vector<std::uint64_t> script_nonces;
      std::vector<std::uint64_t> style_nonces;
      // Has to run before page_policy, which needs the nonces filled here. A failure ends the
      // request instead of trying the next candidate.
      if (!replace_placeholders(*body, kScriptNoncePlaceholder, script_nonces, nonce) ||
          !replace_placeholders(*body, kStyleNoncePlaceholder, style_nonces, nonce)) {
        ferrowind::log::warn(kLogTarget, "no random source for page nonces", ferrowind::log::kv("path", candidate));
        return std::unexpected(ServeError{"no random source for page nonces"});
      }
      response.content_security_policy = page_policy(policy, script_nonces, style_nonces,
                                                     assets.hashes_of_page(candidate), assets.common_hashes);
    }
    response.body = std::move(*body);
    return response;
  }
  // Reached when "/index.html" is absent as well.
  ferrowind::log::warn(kLogTarget, "asset not found", ferrowind::log::kv("request", key));
  return std::unexpected(ServeError{"asset not found: " + key});
}

std::expected<AppResponse, ServeError> serve_app_request(const AppContext& context, std::string_view request) {
  return serve_app_request(context.assets, context.content_security_policy, request);
}

}  // namespace orbelune::config
