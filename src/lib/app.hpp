#pragma once

// The program's start: assembling the desktop application on the platform, the setup hook
// that prepares the main window, and the hand-over from the splash window to the main window
// (asked for by the web client, after a 12-second fallback, or by a second launch).

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "config/capabilities.hpp"
#include "platform/platform.hpp"

namespace orbelune::lib {

inline constexpr std::string_view kMainWindow = config::kMainWindowLabel;
inline constexpr std::string_view kSplashWindow = config::kSplashWindowLabel;
inline constexpr std::string_view kAnnotationWindow = config::kAnnotationWindowLabel;
inline constexpr std::chrono::milliseconds kSplashFallbackDelay{12'000};
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kContextFailureExitCode = 101;
// What the page of the window that sent a notification hears when the user acts on it; the
// payload is the notification's extra data as the page sent it.
inline constexpr std::string_view kNotificationActionEvent = "notification://action";

// What the compiled-in configuration gives the platform.
struct ShellContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<platform::WindowAttributes> windows;
  std::optional<platform::WindowIcon> window_icon;
  platform::AssetHandler assets;
  platform::UpdaterSettings updater;
  platform::AccessGate access_gate;
  // The origins whose pages may use the microphone and camera without a prompt.
  std::vector<std::string> media_origins;
  // The webview's developer tools (Ctrl+Shift+I): on in development builds only.
  bool devtools = false;
};

// Builds the context; a failure (an error, or an exception escaping it) ends the program.
using ContextFactory = std::function<platform::Result<ShellContext>()>;
// Blocks the calling thread for the duration: the fallback thread's clock when one is given.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Everything `run` puts together; tests replace the parts.
struct AppAssembly {
  platform::CommandHandler invoke_handler;
  ContextFactory context;
  Sleep sleep;
  std::chrono::milliseconds splash_fallback_delay = kSplashFallbackDelay;
  // The exit path's step once the event loop has ended (exit, restart, the main window
  // closed): ends the native sessions and waits for their threads.
  std::function<void()> stop_sessions;
  // The certificate authorities the updater trusts instead of the system's; only tests set it.
  std::string updater_ca_file;
};

// Closes the splash window if it exists, then shows and focuses "main". Any thread, any number
// of times; failures are ignored.
void show_main_window(const platform::AppHandle& app);

// Body of the splash fallback thread: sleeps (on the clock when `sleep` is empty), then hands
// over unless the process is ending or the platform has gone. It holds no handle while it
// sleeps, so the platform is torn down where its run ends, on the UI thread.
void close_splash_after_delay(std::weak_ptr<platform::Platform> app, Sleep sleep, std::chrono::milliseconds delay,
                              std::stop_token stop = {});

// The setup hook: hands "main" the media permissions of the program's own origins, turns its
// native decorations off and starts the fallback thread. Failures of the window requests are
// ignored.
void setup(const platform::AppHandle& app, const std::vector<std::string>& media_origins, Sleep sleep,
           std::chrono::milliseconds delay);

// The single-instance plugin's callback: hands over; the arguments and directory are unused.
void on_second_instance(const platform::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The user acted on a notification: "main" is unminimized, shown and focused, and the
// sending window's page hears the action with the notification's extra data. Failures of the
// window requests are ignored.
void on_notification_action(const platform::AppHandle& app, const platform::NotificationAction& action);

// A window is gone: without "main" the program ends with 0.
void on_window_destroyed(const platform::AppHandle& app, std::string_view label);

// The command `close_splashscreen`: hands over and answers null; it never fails.
platform::CommandAnswer close_splashscreen(const platform::AppHandle& app);

// Builds the context on its own 8 MiB thread, then the application, and runs its event loop,
// then the exit path's step. Returns the process's exit code: the loop's, or 101 when the
// context could not be built or the application failed to build (with a line on standard
// error).
int run_app(platform::Backend& backend, AppAssembly assembly);

// The program's start with the compiled-in configuration and commands; ends the process.
[[noreturn]] void run(platform::Backend& backend);

}  // namespace orbelune::lib
