#pragma once

// The program's compiled-in configuration: identity, windows, page policy, updater settings
// and the embedded web client. Built once before the platform starts, read-only afterwards.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.hpp"
#include "config/capabilities.hpp"
#include "platform/window_switches.hpp"

namespace orbelune::config {

inline constexpr std::string_view kProductName = "Orbelune";
inline constexpr std::string_view kVersion = "0.1.4";
inline constexpr std::string_view kIdentifier = "app.orbelune.desktop";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  static std::optional<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SemanticVersion&) const = default;
};

// Which release is the later one: numbers are compared as numbers (0.1.4 < 0.1.10), a
// pre-release comes before its release (0.1.4-beta < 0.1.4) and build metadata is ignored, so
// two versions that differ only in it are equivalent.
std::weak_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// An absolute http(s) address, held parsed.
struct Url {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // the scheme's default when the text names none
  std::string path;        // at least "/"

  static std::optional<Url> parse(std::string_view text);
  std::string to_string() const;
  // Scheme, host and a port other than the scheme's default: "http://localhost:5173".
  std::string origin() const;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// One window the platform creates at start. Sizes are logical pixels; `page` is an
// application path served from the asset table.
struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  // Not among the switches: the configuration centres its windows by default, where the
  // platform leaves a window built later where its builder puts it.
  bool center = true;
  bool create_at_start = true;
  ORBELUNE_WINDOW_SWITCHES(ORBELUNE_WINDOW_SWITCH_MEMBER)
};

struct UpdaterSettings {
  std::array<std::string, 2> endpoints;  // the content-delivery host first
  std::string public_key;                // Base64 of a minisign public-key file, 152 characters
  std::string windows_install_mode;      // "passive"
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string build_unit_name;
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created in this order
  std::string content_security_policy;
  std::optional<Url> dev_url;  // only in builds with ORBELUNE_DEV_SERVER on
  // The framework's default: developer tools in development builds (a Debug build, or one with
  // the development server), never in others.
  bool devtools = false;
  std::string frontend_dist;
  std::vector<std::string> installer_icons;
  UpdaterSettings updater;
  PackageInfo package;
  std::span<const std::uint8_t> window_icon_rgba;  // 32 x 32, RGBA
  int window_icon_width = 32;
  int window_icon_height = 32;
  AssetTable assets;

  const WindowConfig* window(std::string_view label) const;
};

struct ConfigError {
  std::string text;
};

// The page policy before the per-page hashes and nonces are added.
std::string content_security_policy();

// The updater's entry of the plugin settings as a JSON object text.
std::string updater_settings_json(const UpdaterSettings& settings);

// Fails only when a compiled-in text (version, development address) does not parse.
std::expected<AppContext, ConfigError> build_app_context(AssetTable assets);
std::expected<AppContext, ConfigError> app_context(AssetTable assets);

// The program's own table, generated at build time from the web client's build.
AssetTable embedded_assets();

}  // namespace orbelune::config
