/*
 * Turns the compiled-in configuration into the `ShellContext` that the platform is started with.
 * `app_shell_context` loads the configuration together with the embedded assets and passes it by
 * move to `shell_context_from`, which converts windows, icon, updater settings and asset handler
 * one after the other. A configuration error comes back as its text alone.
 */
#include "lib/app_context.hpp"

#include <algorithm>
#include <cmath>

#include "config/app_context.hpp"
#include "config/asset_handler.hpp"
#include "config/capabilities.hpp"
#include "lib/commands.hpp"

namespace orbelune::lib {

namespace {

// Rounds to the nearest whole number, halves away from zero: 799.5 becomes 800. The casts need
// sizes that are not negative.
platform::Size logical_size(const config::LogicalSize& s) {
  return {static_cast<std::uint32_t>(std::lround(s.width)), static_cast<std::uint32_t>(std::lround(s.height))};
}

platform::WindowAttributes window_attributes(const config::WindowConfig& w) {
  platform::WindowAttributes a;
  a.label = w.label;
  a.url = w.page;
  a.title = w.title;
  a.inner_size = logical_size(w.inner_size);
  // A limit missing from the configuration stays unset instead of becoming a size of zero.
  if (w.min_inner_size) a.min_inner_size = logical_size(*w.min_inner_size);
  if (w.max_inner_size) a.max_inner_size = logical_size(*w.max_inner_size);
  a.center = w.center;
  platform::copy_window_switches(a, w);
  return a;
}

}  // namespace

std::vector<std::string> media_origins(const config::AppContext& context) {
  std::vector<std::string> origins{std::string(platform::kAssetOrigin)};
  if (context.dev_url) origins.push_back(context.dev_url->origin());
  return origins;
}

platform::Result<ShellContext> shell_context_from(config::AppContext context) {
  std::vector<platform::WindowAttributes> windows;
  // Only windows marked for creation at start are passed on; the others are left out of the list.
  for (const auto& w : context.windows)
    if (w.create_at_start) windows.push_back(window_attributes(w));
  std::optional<platform::WindowIcon> window_icon;
  // Without pixels the icon stays empty, whatever width and height say.
  if (!context.window_icon_rgba.empty())
    window_icon = platform::WindowIcon{context.window_icon_width,
                                       context.window_icon_height,
                                       {context.window_icon_rgba.begin(), context.window_icon_rgba.end()}};
  // The members are initialized in the order written. Only `context.assets` is moved from, so the
  // later reads of `context` still find their values.
  return ShellContext{
      .identifier = context.identifier,
      .product_name = context.product_name,
      .version = context.package.version.to_string(),
      .windows = std::move(windows),
      .window_icon = std::move(window_icon),
      .assets = config::make_asset_handler(std::move(context.assets), context.content_security_policy),
      .updater = {.endpoints = {context.updater.endpoints.begin(), context.updater.endpoints.end()},
                  .public_key = context.updater.public_key,
                  .windows_install_mode = context.updater.windows_install_mode},
      .access_gate = config::framework_operation_allowed,
      .media_origins = media_origins(context),
      .devtools = context.devtools,
  };
}

platform::Result<ShellContext> app_shell_context() {
  auto context = config::app_context(config::embedded_assets());
  if (!context) return std::unexpected(context.error().text);
  return shell_context_from(std::move(*context));
}

platform::CommandHandler app_invoke_handler() { return app_commands(); }

}  // namespace orbelune::lib
