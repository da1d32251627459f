// The GTK platform's life: its teardown, the main loop, exit and restart, and what it tells
// the application about itself.
#include "platform/gtk/gtk_platform_impl.hpp"

namespace orbelune::platform::gtk {

GtkPlatform::~GtkPlatform() {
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

void GtkPlatform::run_setup() {
  if (definition_.setup) definition_.setup(shared_from_this());
}

void GtkPlatform::post(std::function<void()> task) { post_to_main_loop(std::move(task)); }

bool GtkPlatform::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

Result<AppDirectories> GtkPlatform::directories() const {
  if (definition_.identifier.empty()) return std::unexpected("the application has no identifier");
  std::string data = fmt::format("{}/{}", g_get_user_data_dir(), definition_.identifier);
  return AppDirectories{data, data + "/logs", fmt::format("{}/{}", g_get_user_config_dir(), definition_.identifier)};
}

const UpdaterSettings& GtkPlatform::updater_settings() const { return definition_.updater; }

void GtkPlatform::exit(int code) {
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

void GtkPlatform::restart() {
  post([this] {
    // The new process must find the instance lock free, or it would hand over to us.
    single_instance_.reset();
    if (auto started = relaunch_program(own_executable(), argv_); !started)
      log::warn(kTarget, "restart failed", log::kv("error", started.error()));
    exit_code_.store(0);
    gtk_main_quit();
  });
}

Result<void> GtkPlatform::open_url(std::string_view url) {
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

int GtkPlatform::run() {
  gtk_main();
  return exit_code_.load();
}

}  // namespace orbelune::platform::gtk
