/*
 * Assembles the read-only program settings from compiled-in values, with the version and address
 * parsers they depend on. build_app_context fills an AppContext in one pass and hands it back
 * whole, or an error in its place when a text does not parse. SemanticVersion::parse keeps
 * pre-release and build text apart from the numbers, which lets compare_precedence weigh the
 * pre-release and pass over the build. The policy text made here is a base: page_policy in
 * app_request.cpp takes it apart and adds a page's nonces and hashes.
 */
#include "config/app_context.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/build_settings.hpp"
#include "config/window_icon.hpp"
#include "platform/platform.hpp"

namespace orbelune::config {
namespace {

constexpr std::string_view kDevServerAddress = "http://localhost:5173/";
#ifdef NDEBUG
constexpr bool kDevelopmentBuild = ORBELUNE_DEV_SERVER;
#else
constexpr bool kDevelopmentBuild = true;
#endif

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Semantic versions forbid leading zeros in numeric parts.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so the end test is what refuses
  // "4x"; a value past 64 bits comes back in ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    // After a trailing dot the next part starts at the end of the text and is empty, so "beta." is
    // refused like "a..b".
    start = dot + 1;
  }
}

WindowConfig splash_window() {
  WindowConfig w;
  w.label = std::string(kSplashWindowLabel);
  w.page = "splashscreen.html";
  w.title = std::string(kProductName);
  w.inner_size = {440, 300};
  w.resizable = false;
  w.decorations = false;
  w.visible = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  return w;
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.inner_size = {1280, 800};
  w.min_inner_size = LogicalSize{800, 560};
  w.resizable = true;
  w.decorations = true;
  w.visible = false;
  return w;
}

}  // namespace

// Cuts from the back: "0.1.4-beta.2+7" loses build "7", then pre-release "beta.2", and leaves
// "0.1.4". The plus goes first because build text may hold dashes: "1.0.0+a-b" has no pre-release.
std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1))) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(text.substr(dash + 1))) return std::nullopt;
    v.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, first));
  auto minor = parse_number(text.substr(first + 1, second - first - 1));
  auto patch = parse_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

namespace {

std::vector<std::string_view> dot_separated(std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Empty text is no number, which keeps size() - 1 in compare_identifier from wrapping.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric identifiers compare as numbers of any length; they come before alphanumeric ones,
// which compare byte for byte.
std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number && b_number) {
    // Leading zeros go first so that length can decide: "007" becomes "7" and is less than "12".
    // For "000" the search finds nothing, and size() - 1 keeps one zero.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size() - 1));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size() - 1));
    if (a.size() != b.size()) return a.size() <=> b.size();
    // Equal lengths without leading zeros: byte order is numeric order, and nothing is converted
    // that could overflow.
    return a <=> b;
  }
  if (a_number != b_number) return a_number ? std::weak_ordering::less : std::weak_ordering::greater;
  return a <=> b;
}

}  // namespace

// Differs from operator==, which compares build text too: "1.0.0+1" and "1.0.0+2" are unequal yet
// equivalent here.
std::weak_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() && b.pre_release.empty()) return std::weak_ordering::equivalent;
    return a.pre_release.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  const auto left = dot_separated(a.pre_release);
  const auto right = dot_separated(b.pre_release);
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i)
    if (auto c = compare_identifier(left[i], right[i]); c != 0) return c;
  // All shared parts are equal, so the one with more parts is later: "alpha" comes before
  // "alpha.1".
  return left.size() <=> right.size();
}

// Accepts lower-case http and https alone, no user name, and a host of letters, digits, dots and
// dashes. A query or fragment after the first slash stays in path; directly after the host it
// makes the address invalid.
std::optional<Url> Url::parse(std::string_view text) {
  Url url;
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  if (scheme == "http") {
    url.port = 80;
  } else if (scheme == "https") {
    url.port = 443;
  } else {
    return std::nullopt;
  }
  url.scheme = std::string(scheme);
  std::string_view rest = text.substr(colon + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  if (std::size_t port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    std::string_view port_text = authority.substr(port_colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The range is tested before the cast, which would otherwise turn 65616 into 80. A colon with
    // nothing after it is refused, as is port 0.
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 ||
        value > std::numeric_limits<std::uint16_t>::max()) {
      return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  url.host = std::string(host);
  return url;
}

std::string Url::to_string() const { return origin() + path; }

std::string Url::origin() const {
  bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  return scheme + "://" + host + (default_port ? "" : ":" + std::to_string(port));
}

// Gives the first match or null. The pointer leads into `windows` and is good until that vector is
// changed or destroyed.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::string content_security_policy() {
  // The platform's own scheme names: pages on the asset scheme, command calls on the other.
  const std::string app = std::string(platform::kAssetScheme) + ":";
  const std::string ipc = std::string(platform::kCommandScheme) + ":";
  const std::string ipc_origin(platform::kCommandOrigin);
  // A directive named here replaces default-src for its kind instead of adding to it, so
  // connect-src has to repeat the command scheme. No style-src is named: page_policy adds one when
  // a page has style nonces or hashes.
  return "default-src 'self' " + app + " " + ipc + " https: data: blob: 'unsafe-inline'; " + "connect-src 'self' " +
         ipc + " " + ipc_origin + " http: https: ws: wss:; " +
         "media-src 'self' data: blob: mediastream: http: https:; " + "img-src 'self' data: blob: http: https:; " +
         "worker-src blob:; " + "script-src 'self' 'unsafe-inline' 'unsafe-eval';";
}

std::string updater_settings_json(const UpdaterSettings& settings) {
  // The doubled braces around installMode make an object; a single pair would make an array of two
  // strings.
  nlohmann::ordered_json json = {
      {"endpoints", settings.endpoints},
      {"pubkey", settings.public_key},
      {"windows", {{"installMode", settings.windows_install_mode}}},
  };
  return json.dump();
}

std::expected<AppContext, ConfigError> build_app_context(AssetTable assets) {
  AppContext context;
  context.product_name = std::string(kProductName);
  context.identifier = std::string(kIdentifier);
  context.windows.push_back(splash_window());
  context.windows.push_back(main_window());
  context.content_security_policy = content_security_policy();
  context.devtools = kDevelopmentBuild;
  // This function is no template, so the block is compiled in both settings and has to stay valid
  // when it does not run.
  if constexpr (ORBELUNE_DEV_SERVER) {
    auto dev_url = Url::parse(kDevServerAddress);
    if (!dev_url) return std::unexpected(ConfigError{"invalid development server address"});
    context.dev_url = std::move(dev_url);
  }
  context.frontend_dist = "../../web/dist";
  context.installer_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"};
  context.updater.endpoints = {ORBELUNE_UPDATE_ENDPOINT_CDN, ORBELUNE_UPDATE_ENDPOINT_WEB};
  context.updater.public_key = ORBELUNE_UPDATE_PUBKEY;
  context.updater.windows_install_mode = "passive";
  context.assets = assets;
  auto version = SemanticVersion::parse(kVersion);
  if (!version) return std::unexpected(ConfigError{"invalid version text"});
  // Filled by position, so a new PackageInfo field shifts these values unless it goes last. The
  // version is moved from and not read again below.
  context.package = PackageInfo{std::string(kProductName), std::move(*version), "", "Orbelune Desktop", "orbelune"};
  context.window_icon_rgba = window_icon_rgba();
  return context;
}

std::expected<AppContext, ConfigError> app_context(AssetTable assets) { return build_app_context(assets); }

}  // namespace orbelune::config
