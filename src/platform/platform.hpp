#pragma once

// The desktop shell's own view of the windowing and webview layer. The application is written
// against this interface only; the GTK/WebKitGTK implementation lives in platform/gtk/ and an
// in-memory one for the application's tests in platform/fake/. No toolkit header is included
// here.
//
// Threads: every member of Platform may be called from any thread. Window requests that change
// a window (close, show, focus, decorations, position, size, destroy) are handed to the UI
// thread and not waited for; their result says only whether the request was accepted.
// Requests that answer something (a window's page address, the monitor list, building a
// window) are served on the UI thread; called from another thread they wait for it.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/window_switches.hpp"

namespace orbelune::platform {

// The scheme that serves the embedded web client, and the one that carries command calls.
// Pages load from "orbelune://localhost/...", commands go to "ipc://localhost/...".
inline constexpr std::string_view kAssetScheme = "orbelune";
inline constexpr std::string_view kCommandScheme = "ipc";
inline constexpr std::string_view kAssetOrigin = "orbelune://localhost";
inline constexpr std::string_view kCommandOrigin = "ipc://localhost";

// Errors are the framework's own texts; commands pass them on to pages unchanged.
template <class T>
using Result = std::expected<T, std::string>;

// Text of a failed look-up of a window label.
std::string window_not_found_text(std::string_view label);
// Text with which a call of an unknown command name fails.
std::string command_not_found_text(std::string_view command);
// Refuses a malformed event name with the text an emit of it fails with.
Result<void> check_event_name(std::string_view event);

// Command arguments deeper than this are refused before they are parsed: copying and writing
// a JSON value recurse once per level, so a deeply nested body would exhaust the stack.
inline constexpr std::size_t kMaxCommandJsonDepth = 64;
// Whether the arrays and objects of a JSON text nest at most max_depth deep (brackets inside
// strings do not count). Says nothing else about the text's validity.
bool json_nesting_within(std::string_view text, std::size_t max_depth);

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Everything a window is built from. Sizes and the position here are logical pixels; what is
// not set keeps the platform's default.
struct WindowAttributes {
  std::string label;
  // An application path ("index.html", "index.html?annotation=ab") served on the asset scheme.
  std::string url;
  std::string title = "";
  std::optional<Size> inner_size = std::nullopt;
  std::optional<Size> min_inner_size = std::nullopt;
  std::optional<Size> max_inner_size = std::nullopt;
  std::optional<Position> position = std::nullopt;
  bool center = false;
  // Declared from the list the configuration's windows share, so the two cannot drift apart.
  ORBELUNE_WINDOW_SWITCHES(ORBELUNE_WINDOW_SWITCH_MEMBER)
};

// The default window icon: RGBA pixels, row by row.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Position and size in physical pixels of the virtual screen.
struct Monitor {
  std::string name;
  Position position;
  Size size;
  Position work_area_position;
  Size work_area_size;
  double scale_factor = 1.0;
};

// A window's state as its page may ask for it.
struct WindowState {
  bool maximized = false;
  bool minimized = false;
  bool visible = false;
  bool focused = false;
};

enum class WindowControl : std::uint8_t { Minimize, Unminimize, Maximize, Unmaximize, ToggleMaximize };

// The edge or corner a resize drag takes; none moves the window.
enum class ResizeEdge : std::uint8_t { North, South, East, West, NorthWest, NorthEast, SouthWest, SouthEast };

// Where the application keeps its files: below the user's data, log and configuration
// directories, each in a folder named by the application's identifier.
struct AppDirectories {
  std::string data;
  std::string log;
  std::string config;
};

// --- Commands from pages ---------------------------------------------------------------------

// What the page sent: a JSON object as text, or raw bytes.
struct CommandArgs {
  bool raw = false;
  std::string json = "{}";
  std::vector<std::uint8_t> bytes;
};

// One answer to a command call: a JSON value (as text), raw bytes (an ArrayBuffer in the page)
// or an error text (a rejected promise carrying that text).
struct CommandAnswer {
  enum class Kind : std::uint8_t { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text = "null";
  std::vector<std::uint8_t> bytes;

  static CommandAnswer json(std::string json_text) { return {Kind::Json, std::move(json_text), {}}; }
  static CommandAnswer binary(std::vector<std::uint8_t> data) { return {Kind::Bytes, {}, std::move(data)}; }
  static CommandAnswer error(std::string error_text) { return {Kind::Error, std::move(error_text), {}}; }
};

// Answers one call exactly once. Copies share one call: the first answer wins and later ones
// are dropped; when the last copy goes away unanswered the call fails with
// "command dropped without an answer", so a page's promise always settles.
class Responder {
 public:
  using Deliver = std::function<void(CommandAnswer)>;
  explicit Responder(Deliver deliver);

  // False when the call had been answered already.
  bool answer(CommandAnswer answer) const;
  bool resolve_json(std::string json_text) const { return answer(CommandAnswer::json(std::move(json_text))); }
  bool resolve_bytes(std::vector<std::uint8_t> data) const { return answer(CommandAnswer::binary(std::move(data))); }
  bool reject(std::string error_text) const { return answer(CommandAnswer::error(std::move(error_text))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Platform;

// The application handle: shared by everything that may outlive a call (threads, tasks).
using AppHandle = std::shared_ptr<Platform>;

struct CommandCall {
  AppHandle app;
  // The label of the window whose webview made the call; never taken from the page.
  std::string window_label;
  std::string command;
  CommandArgs args;
  Responder responder;
};

// Called for every command call from a page of the application's own origin, on the UI
// thread. Returns false when the name is no command of the application: the platform then
// fails the call with command_not_found_text. When it returns true the handler answers through
// the call's responder, now or later from any thread.
using CommandHandler = std::function<bool(CommandCall& call)>;

// --- Embedded assets -------------------------------------------------------------------------

struct AssetResponse {
  std::uint16_t status = 200;
  // "Content-Type" and "Content-Security-Policy" among them, as the page is to get them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Given the requested path with its query as the page asked for it ("/index.html?annotation=ab";
// the host is always localhost). Called on any thread, possibly several at once.
using AssetHandler = std::function<AssetResponse(std::string_view path)>;

// --- Plugins ---------------------------------------------------------------------------------

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  // Base64 text of a minisign public-key file.
  std::string public_key;
  std::string windows_install_mode;
};

struct Notification {
  std::string title;
  std::string body;
  // The page's own fields, handed back when the user acts on the notification.
  std::string group = "";
  bool auto_cancel = false;
  // Stays until the user acts on it or closes it.
  bool require_interaction = false;
  // A JSON value as text.
  std::string extra_json = "null";
  // The window whose page sent it.
  std::string window_label = "";
};

// The user acted on a notification the program sent: its default action is "default".
struct NotificationAction {
  std::string action_id;
  // The platform's id of the notification, unique while the program runs.
  std::uint32_t id = 0;
  Notification notification;
};

// Told on the UI thread of every action on a notification this program sent, from the
// session's notification server only.
using NotificationActionHandler = std::function<void(const AppHandle& app, const NotificationAction& action)>;

// A framework operation that a plugin answers (the updater), once the gate has passed it.
struct OperationCall {
  AppHandle app;
  // Never taken from the page.
  std::string window_label;
  // "updater|check"
  std::string operation;
  // The arguments: a JSON object as text.
  std::string args_json;
  Responder responder;
};

// False when the operation is none of the plugin's: the call then fails as not found. When it
// returns true the handler answers through the call's responder, now or later from any
// thread.
using OperationHandler = std::function<bool(OperationCall& call)>;

// A second launch's argument list and working directory, delivered on the UI thread.
using SecondInstanceHandler = std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// Runs once on the UI thread after the configured windows exist, before the event loop.
using SetupHook = std::function<void(const AppHandle& app)>;

// Told on the UI thread that a window is gone (closed by the user, by its page or by a
// request), once its label is free again.
using WindowDestroyedHandler = std::function<void(const AppHandle& app, std::string_view label)>;

// Web events: a listener is given the emitting window's label (empty for native emits) and
// the payload as JSON text.
using EventListener = std::function<void(std::string_view source_label, std::string_view payload_json)>;
using ListenerId = std::uint64_t;

// Decides whether a page of the application's own assets in the window may call a framework
// operation (page_calls.hpp serves every call). Without a gate every framework operation is
// refused; the application's own commands are not subject to it. Pages call them as
// invoke("plugin:<operation>", args); the operations this platform answers are
//   event|emit, event|emit_to          {event, payload, target?}
//   shell|open                         {path}
//   window|<op> on the calling window: is_maximized, is_minimized, is_visible, is_focused,
//     close, minimize, unminimize, maximize, unmaximize, toggle_maximize,
//     internal_toggle_maximize, show, set_focus, start_dragging, start_resize_dragging {value}
//   process|exit {code}, process|restart
//   notification|is_permission_granted, notification|request_permission,
//   notification|register_listener {event: "actionPerformed"} (answers a listener id),
//   notification|notify {title, body?, group?, autoCancel?, requireInteraction?, extra?}
//   updater|check, updater|download_and_install, resources|close: the updater plugin's
//     operation handler answers them (updater/updater_operations.hpp)
// A page hears of its own window through the events "window://resize" ({width, height},
// physical pixels), "window://focus" and "window://blur". When the user acts on one of its
// notifications, the application's handler is told (NotificationActionHandler).
using AccessGate = std::function<bool(std::string_view window_label, std::string_view operation)>;

// --- The application as the platform builds it ----------------------------------------------

// What the application gives the platform before it is built: hooks, plugins and the command
// dispatcher, then the context (identity, windows, assets, updater settings).
struct AppDefinition {
  SetupHook setup;
  // Set: the single-instance plugin is on; a second launch hands over and exits.
  SecondInstanceHandler on_second_instance;
  WindowDestroyedHandler on_window_destroyed;
  bool updater_plugin = false;
  // The updater's operations (updater|..., resources|close); unset, they are not found.
  OperationHandler updater_operations;
  bool process_plugin = false;
  CommandHandler invoke_handler;
  bool notification_plugin = false;
  NotificationActionHandler on_notification_action;
  // Adds the link script: a click on a "_blank" link with an http(s), mailto or tel address
  // opens it in the system's default handler.
  bool shell_plugin = false;
  // Development builds: the webview's developer tools, toggled by Ctrl+Shift+I in any page.
  // Off, the hotkey does nothing and the toggle operation changes nothing.
  bool devtools = false;

  // The context.
  std::string identifier;
  std::string product_name;
  std::string version;
  // Created at start, in this order.
  std::vector<WindowAttributes> windows;
  // Given to every window that has no icon of its own.
  std::optional<WindowIcon> window_icon;
  AssetHandler assets;
  UpdaterSettings updater;
  AccessGate access_gate;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // --- UI thread
  // The one way to get work onto the UI thread; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_ui_thread() const = 0;

  // --- Windows by label
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Fails when the label is taken.
  virtual Result<void> build_window(const WindowAttributes& attributes) = 0;
  // Destroys the window of the attributes' label, if there is one, and builds the new one in
  // the same step on the UI thread, so the label is free when the new window takes it.
  virtual Result<void> replace_window(const WindowAttributes& attributes) = 0;
  // A close as a click on the close button would make it.
  virtual Result<void> close_window(std::string_view label) = 0;
  // Immediate removal: the label is free again as soon as this returns.
  virtual Result<void> destroy_window(std::string_view label) = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> set_decorations(std::string_view label, bool decorations) = 0;
  // Physical pixels.
  virtual Result<void> set_position(std::string_view label, Position position) = 0;
  virtual Result<void> set_size(std::string_view label, Size size) = 0;
  // Full screen on one monitor, by its index in `available_monitors`' order. Unlike a position,
  // a Wayland compositor honours it for the output it names.
  virtual Result<void> fullscreen_on_monitor(std::string_view label, std::size_t monitor_index) = 0;
  // The address of the window's current page ("orbelune://localhost/index.html?annotation=ab").
  virtual Result<std::string> page_url(std::string_view label) = 0;
  // Excludes the window from screen capture; fails where the desktop offers no such thing.
  virtual Result<void> set_content_protected(std::string_view label, bool enabled) = 0;
  // Lets pages of these origins use the microphone and the camera without a prompt; requests
  // from other origins keep the webview's default handling.
  virtual Result<void> grant_media_permissions(std::string_view label, std::vector<std::string> origins) = 0;

  // --- A window's own state and controls, for a page that draws its own title bar
  virtual Result<WindowState> window_state(std::string_view label) = 0;
  virtual Result<void> control_window(std::string_view label, WindowControl control) = 0;
  // Moves (no edge) or resizes the window with the pointer, from where the pointer is now.
  virtual Result<void> start_dragging(std::string_view label, std::optional<ResizeEdge> edge) = 0;
  // Shows the window's developer tools when they are closed and closes them when shown; with
  // the definition's developer tools off it changes nothing.
  virtual Result<void> toggle_devtools(std::string_view label) = 0;

  // --- Monitors available to a window, in the system's order
  virtual Result<std::vector<Monitor>> available_monitors(std::string_view label) = 0;
  // Whether a compositing manager runs: without one a transparent window is drawn opaque.
  virtual Result<bool> compositing_desktop() = 0;

  // --- Directories
  virtual Result<AppDirectories> directories() const = 0;

  // --- Web events between windows
  // To the window `target`, or to every window when none is given.
  Result<void> emit(std::string_view event, std::string payload_json, std::optional<std::string> target = std::nullopt);
  // The same from a window's page: listeners hear the window's label as the source.
  Result<void> emit_from(std::string source_label, std::string_view event, std::string payload_json,
                         std::optional<std::string> target);
  // Native listeners hear only the events sent to every window.
  ListenerId listen(std::string event, EventListener listener);
  void unlisten(ListenerId id);

  // --- Plugins
  virtual const UpdaterSettings& updater_settings() const = 0;
  // Ends the event loop; the process exits with the code. The single instance is released
  // at once, so a launch while the process is still ending starts a new instance.
  virtual void exit(int code) = 0;
  // Starts the program anew and ends this process.
  virtual void restart() = 0;
  // Shows the notification with a default action; acting on it reaches the definition's
  // notification action handler.
  virtual Result<void> notify(const Notification& notification) = 0;
  // Only http, https, mailto and tel addresses; others are refused.
  virtual Result<void> open_url(std::string_view url) = 0;

  // --- Event loop
  // Runs the loop on the calling thread, which is the UI thread; returns the exit code.
  virtual int run() = 0;

 protected:
  // For the backend's delivery, on the thread it delivers on. Listeners are called without
  // the registry's lock, so one may listen, unlisten or emit.
  void deliver_to_listeners(std::string_view source_label, std::string_view event, std::string_view payload_json,
                            const std::optional<std::string>& target) const;

 private:
  // Delivers an event whose name has passed the check: to the pages, and through
  // deliver_to_listeners to the native listeners.
  virtual Result<void> emit_impl(std::string source_label, std::string_view event, std::string payload_json,
                                 std::optional<std::string> target) = 0;

  mutable std::mutex listeners_mutex_;
  std::map<ListenerId, std::pair<std::string, EventListener>> listeners_;
  ListenerId next_listener_ = 1;
};

// Builds the platform's application from a definition: creates the configured windows, runs the
// setup hook. With the single-instance plugin on, a second launch hands its arguments to the
// running instance and ends the process with code 0 inside build().
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<AppHandle> build(AppDefinition definition) = 0;
};

// Whether an address may be handed to the system's default handler.
bool openable_url(std::string_view url);

}  // namespace orbelune::platform
