#include "platform/gtk/gtk_platform.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/bridge_script.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/page_calls.hpp"
#include "platform/page_origin.hpp"
#include "platform/relaunch.hpp"
#include "platform/single_instance.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orbelune::platform::gtk {

namespace log = ferrowind::log;

namespace {

constexpr std::string_view kTarget = "orbelune::platform::gtk";
constexpr std::size_t kCommandBodyLimit = 16 * 1024 * 1024;
constexpr std::size_t kCommandNameLimit = 256;
constexpr auto kUiAnswerTimeout = std::chrono::seconds(10);
// Neither X11 nor the Wayland protocols let a client keep its window out of screen captures.
constexpr std::string_view kNoCaptureExclusion = "excluding a window from screen capture is not supported on X11 or Wayland";

// Runs a heap-held task from the main loop and frees it there.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void post_to_main_loop(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
}

gboolean unref_object(gpointer data) {
  g_object_unref(data);
  return G_SOURCE_REMOVE;
}

// A reference that may be dropped on any thread; the object itself is released on the UI
// thread, where WebKit expects it.
template <class T>
std::shared_ptr<T> ui_shared(T* object) {
  g_object_ref(object);
  return std::shared_ptr<T>(object, [](T* o) { g_idle_add(unref_object, o); });
}

std::string json_text(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void finish(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type,
            const std::vector<std::pair<std::string, std::string>>& headers, std::vector<std::uint8_t> body) {
  // GLib takes the body as it is and frees it when the stream lets go: a media batch of
  // several megabytes is not copied again on its way to the page.
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  const gsize size = owned->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  GObjectPtr<GInputStream> stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given here replace the response's, the content type among them.
  if (!content_type.empty()) soup_message_headers_replace(soup_headers, "Content-Type", std::string(content_type).c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kAssetOrigin)},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", fmt::format("Content-Type, {}", kKeyHeader)},
          {"Cache-Control", "no-store"}};
}

void finish_answer(WebKitURISchemeRequest* request, CommandAnswer answer) {
  std::vector<std::uint8_t> body;
  switch (answer.kind) {
    case CommandAnswer::Kind::Json:
      body.assign(answer.text.begin(), answer.text.end());
      finish(request, 200, "application/json", cors_headers(), std::move(body));
      return;
    case CommandAnswer::Kind::Bytes:
      finish(request, 200, "application/octet-stream", cors_headers(), std::move(answer.bytes));
      return;
    case CommandAnswer::Kind::Error: {
      std::string text = json_text(answer.text);
      body.assign(text.begin(), text.end());
      finish(request, 400, "application/json", cors_headers(), std::move(body));
      return;
    }
  }
}

std::string header_value(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (g_ascii_strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
  return {};
}

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// Notifications the user may still act on; the oldest are forgotten first.
constexpr std::size_t kSentNotificationsKept = 64;

class GtkPlatform;

struct PendingNotification {
  std::weak_ptr<GtkPlatform> platform;
  Notification notification;
};

struct WindowEntry {
  std::uint64_t id = 0;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::string> media_origins;
  Size last_size;
  std::vector<SignalConnection> signals;
};

class GtkPlatform final : public Platform, public std::enable_shared_from_this<GtkPlatform> {
 public:
  GtkPlatform(AppDefinition definition, std::unique_ptr<SingleInstance> single_instance, std::vector<std::string> argv,
              GtkOptions options)
      : options_(options),
        definition_(std::move(definition)),
        single_instance_(std::move(single_instance)),
        argv_(std::move(argv)),
        ui_thread_(std::this_thread::get_id()) {
    // Resolved before an update can replace the file.
    (void)own_executable();
  }

  ~GtkPlatform() override {
    if (session_bus_)
      for (guint id : notification_signals_) g_dbus_connection_signal_unsubscribe(session_bus_.get(), id);
    // The GTK side may only be torn down on the UI thread; elsewhere the process is ending.
    if (!on_ui_thread()) {
      for (auto& [id, w] : windows_) (void)w.release();
      return;
    }
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [id, w] : windows) {
      w->signals.clear();
      if (w->window) gtk_widget_destroy(w->window);
    }
  }

  Result<void> start() {
    std::array<std::uint8_t, 32> key_bytes{};
    if (!ferrowind::util::random_bytes(key_bytes)) return std::unexpected("no random source for the bridge key");
    key_ = ferrowind::util::hex_encode(key_bytes);

    auto dirs = directories();
    if (!dirs) return std::unexpected(dirs.error());
    std::string web_data = dirs->data + "/webview";
    std::string web_cache = fmt::format("{}/{}/webview", g_get_user_cache_dir(), definition_.identifier);
    auto data_manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr));
    context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    // The web process runs in its own sandbox: it sees nothing of the file system it does not need.
    webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    for (std::string_view scheme : {kAssetScheme, kCommandScheme}) {
      std::string s(scheme);
      webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }
    webkit_web_context_register_uri_scheme(context_.get(), std::string(kAssetScheme).c_str(), on_asset_request, this,
                                           nullptr);
    webkit_web_context_register_uri_scheme(context_.get(), std::string(kCommandScheme).c_str(), on_command_request,
                                           this, nullptr);

    if (const auto& icon = definition_.window_icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
      GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
      auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
          gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4));
      g_bytes_unref(pixels);
      gtk_window_set_default_icon(pixbuf.get());
    }

    user_content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    std::string allow = fmt::format("{}/*", kAssetOrigin);
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    std::string script = bridge_script(key_, definition_.shell_plugin, definition_.devtools);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(user_content_.get(), user_script);
    webkit_user_script_unref(user_script);

    for (const auto& w : definition_.windows)
      if (auto built = build_window(w); !built) return std::unexpected(built.error());
    return {};
  }

  void run_setup() {
    if (definition_.setup) definition_.setup(shared_from_this());
  }

  void second_launch(std::vector<std::string> args, std::string cwd) {
    std::weak_ptr<GtkPlatform> weak = weak_from_this();
    post([weak, args = std::move(args), cwd = std::move(cwd)]() mutable {
      auto self = weak.lock();
      if (self && self->definition_.on_second_instance) self->definition_.on_second_instance(self, std::move(args), std::move(cwd));
    });
  }

  // --- Platform

  void post(std::function<void()> task) override { post_to_main_loop(std::move(task)); }
  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return labels_.contains(label);
  }

  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint64_t, std::string>> by_id;
    for (const auto& [label, id] : labels_) by_id.emplace_back(id, label);
    std::sort(by_id.begin(), by_id.end());
    std::vector<std::string> out;
    for (auto& [id, label] : by_id) out.push_back(std::move(label));
    return out;
  }

  Result<void> build_window(const WindowAttributes& attributes) override {
    return on_ui<void>([this, attributes] { return build_window_ui(attributes); });
  }

  Result<void> replace_window(const WindowAttributes& attributes) override {
    return on_ui<void>([this, attributes]() -> Result<void> {
      if (auto* old = entry(attributes.label)) {
        {
          std::lock_guard lock(mutex_);
          labels_.erase(attributes.label);
        }
        // Destroyed here and now: its destroy handler forgets the entry before the new one is made.
        gtk_widget_destroy(old->window);
      }
      return build_window_ui(attributes);
    });
  }

  Result<bool> compositing_desktop() override {
    return on_ui<bool>([]() -> Result<bool> {
      GdkScreen* screen = gdk_screen_get_default();
      if (!screen) return std::unexpected("no display");
      return gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen) != nullptr;
    });
  }

  Result<void> set_content_protected(std::string_view label, bool enabled) override {
    if (!has_window(label)) return std::unexpected(window_not_found_text(label));
    if (!enabled) return {};
    return std::unexpected(std::string(kNoCaptureExclusion));
  }

  Result<void> close_window(std::string_view label) override {
    return request(label, [](WindowEntry& w) { gtk_window_close(GTK_WINDOW(w.window)); });
  }

  Result<void> destroy_window(std::string_view label) override {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      auto it = labels_.find(label);
      if (it == labels_.end()) return std::unexpected(window_not_found_text(label));
      id = it->second;
      labels_.erase(it);
    }
    post([this, id] {
      if (auto* w = entry(id)) gtk_widget_destroy(w->window);
    });
    return {};
  }

  Result<void> show_window(std::string_view label) override {
    return request(label, [](WindowEntry& w) { gtk_widget_show(w.window); });
  }

  Result<void> hide_window(std::string_view label) override {
    return request(label, [](WindowEntry& w) { gtk_widget_hide(w.window); });
  }

  Result<void> focus_window(std::string_view label) override {
    return request(label, [](WindowEntry& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }

  Result<void> set_decorations(std::string_view label, bool decorations) override {
    return request(label, [decorations](WindowEntry& w) { gtk_window_set_decorated(GTK_WINDOW(w.window), decorations); });
  }

  Result<void> set_position(std::string_view label, Position p) override {
    return request(label, [p](WindowEntry& w) {
      int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
      gtk_window_move(GTK_WINDOW(w.window), p.x / scale, p.y / scale);
    });
  }

  Result<void> set_size(std::string_view label, Size s) override {
    return request(label, [s](WindowEntry& w) {
      int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
      int width = std::max(1, static_cast<int>(s.width) / scale);
      int height = std::max(1, static_cast<int>(s.height) / scale);
      // GTK sizes a window the user cannot resize by its size request alone.
      if (!gtk_window_get_resizable(GTK_WINDOW(w.window))) gtk_widget_set_size_request(w.window, width, height);
      gtk_window_resize(GTK_WINDOW(w.window), width, height);
    });
  }

  Result<void> fullscreen_on_monitor(std::string_view label, std::size_t monitor_index) override {
    return request(label, [monitor_index](WindowEntry& w) {
      gtk_window_fullscreen_on_monitor(GTK_WINDOW(w.window), gtk_widget_get_screen(w.window),
                                       static_cast<int>(monitor_index));
    });
  }

  Result<std::string> page_url(std::string_view label) override {
    return on_ui<std::string>([this, label = std::string(label)]() -> Result<std::string> {
      auto* w = entry(label);
      if (!w) return std::unexpected(window_not_found_text(label));
      const char* uri = webkit_web_view_get_uri(w->view);
      return std::string(uri ? uri : "");
    });
  }

  Result<void> grant_media_permissions(std::string_view label, std::vector<std::string> origins) override {
    return request(label, [origins = std::move(origins)](WindowEntry& w) { w.media_origins = origins; });
  }

  Result<WindowState> window_state(std::string_view label) override {
    return on_ui<WindowState>([this, label = std::string(label)]() -> Result<WindowState> {
      auto* w = entry(label);
      if (!w) return std::unexpected(window_not_found_text(label));
      GdkWindow* gdk = gtk_widget_get_window(w->window);
      return WindowState{static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w->window))),
                         gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED),
                         static_cast<bool>(gtk_widget_get_visible(w->window)),
                         static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window)))};
    });
  }

  Result<void> control_window(std::string_view label, WindowControl control) override {
    return request(label, [control](WindowEntry& w) {
      GtkWindow* win = GTK_WINDOW(w.window);
      switch (control) {
        case WindowControl::Minimize:
          // A Wayland compositor tells no window that it is minimised: the tooltip of the
          // button that asked goes now.
          hide_tooltips_of(win);
          return gtk_window_iconify(win);
        case WindowControl::Unminimize:
          return gtk_window_deiconify(win);
        case WindowControl::Maximize:
          return gtk_window_maximize(win);
        case WindowControl::Unmaximize:
          return gtk_window_unmaximize(win);
        case WindowControl::ToggleMaximize:
          if (gtk_window_is_maximized(win)) return gtk_window_unmaximize(win);
          return gtk_window_maximize(win);
      }
    });
  }

  Result<void> start_dragging(std::string_view label, std::optional<ResizeEdge> edge) override {
    return on_ui<void>([this, label = std::string(label), edge]() -> Result<void> {
      auto* w = entry(label);
      if (!w) return std::unexpected(window_not_found_text(label));
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return std::unexpected("no pointer to drag with");
      // The page asks once its press has arrived; a press that is over by then (a quick click,
      // the first half of a double press) must not start a drag, or the window manager would
      // take the next press for the drag's end and the page would never see it.
      GdkModifierType buttons{};
      if (GdkWindow* own = gtk_widget_get_window(w->window))
        gdk_window_get_device_position(own, pointer, nullptr, nullptr, &buttons);
      if (!(buttons & GDK_BUTTON1_MASK)) return {};
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      GtkWindow* win = GTK_WINDOW(w->window);
      if (!edge) {
        gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
        return {};
      }
      static constexpr GdkWindowEdge kEdges[] = {GDK_WINDOW_EDGE_NORTH,      GDK_WINDOW_EDGE_SOUTH,
                                                 GDK_WINDOW_EDGE_EAST,       GDK_WINDOW_EDGE_WEST,
                                                 GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_NORTH_EAST,
                                                 GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_SOUTH_EAST};
      gtk_window_begin_resize_drag(win, kEdges[static_cast<std::size_t>(*edge)], 1, x, y, GDK_CURRENT_TIME);
      return {};
    });
  }

  Result<void> toggle_devtools(std::string_view label) override {
    if (!definition_.devtools) {
      if (!has_window(label)) return std::unexpected(window_not_found_text(label));
      return {};
    }
    return request(label, [](WindowEntry& w) {
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
      // The inspector has a view of its own only while it is shown.
      if (webkit_web_inspector_get_web_view(inspector)) {
        webkit_web_inspector_close(inspector);
        log::info(kTarget, "developer tools closed", log::kv("label", w.label));
      } else {
        webkit_web_inspector_show(inspector);
        log::info(kTarget, "developer tools shown", log::kv("label", w.label));
      }
    });
  }

  Result<std::vector<Monitor>> available_monitors(std::string_view label) override {
    return on_ui<std::vector<Monitor>>([this, label = std::string(label)]() -> Result<std::vector<Monitor>> {
      auto* w = entry(label);
      if (!w) return std::unexpected(window_not_found_text(label));
      GdkDisplay* display = gtk_widget_get_display(w->window);
      if (!display) return std::unexpected("no display");
      std::vector<Monitor> out;
      int n = gdk_display_get_n_monitors(display);
      for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (!m) continue;
        GdkRectangle g{}, wa{};
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &wa);
        int scale = std::max(1, gdk_monitor_get_scale_factor(m));
        const char* model = gdk_monitor_get_model(m);
        out.push_back(Monitor{model ? model : "",
                              {g.x * scale, g.y * scale},
                              {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)},
                              {wa.x * scale, wa.y * scale},
                              {static_cast<std::uint32_t>(wa.width * scale), static_cast<std::uint32_t>(wa.height * scale)},
                              static_cast<double>(scale)});
      }
      return out;
    });
  }

  Result<AppDirectories> directories() const override {
    if (definition_.identifier.empty()) return std::unexpected("the application has no identifier");
    std::string data = fmt::format("{}/{}", g_get_user_data_dir(), definition_.identifier);
    return AppDirectories{data, data + "/logs", fmt::format("{}/{}", g_get_user_config_dir(), definition_.identifier)};
  }

  Result<void> emit(std::string_view event, std::string payload_json, std::optional<std::string> target) override {
    return emit_from("", event, std::move(payload_json), std::move(target));
  }

  ListenerId listen(std::string event, EventListener listener) override {
    std::lock_guard lock(mutex_);
    ListenerId id = next_listener_++;
    listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
    return id;
  }

  void unlisten(ListenerId id) override {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }

  const UpdaterSettings& updater_settings() const override { return definition_.updater; }

  void exit(int code) override {
    exit_code_.store(code);
    auto quit = [this] {
      single_instance_.reset();
      gtk_main_quit();
    };
    // On the UI thread the loop ends after the current event: a window's close that asked for
    // the end runs no more of the loop, not even the teardown of the webview it destroyed.
    if (on_ui_thread())
      quit();
    else
      post(std::move(quit));
  }

  void restart() override {
    post([this] {
      // The new process must find the instance lock free, or it would hand over to us.
      single_instance_.reset();
      if (auto started = relaunch_program(own_executable(), argv_); !started)
        log::warn(kTarget, "restart failed", log::kv("error", started.error()));
      exit_code_.store(0);
      gtk_main_quit();
    });
  }

  Result<void> notify(const Notification& n) override {
    GDBusConnection* bus = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!session_bus_) {
        GError* error = nullptr;
        session_bus_ = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!session_bus_) {
          std::string text = error ? error->message : "no session bus";
          if (error) g_error_free(error);
          return std::unexpected(text);
        }
        // Only the notification server's own signals: the bus matches the sender by the
        // owner of the name, so another client cannot act on our notifications. Subscribed
        // before the first Notify goes out on the same connection, so no action is missed;
        // the handlers run on the UI thread's main context.
        for (const char* signal : {"ActionInvoked", "NotificationClosed"})
          notification_signals_.push_back(g_dbus_connection_signal_subscribe(
              session_bus_.get(), kNotificationsName, kNotificationsName, signal, kNotificationsPath, nullptr,
              G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, this, nullptr));
      }
      // Held for the program's life: a connection dropped at once could lose the queued call.
      bus = session_bus_.get();
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    auto* pending = new PendingNotification{weak_from_this(), n};
    g_dbus_connection_call(bus, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify",
                           g_variant_new("(susssasa{sv}i)", definition_.product_name.c_str(), 0u, "", n.title.c_str(),
                                         n.body.c_str(), &actions, &hints, n.require_interaction ? 0 : -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_done, pending);
    return {};
  }

  Result<void> open_url(std::string_view url) override {
    if (!openable_url(url)) return std::unexpected(fmt::format("refused to open {}", url));
    std::string u(url);
    post([u] {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
        log::warn(kTarget, "opening an address failed", log::kv("error", std::string(error ? error->message : "")));
        if (error) g_error_free(error);
      }
    });
    return {};
  }

  int run() override {
    gtk_main();
    return exit_code_.load();
  }

 private:
  template <class T, class F>
  Result<T> on_ui(F fn) {
    if (on_ui_thread()) return fn();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    if (future.wait_for(kUiAnswerTimeout) != std::future_status::ready)
      return std::unexpected("the user-interface thread did not answer");
    return future.get();
  }

  // A window request: accepted when the label exists now, carried out on the UI thread.
  Result<void> request(std::string_view label, std::function<void(WindowEntry&)> apply) {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      auto it = labels_.find(label);
      if (it == labels_.end()) return std::unexpected(window_not_found_text(label));
      id = it->second;
    }
    auto run = [this, id, apply = std::move(apply)] {
      if (auto* w = entry(id)) apply(*w);
    };
    if (on_ui_thread())
      run();
    else
      post(std::move(run));
    return {};
  }

  WindowEntry* entry(std::uint64_t id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  WindowEntry* entry(std::string_view label) {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      auto it = labels_.find(label);
      if (it == labels_.end()) return nullptr;
      id = it->second;
    }
    return entry(id);
  }

  WindowEntry* entry_for_view(WebKitWebView* view) {
    for (auto& [id, w] : windows_)
      if (w->view == view) return w.get();
    return nullptr;
  }

  Result<void> build_window_ui(const WindowAttributes& a) {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      if (labels_.contains(a.label))
        return std::unexpected(fmt::format("a window with the label {} already exists", a.label));
      id = next_window_++;
      labels_.emplace(a.label, id);
    }
    auto w = std::make_unique<WindowEntry>();
    w->id = id;
    w->label = a.label;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, a.title.c_str());
    gtk_window_set_role(win, a.label.c_str());
    if (a.inner_size)
      gtk_window_set_default_size(win, static_cast<int>(a.inner_size->width), static_cast<int>(a.inner_size->height));
    GdkGeometry geometry{};
    int hints = 0;
    if (a.min_inner_size) {
      geometry.min_width = static_cast<int>(a.min_inner_size->width);
      geometry.min_height = static_cast<int>(a.min_inner_size->height);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (a.max_inner_size) {
      geometry.max_width = static_cast<int>(a.max_inner_size->width);
      geometry.max_height = static_cast<int>(a.max_inner_size->height);
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(win, a.resizable);
    gtk_window_set_decorated(win, a.decorations);
    gtk_window_set_keep_above(win, a.always_on_top);
    gtk_window_set_keep_below(win, a.always_on_bottom && !a.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, a.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, a.skip_taskbar);
    gtk_window_set_accept_focus(win, a.focusable);
    gtk_window_set_focus_on_map(win, a.focus && a.focusable);
    if (a.visible_on_all_workspaces) gtk_window_stick(win);
    if (a.maximized) gtk_window_maximize(win);
    if (a.fullscreen) gtk_window_fullscreen(win);
    gtk_window_set_deletable(win, a.closable);
    if (!a.maximizable && !a.minimizable) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
    if (a.position)
      gtk_window_move(win, a.position->x, a.position->y);
    else if (a.center)
      gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (a.content_protected)
      log::info(kTarget, "window not excluded from screen capture", log::kv("label", a.label),
                log::kv("reason", kNoCaptureExclusion));

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                           user_content_.get(), nullptr));
    // The client's voice rooms capture the microphone and the camera.
    webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(w->view), TRUE);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    if (options_.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    webkit_settings_set_enable_javascript(settings, a.scripts_enabled);
    webkit_settings_set_enable_developer_extras(settings, definition_.devtools);
    // WebKitGTK keeps no form data of its own to fill in (autofill), and serves the custom
    // scheme in one form only (https_scheme).
    if (!a.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(w->view));
    if (a.transparent) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window)))
        gtk_widget_set_visual(w->window, visual);
      gtk_widget_set_app_paintable(w->window, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    WindowEntry* raw = w.get();
    raw->signals.emplace_back(w->window, "destroy", G_CALLBACK(on_window_destroy), this);
    raw->signals.emplace_back(w->window, "configure-event", G_CALLBACK(on_configure), this);
    raw->signals.emplace_back(w->window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    raw->signals.emplace_back(w->window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    raw->signals.emplace_back(w->window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    raw->signals.emplace_back(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    raw->signals.emplace_back(w->view, "permission-request", G_CALLBACK(on_permission_request), this);
    raw->signals.emplace_back(w->view, "query-permission-state", G_CALLBACK(on_query_permission_state), this);
    raw->signals.emplace_back(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    if (a.zoom_hotkeys) raw->signals.emplace_back(w->view, "key-press-event", G_CALLBACK(on_zoom_key), this);
    windows_.emplace(id, std::move(w));

    std::string uri = fmt::format("{}/{}", kAssetOrigin, a.url);
    webkit_web_view_load_uri(raw->view, uri.c_str());
    gtk_widget_show(GTK_WIDGET(raw->view));
    if (a.visible) gtk_widget_show(raw->window);
    return {};
  }

  Result<void> emit_from(std::string source, std::string_view event, std::string payload_json,
                         std::optional<std::string> target) override {
    if (!valid_event_name(event)) return std::unexpected(fmt::format("invalid event name: {}", event));
    std::string name(event);
    std::weak_ptr<GtkPlatform> weak = weak_from_this();
    post([weak, source = std::move(source), name, payload = std::move(payload_json), target = std::move(target)] {
      auto self = weak.lock();
      if (!self) return;
      for (auto& [id, w] : self->windows_)
        if (!target || w->label == *target) deliver_event(w->view, name, payload, source);
      std::vector<EventListener> native;
      {
        std::lock_guard lock(self->mutex_);
        for (const auto& [lid, entry] : self->listeners_)
          if (entry.first == name) native.push_back(entry.second);
      }
      if (!target)
        for (const auto& l : native) l(source, payload);
    });
    return {};
  }

  // The page's dispatcher gets every value as a call argument: nothing is spliced into script.
  static void deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload,
                            const std::string& source) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !is_own_page(uri)) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "dispatcher", g_variant_new_string(std::string(kEventDispatcher).c_str()));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    g_variant_builder_add(&args, "{sv}", "source", g_variant_new_string(source.c_str()));
    webkit_web_view_call_async_javascript_function(
        view, "const f = window[dispatcher]; if (typeof f === 'function') f(name, payload, source);", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // --- Signal handlers (UI thread)

  // The page hears of its own window's size and focus: "window://resize" with the inner size
  // in physical pixels, "window://focus" and "window://blur".
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    for (auto& [id, w] : self->windows_) {
      if (w->window != widget) continue;
      int scale = std::max(1, gtk_widget_get_scale_factor(widget));
      Size size{static_cast<std::uint32_t>(event->width * scale), static_cast<std::uint32_t>(event->height * scale)};
      if (size == w->last_size) break;
      w->last_size = size;
      (void)self->emit_from(w->label, "window://resize",
                            fmt::format("{{\"width\":{},\"height\":{}}}", size.width, size.height), w->label);
      break;
    }
    return FALSE;
  }

  // A page's tooltip (an element's title) is GTK's tooltip window, a popup of its own that an
  // iconified window does not take along: left up, it stays on the screen, and after the
  // window is restored an empty box remains under the button that minimised it.
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
      hide_tooltips_of(GTK_WINDOW(widget));
    return FALSE;
  }

  static void hide_tooltips_of(GtkWindow* window) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
      GtkWindow* candidate = GTK_WINDOW(l->data);
      if (std::string_view(G_OBJECT_TYPE_NAME(candidate)) != "GtkTooltipWindow") continue;
      // GTK ties the tooltip to the window it belongs to; one tied to none is hidden too.
      if (GtkWindow* owner = gtk_window_get_transient_for(candidate); owner && owner != window) continue;
      gtk_widget_hide(GTK_WIDGET(candidate));
    }
    g_list_free(toplevels);
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
    static_cast<GtkPlatform*>(data)->focus_event(widget, "window://focus");
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
    static_cast<GtkPlatform*>(data)->focus_event(widget, "window://blur");
    return FALSE;
  }

  void focus_event(GtkWidget* widget, std::string_view event) {
    for (auto& [id, w] : windows_)
      if (w->window == widget) (void)emit_from(w->label, event, "null", w->label);
  }

  // The server's id for a notification we sent, known once its Notify call returns.
  static void on_notify_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error) {
      log::debug(kTarget, "notification not shown", log::kv("error", std::string(error->message)));
      g_error_free(error);
    }
    if (!reply) return;
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    auto self = pending->platform.lock();
    if (!self || id == 0) return;
    self->sent_notifications_[id] = std::move(pending->notification);
    while (self->sent_notifications_.size() > kSentNotificationsKept)
      self->sent_notifications_.erase(self->sent_notifications_.begin());
  }

  static void on_notification_signal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*,
                                     const gchar* signal, GVariant* parameters, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    guint32 id = 0;
    if (std::string_view(signal) == "NotificationClosed") {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      self->sent_notifications_.erase(id);
      return;
    }
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    const gchar* action_key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action_key);
    auto it = self->sent_notifications_.find(id);
    // The server speaks for every client of the session: actions on other programs'
    // notifications are none of ours.
    if (it == self->sent_notifications_.end()) return;
    NotificationAction action{action_key ? action_key : "", id, it->second};
    if (action.notification.auto_cancel) {
      self->sent_notifications_.erase(it);
      g_dbus_connection_call(bus, kNotificationsName, kNotificationsPath, kNotificationsName, "CloseNotification",
                             g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    log::debug(kTarget, "notification acted on", log::kv("id", id), log::kv("action", action.action_id));
    if (auto app = self->weak_from_this().lock(); app && self->definition_.on_notification_action)
      self->definition_.on_notification_action(app, action);
  }

  static void on_window_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    for (auto it = self->windows_.begin(); it != self->windows_.end(); ++it) {
      if (it->second->window != widget) continue;
      const std::string label = it->second->label;
      {
        std::lock_guard lock(self->mutex_);
        auto l = self->labels_.find(label);
        if (l != self->labels_.end() && l->second == it->first) self->labels_.erase(l);
      }
      // The handlers die with their objects; leave nothing pointing at them.
      it->second->signals.clear();
      self->windows_.erase(it);
      if (auto app = self->weak_from_this().lock(); app && self->definition_.on_window_destroyed)
        self->definition_.on_window_destroyed(app, label);
      return;
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A file dropped on the window would otherwise replace the client.
    if (uri && g_ascii_strncasecmp(uri, "file:", 5) == 0) {
      log::warn(kTarget, "navigation refused", log::kv("uri", std::string(uri)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The program's own pages play the AirPlay source's sound without waiting for a gesture;
    // any other page keeps the webview's default autoplay policy.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_own_page(uri)) {
      GObjectPtr<WebKitWebsitePolicies> policies = GObjectPtr<WebKitWebsitePolicies>::adopt(
          webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
      webkit_policy_decision_use_with_policies(decision, policies.get());
      return TRUE;
    }
    return FALSE;
  }

  // Microphone and camera for the window's granted origins; anything else (screen capture
  // among it) keeps WebKit's own handling, which refuses. WebKit names no requesting frame: the
  // page shown decides, and a frame of another origin asks only when that page delegates to it.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return FALSE;
    if (!webkit_user_media_permission_is_for_audio_device(media) && !webkit_user_media_permission_is_for_video_device(media))
      return FALSE;
    WindowEntry* w = self->entry_for_view(view);
    const char* uri = webkit_web_view_get_uri(view);
    if (!w || !uri || !media_origin_granted(w->media_origins, uri)) return FALSE;
    webkit_permission_request_allow(request);
    return TRUE;
  }

  // The Permissions API's answer for the same origins, so a page need not ask to learn it.
  static gboolean on_query_permission_state(WebKitWebView* view, WebKitPermissionStateQuery* query, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    const char* name = webkit_permission_state_query_get_name(query);
    if (!name || !media_permission_name(name)) return FALSE;
    WindowEntry* w = self->entry_for_view(view);
    WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query);
    if (!w || !origin) return FALSE;
    gchar* text = webkit_security_origin_to_string(origin);
    const bool granted = text && media_origin_granted(w->media_origins, text);
    g_free(text);
    if (!granted) return FALSE;
    webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_GRANTED);
    return TRUE;
  }

  static gboolean on_zoom_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
    if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
    auto* view = WEBKIT_WEB_VIEW(widget);
    double zoom = webkit_web_view_get_zoom_level(view);
    switch (event->keyval) {
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        zoom = std::min(zoom + 0.1, 5.0);
        break;
      case GDK_KEY_minus:
      case GDK_KEY_KP_Subtract:
        zoom = std::max(zoom - 0.1, 0.3);
        break;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        zoom = 1.0;
        break;
      default:
        return FALSE;
    }
    webkit_web_view_set_zoom_level(view, zoom);
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    WindowEntry* w = self->entry_for_view(view);
    log::warn(kTarget, "web process ended", log::kv("label", w ? w->label : std::string()),
              log::kv("reason", static_cast<int>(reason)));
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    std::string path;
    if (!asset_request_path(webkit_uri_scheme_request_get_uri(request), path)) {
      finish(request, 404, "text/plain", {}, {});
      return;
    }
    AssetResponse response = self->definition_.assets ? self->definition_.assets(path) : AssetResponse{404, {}, {}};
    std::string type = header_value(response.headers, "Content-Type");
    std::vector<std::pair<std::string, std::string>> rest;
    for (auto& h : response.headers)
      if (g_ascii_strcasecmp(h.first.c_str(), "Content-Type") != 0) rest.push_back(std::move(h));
    finish(request, response.status, type, rest, response.body);
  }

  static void on_command_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    self->serve_command(request);
  }

  void refuse(WebKitURISchemeRequest* request, std::string_view why, std::string_view label) {
    log::warn(kTarget, "command call refused", log::kv("reason", why), log::kv("label", label));
    std::string text = json_text("call refused");
    finish(request, 403, "application/json", cors_headers(), std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  void serve_command(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) == "OPTIONS") {
      finish(request, 204, {}, cors_headers(), {});
      return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    WindowEntry* w = view ? entry_for_view(view) : nullptr;
    if (!w) return refuse(request, "not from a window of the application", "");
    const std::string label = w->label;
    if (!method || std::string_view(method) != "POST") return refuse(request, "not a POST", label);
    const char* page = webkit_web_view_get_uri(view);

    std::vector<std::pair<std::string, std::string>> headers;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter iter;
      soup_message_headers_iter_init(&iter, h);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&iter, &name, &value)) headers.emplace_back(name, value);
    }
    std::string origin = header_value(headers, "Origin");
    if (!origin.empty() && origin != kAssetOrigin) return refuse(request, "request of another origin", label);
    std::string key = header_value(headers, kKeyHeader);
    if (!ferrowind::util::constant_time_equal(
            std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
            std::span(reinterpret_cast<const std::uint8_t*>(key_.data()), key_.size())))
      return refuse(request, "missing or wrong key", label);

    std::string_view uri(webkit_uri_scheme_request_get_uri(request));
    std::string prefix = fmt::format("{}/", kCommandOrigin);
    if (!uri.starts_with(prefix)) return refuse(request, "unknown command address", label);
    std::string encoded(uri.substr(prefix.size()));
    if (encoded.size() > kCommandNameLimit * 3) return refuse(request, "command name too long", label);
    gchar* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
    if (!decoded) return refuse(request, "malformed command name", label);
    std::string command(decoded);
    g_free(decoded);
    if (command.empty() || command.size() > kCommandNameLimit) return refuse(request, "malformed command name", label);

    CommandArgs args;
    std::string body;
    if (auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request))) {
      char buf[16384];
      for (;;) {
        gssize n = g_input_stream_read(stream.get(), buf, sizeof(buf), nullptr, nullptr);
        if (n < 0) return refuse(request, "arguments unreadable", label);
        if (n == 0) break;
        if (body.size() + static_cast<std::size_t>(n) > kCommandBodyLimit)
          return refuse(request, "arguments too large", label);
        body.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (header_value(headers, "Content-Type").starts_with("application/octet-stream")) {
      args.raw = true;
      args.json.clear();
      args.bytes.assign(body.begin(), body.end());
    } else if (!body.empty()) {
      if (!json_nesting_within(body, kMaxCommandJsonDepth)) return refuse(request, "arguments nested too deeply", label);
      args.json = std::move(body);
    }

    auto held = ui_shared(request);
    Responder responder([held](CommandAnswer answer) {
      post_to_main_loop([held, answer = std::move(answer)]() mutable { finish_answer(held.get(), std::move(answer)); });
    });

    serve_page_call(shared_from_this(), definition_.access_gate, definition_.invoke_handler,
                    definition_.updater_operations, PageCall{label, page ? page : "", std::move(command), std::move(args), responder});
  }

  GtkOptions options_;
  AppDefinition definition_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::vector<std::string> argv_;
  std::thread::id ui_thread_;
  std::string key_;
  std::atomic<int> exit_code_{0};

  // UI thread only.
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> user_content_;
  std::map<std::uint64_t, std::unique_ptr<WindowEntry>> windows_;

  // Shared with other threads.
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> labels_;
  std::uint64_t next_window_ = 1;
  std::map<ListenerId, std::pair<std::string, EventListener>> listeners_;
  ListenerId next_listener_ = 1;
  GObjectPtr<GDBusConnection> session_bus_;
  std::vector<guint> notification_signals_;

  // UI thread only: what each notification still open was sent with, by the server's id.
  std::map<std::uint32_t, Notification> sent_notifications_;
};

}  // namespace

GtkBackend::GtkBackend(int argc, char** argv, GtkOptions options) : argc_(argc), argv_(argv), options_(options) {}

Result<AppHandle> GtkBackend::build(AppDefinition definition) {
  std::vector<std::string> args(argv_, argv_ + argc_);
  std::unique_ptr<SingleInstance> single_instance;
  // Second launches can arrive on the listener thread before the platform exists; they wait
  // here until it does.
  struct Forward {
    std::mutex mutex;
    std::weak_ptr<GtkPlatform> platform;
    std::vector<std::pair<std::vector<std::string>, std::string>> early;
  };
  auto forward = std::make_shared<Forward>();
  if (definition.on_second_instance) {
    char* cwd = g_get_current_dir();
    std::string dir(cwd ? cwd : "");
    g_free(cwd);
    auto acquired = SingleInstance::acquire(
        definition.identifier, args, dir, [forward](std::vector<std::string> a, std::string d) {
          std::lock_guard lock(forward->mutex);
          if (auto p = forward->platform.lock())
            p->second_launch(std::move(a), std::move(d));
          else if (forward->early.size() < 16)
            forward->early.emplace_back(std::move(a), std::move(d));
        });
    if (!acquired) return std::unexpected(fmt::format("single instance: {}", acquired.error()));
    if (!*acquired) std::exit(0);
    single_instance = std::move(*acquired);
  }

  if (!gtk_init_check(&argc_, &argv_)) return std::unexpected("cannot open the display");
  auto platform = std::make_shared<GtkPlatform>(std::move(definition), std::move(single_instance), std::move(args), options_);
  if (auto started = platform->start(); !started) return std::unexpected(started.error());
  platform->run_setup();
  {
    std::lock_guard lock(forward->mutex);
    forward->platform = platform;
    for (auto& [a, d] : forward->early) platform->second_launch(std::move(a), std::move(d));
    forward->early.clear();
  }
  return AppHandle(platform);
}

}  // namespace orbelune::platform::gtk
