// What the GTK platform's files share: the platform class, its window entries and the main-loop helpers.
#pragma once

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
#include "platform/gtk/gtk_platform.hpp"
#include "platform/page_calls.hpp"
#include "platform/page_origin.hpp"
#include "platform/relaunch.hpp"
#include "platform/single_instance.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orbelune::platform::gtk {

namespace log = ferrowind::log;

inline constexpr std::string_view kTarget = "orbelune::platform::gtk";
inline constexpr std::size_t kCommandBodyLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kCommandNameLimit = 256;
inline constexpr auto kUiAnswerTimeout = std::chrono::seconds(10);
// Neither X11 nor the Wayland protocols let a client keep its window out of screen captures.
inline constexpr std::string_view kNoCaptureExclusion =
    "excluding a window from screen capture is not supported on X11 or Wayland";

// Runs a heap-held task from the main loop and frees it there.
inline gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
inline void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

inline void post_to_main_loop(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
}

inline gboolean unref_object(gpointer data) {
  g_object_unref(data);
  return G_SOURCE_REMOVE;
}

// A reference that may be dropped on any thread; the object itself is released on the UI
// thread, where WebKit expects it.
template <class T>
inline std::shared_ptr<T> ui_shared(T* object) {
  g_object_ref(object);
  return std::shared_ptr<T>(object, [](T* o) { g_idle_add(unref_object, o); });
}

inline std::string json_text(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline void finish(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type,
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
  if (!content_type.empty())
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given here replace the response's, the content type among them.
  if (!content_type.empty())
    soup_message_headers_replace(soup_headers, "Content-Type", std::string(content_type).c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

inline std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kAssetOrigin)},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", fmt::format("Content-Type, {}", kKeyHeader)},
          {"Cache-Control", "no-store"}};
}

inline void finish_answer(WebKitURISchemeRequest* request, CommandAnswer answer) {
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

inline std::string header_value(const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view name) {
  for (const auto& [n, v] : headers)
    if (g_ascii_strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
  return {};
}

inline constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// Notifications the user may still act on; the oldest are forgotten first.
inline constexpr std::size_t kSentNotificationsKept = 64;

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

  ~GtkPlatform() override;

  Result<void> start();

  void run_setup();

  void second_launch(std::vector<std::string> args, std::string cwd);

  // --- Platform

  void post(std::function<void()> task) override;
  bool on_ui_thread() const override;

  bool has_window(std::string_view label) const override;

  std::vector<std::string> window_labels() const override;

  Result<void> build_window(const WindowAttributes& attributes) override;

  Result<void> replace_window(const WindowAttributes& attributes) override;

  Result<bool> compositing_desktop() override;

  Result<void> set_content_protected(std::string_view label, bool enabled) override;

  Result<void> close_window(std::string_view label) override;

  Result<void> destroy_window(std::string_view label) override;

  Result<void> show_window(std::string_view label) override;

  Result<void> hide_window(std::string_view label) override;

  Result<void> focus_window(std::string_view label) override;

  Result<void> set_decorations(std::string_view label, bool decorations) override;

  Result<void> set_position(std::string_view label, Position p) override;

  Result<void> set_size(std::string_view label, Size s) override;

  Result<void> fullscreen_on_monitor(std::string_view label, std::size_t monitor_index) override;

  Result<std::string> page_url(std::string_view label) override;

  Result<void> grant_media_permissions(std::string_view label, std::vector<std::string> origins) override;

  Result<WindowState> window_state(std::string_view label) override;

  Result<void> control_window(std::string_view label, WindowControl control) override;

  Result<void> start_dragging(std::string_view label, std::optional<ResizeEdge> edge) override;

  Result<void> toggle_devtools(std::string_view label) override;

  Result<std::vector<Monitor>> available_monitors(std::string_view label) override;

  Result<AppDirectories> directories() const override;

  const UpdaterSettings& updater_settings() const override;

  void exit(int code) override;

  void restart() override;

  Result<void> notify(const Notification& n) override;

  Result<void> open_url(std::string_view url) override;

  int run() override;

 private:
  // Blocks, unlike every other call onto the UI thread (which posts): these calls return what the
  // UI thread found (the window built, the compositor's state) to a caller on another thread.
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
  Result<void> request(std::string_view label, std::function<void(WindowEntry&)> apply);

  WindowEntry* entry(std::uint64_t id);

  WindowEntry* entry(std::string_view label);

  WindowEntry* entry_for_view(WebKitWebView* view);

  Result<void> build_window_ui(const WindowAttributes& a);

  Result<void> emit_impl(std::string source, std::string_view event, std::string payload_json,
                         std::optional<std::string> target) override;

  // The page's dispatcher gets every value as a call argument: nothing is spliced into script.
  static void deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload,
                            const std::string& source);

  // --- Signal handlers (UI thread)

  // The page hears of its own window's size and focus: "window://resize" with the inner size
  // in physical pixels, "window://focus" and "window://blur".
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);

  // A page's tooltip (an element's title) is GTK's tooltip window, a popup of its own that an
  // iconified window does not take along: left up, it stays on the screen, and after the
  // window is restored an empty box remains under the button that minimised it.
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer);

  static void hide_tooltips_of(GtkWindow* window);

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data);

  static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data);

  void focus_event(GtkWidget* widget, std::string_view event);

  // The server's id for a notification we sent, known once its Notify call returns.
  static void on_notify_done(GObject* source, GAsyncResult* result, gpointer data);

  static void on_notification_signal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*,
                                     const gchar* signal, GVariant* parameters, gpointer data);

  static void on_window_destroy(GtkWidget* widget, gpointer data);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);

  // Microphone and camera for the window's granted origins; anything else (screen capture
  // among it) keeps WebKit's own handling, which refuses. WebKit names no requesting frame: the
  // page shown decides, and a frame of another origin asks only when that page delegates to it.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);

  // The Permissions API's answer for the same origins, so a page need not ask to learn it.
  static gboolean on_query_permission_state(WebKitWebView* view, WebKitPermissionStateQuery* query, gpointer data);

  static gboolean on_zoom_key(GtkWidget* widget, GdkEventKey* event, gpointer);

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data);

  static void on_command_request(WebKitURISchemeRequest* request, gpointer data);

  void refuse(WebKitURISchemeRequest* request, std::string_view why, std::string_view label);

  void serve_command(WebKitURISchemeRequest* request);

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
  GObjectPtr<GDBusConnection> session_bus_;
  std::vector<guint> notification_signals_;

  // UI thread only: what each notification still open was sent with, by the server's id.
  std::map<std::uint32_t, Notification> sent_notifications_;
};

}  // namespace orbelune::platform::gtk
