// The desktop program with its pages taken from a directory (ORBELUNE_PROBE_PAGES) and two
// extra commands for the pages' own checks: "probe_report" prints what a page found, and
// "probe_bytes" answers raw bytes, "probe_devtools" whether the main window's developer tools are
// shown. ORBELUNE_PROBE_DEVTOOLS set makes it a development build, with developer tools.
// ORBELUNE_PROBE_UPDATE_ENDPOINT, _KEY and _CA replace the updater's endpoints, its key and the certificate authorities
// it trusts. Everything else is the program's own start.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "lib/app.hpp"
#include "lib/app_context.hpp"
#include "lib/commands.hpp"
#include "platform/gtk/gtk_platform.hpp"

namespace {

using orbelune::platform::AssetResponse;

std::string content_type(const std::filesystem::path& p) {
  auto ext = p.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  return "application/octet-stream";
}

AssetResponse serve_directory(const std::filesystem::path& root, std::string_view request) {
  std::string path(request.substr(0, request.find_first_of("?#")));
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty()) path = "index.html";
  if (path.find("..") != std::string::npos) return {404, {{"Content-Type", "text/plain"}}, {}};
  auto file = root / path;
  std::ifstream in(file, std::ios::binary);
  if (!in) return {404, {{"Content-Type", "text/plain"}}, {}};
  AssetResponse r;
  r.body.assign(std::istreambuf_iterator<char>(in), {});
  r.headers.emplace_back("Content-Type", content_type(file));
  if (file.extension() == ".html")
    r.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'self' orbelune: ipc: 'unsafe-inline'; connect-src 'self' ipc: ipc://localhost");
  return r;
}

// What the overlay commands ask of the platform, with the answers for the page to report.
nlohmann::json exercise_platform(orbelune::platform::Platform& p) {
  using orbelune::platform::WindowAttributes;
  nlohmann::json out;
  auto monitors = p.available_monitors("main");
  out["monitors"] = nlohmann::json::array();
  if (monitors)
    for (const auto& m : *monitors)
      out["monitors"].push_back({m.position.x, m.position.y, m.size.width, m.size.height, m.scale_factor});
  WindowAttributes overlay{.label = "annotation",
                           .url = "index.html?annotation=first",
                           .title = "Orbelune",
                           .resizable = false,
                           .decorations = false,
                           .visible = false,
                           .always_on_top = true,
                           .skip_taskbar = true,
                           .transparent = true,
                           .shadow = false,
                           .content_protected = true};
  out["built"] = p.build_window(overlay).has_value();
  out["duplicate_refused"] = !p.build_window(overlay).has_value();
  out["destroyed"] = p.destroy_window("annotation").has_value();
  overlay.url = "index.html?annotation=second";
  out["rebuilt"] = p.build_window(overlay).has_value();
  out["url"] = p.page_url("annotation").value_or("");
  out["granted"] = p.grant_media_permissions("annotation", {"orbelune://localhost"}).has_value();
  if (monitors && !monitors->empty()) {
    out["placed"] = p.set_position("annotation", monitors->front().position).has_value() &&
                    p.set_size("annotation", monitors->front().size).has_value();
  }
  out["shown"] = p.show_window("annotation").has_value();
  out["notified"] = p.notify({.title = "Probe notification", .body = "from the shell probe"}).has_value();
  out["missing_refused"] = !p.show_window("no-such-window").has_value();
  return out;
}

// Asked of the webview itself: the inspector has a view of its own only while it is shown.
bool main_devtools_shown() {
  bool shown = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWindow* window = GTK_WINDOW(l->data);
    const char* role = gtk_window_get_role(window);
    if (!role || std::string_view(role) != "main") continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child && WEBKIT_IS_WEB_VIEW(child))
      shown = webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(child))) != nullptr;
  }
  g_list_free(toplevels);
  return shown;
}

}  // namespace

int main(int argc, char** argv) {
  const char* pages = std::getenv("ORBELUNE_PROBE_PAGES");
  if (!pages) {
    std::fprintf(stderr, "ORBELUNE_PROBE_PAGES is not set\n");
    return 2;
  }
  std::filesystem::path root(pages);
  orbelune::platform::gtk::GtkBackend backend(argc, argv, {.mock_capture_devices = true});
  orbelune::lib::AppAssembly assembly;
  auto command_set = orbelune::lib::app_command_set();
  auto commands = std::move(command_set.handler);
  assembly.stop_sessions = std::move(command_set.stop_sessions);
  // The test hands over itself once it has seen the splash window; on a loaded machine the
  // page's checks may take longer than the 12-second fallback.
  assembly.splash_fallback_delay = std::chrono::minutes(10);
  assembly.invoke_handler = [commands](orbelune::platform::CommandCall& call) {
    if (call.command == "probe_report") {
      auto args = nlohmann::json::parse(call.args.json, nullptr, false);
      std::printf("probe %s %d: %s\n", call.window_label.c_str(), static_cast<int>(::getpid()), args.dump().c_str());
      std::fflush(stdout);
      call.responder.resolve_json("null");
      return true;
    }
    if (call.command == "probe_platform") {
      // Off the UI thread, as the application's asynchronous commands use the platform.
      std::thread([app = call.app, responder = call.responder] {
        responder.resolve_json(exercise_platform(*app).dump());
      }).detach();
      return true;
    }
    if (call.command == "probe_pid") {
      call.responder.resolve_json(std::to_string(::getpid()));
      return true;
    }
    if (call.command == "probe_devtools") {
      call.app->post(
          [responder = call.responder] { responder.resolve_json(main_devtools_shown() ? "true" : "false"); });
      return true;
    }
    if (call.command == "probe_bytes") {
      call.responder.resolve_bytes({0, 1, 2, 253, 254, 255});
      return true;
    }
    return commands(call);
  };
  // The updater's test gives its own endpoint, key and certificate authority.
  const char* endpoint = std::getenv("ORBELUNE_PROBE_UPDATE_ENDPOINT");
  const char* key = std::getenv("ORBELUNE_PROBE_UPDATE_KEY");
  if (const char* ca = std::getenv("ORBELUNE_PROBE_UPDATE_CA")) assembly.updater_ca_file = ca;
  const bool devtools = std::getenv("ORBELUNE_PROBE_DEVTOOLS") != nullptr;
  assembly.context = [root, endpoint, key, devtools]() {
    auto context = orbelune::lib::app_shell_context();
    if (context && devtools) context->devtools = true;
    if (context) context->assets = [root](std::string_view path) { return serve_directory(root, path); };
    if (context && endpoint) context->updater.endpoints = {endpoint};
    if (context && key) context->updater.public_key = key;
    return context;
  };
  return orbelune::lib::run_app(backend, std::move(assembly));
}
