/*
 * Plays the platform in memory: a request takes the mutex, is written to a log, is checked against
 * the injected failures and then changes plain records that tests read back as copies. Work for
 * the UI thread, including the window-destroyed handler's calls, collects in a queue that
 * run_posted() drains on the calling thread. The mutex is not recursive, so helpers that expect it
 * held must not call the locking methods, and tasks and event listeners run after it is released.
 * FakeBackend builds such a platform from a definition and plays the outside world: page calls,
 * notification actions, second launches and asset requests.
 */
#include "platform/fake/fake_platform.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/page_calls.hpp"

namespace orbelune::platform::fake {

// The constructing thread counts as the UI thread from here on. Monitors start as a successful but
// empty list, not as an error.
FakePlatform::FakePlatform()
    : monitors_(std::vector<Monitor>{}),
      directories_(AppDirectories{"/fake/data", "/fake/data/logs", "/fake/config"}),
      ui_thread_(std::this_thread::get_id()) {}

std::vector<std::string> FakePlatform::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakePlatform::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Entries are searched in the order added and the first match wins, so a second text for the same
// operation and label has no effect until clear_failures().
void FakePlatform::fail(std::string operation, std::string error_text, std::string label) {
  std::lock_guard lock(mutex_);
  failures_.push_back({std::move(operation), std::move(label), std::move(error_text)});
}

void FakePlatform::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Takes a Result so that a test can also script an error, which available_monitors() then returns
// as it stands.
void FakePlatform::set_monitors(Result<std::vector<Monitor>> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void FakePlatform::set_compositing(bool compositing) {
  std::lock_guard lock(mutex_);
  compositing_ = compositing;
}

void FakePlatform::set_directories(Result<AppDirectories> directories) {
  std::lock_guard lock(mutex_);
  directories_ = std::move(directories);
}

// Returns a copy, so the caller's snapshot does not follow later changes to the window.
std::optional<FakeWindow> FakePlatform::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(label);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// Tasks run one at a time in posting order, and one posted by a running task joins the end of the
// same drain: with two tasks queued, the first of which posts another, the result is 3. If the
// round limit is reached, the remaining tasks stay in the queue.
std::size_t FakePlatform::run_posted() {
  std::size_t ran = 0;
  // Bounded: a task that keeps re-posting itself cannot hang a test.
  for (std::size_t round = 0; round < 100000; ++round) {
    std::function<void()> task;
    {
      // The lock covers just taking the task out. It must be released before task() runs, because
      // a task that posts or calls a window method locks the same mutex and would otherwise
      // deadlock.
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
      // From here on_ui_thread() also answers true on this thread, even when the platform was
      // constructed on another one.
      draining_ = true;
      draining_thread_ = std::this_thread::get_id();
    }
    task();
    ++ran;
  }
  std::lock_guard lock(mutex_);
  draining_ = false;
  return ran;
}

std::size_t FakePlatform::posted_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<EmittedEvent> FakePlatform::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<std::string> FakePlatform::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<Notification> FakePlatform::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::optional<int> FakePlatform::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

int FakePlatform::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

void FakePlatform::set_updater_settings(UpdaterSettings settings) {
  std::lock_guard lock(mutex_);
  updater_ = std::move(settings);
}

void FakePlatform::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
}

bool FakePlatform::on_ui_thread() const {
  std::lock_guard lock(mutex_);
  auto self = std::this_thread::get_id();
  return self == ui_thread_ || (draining_ && self == draining_thread_);
}

// Builds the log line from the non-empty parts, so "exit" with no label and argument "0" gives
// "exit 0". The line is stored before failures are looked up, which is why a failed request still
// shows in requests(). A failure without a label matches any label; one with a label cannot match
// operations recorded without one, such as "notify".
std::optional<std::string> FakePlatform::record(std::string_view operation, std::string_view label,
                                                std::string_view argument) {
  std::string line(operation);
  if (!label.empty()) line += fmt::format(" {}", label);
  if (!argument.empty()) line += fmt::format(" {}", argument);
  requests_.push_back(std::move(line));
  for (const auto& f : failures_)
    if (f.operation == operation && (f.label.empty() || f.label == label)) return f.text;
  return std::nullopt;
}

// Common path of the requests that just change one window. An injected failure comes before the
// lookup, so it is reported even for a label that does not exist, and an unknown label is still
// logged. apply runs with mutex_ held and must not call back into the platform.
Result<void> FakePlatform::simple(std::string_view operation, std::string_view label, std::string_view argument,
                                  const std::function<void(FakeWindow&)>& apply) {
  std::lock_guard lock(mutex_);
  if (auto failure = record(operation, label, argument)) return std::unexpected(*failure);
  auto it = records_.find(label);
  if (it == records_.end()) return std::unexpected(window_not_found_text(label));
  apply(it->second);
  return {};
}

bool FakePlatform::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return records_.contains(label);
}

// Comes from order_ because records_ is sorted by label: after building "main" and then "about",
// this gives main, about, while the map would give about, main.
std::vector<std::string> FakePlatform::window_labels() const {
  std::lock_guard lock(mutex_);
  return order_;
}

Result<void> FakePlatform::build_window(const WindowAttributes& attributes) {
  std::lock_guard lock(mutex_);
  if (auto failure = record("build_window", attributes.label, attributes.url)) return std::unexpected(*failure);
  return build_locked(attributes);
}

// An injected failure leaves the old window in place. Otherwise the old record is dropped without
// remove(), so the destroyed handler is not queued, and a label with no window is simply built.
// The label moves to the end of the creation order: replacing main in main, about gives about,
// main.
Result<void> FakePlatform::replace_window(const WindowAttributes& attributes) {
  std::lock_guard lock(mutex_);
  if (auto failure = record("replace_window", attributes.label, attributes.url)) return std::unexpected(*failure);
  records_.erase(attributes.label);
  std::erase_if(order_, [&](const std::string& l) { return l == attributes.label; });
  return build_locked(attributes);
}

// A duplicate label is refused before anything changes, so the existing record and order_ stay as
// they were. records_ and order_ must be updated together, since window_labels() reads one and the
// lookups use the other.
Result<void> FakePlatform::build_locked(const WindowAttributes& attributes) {
  if (records_.contains(attributes.label))
    return std::unexpected(fmt::format("a window with the label {} already exists", attributes.label));
  FakeWindow w;
  w.attributes = attributes;
  w.url = fmt::format("{}/{}", kAssetOrigin, attributes.url);
  w.visible = attributes.visible;
  w.decorated = attributes.decorations;
  // A window built hidden or not focusable starts unfocused even if focus was asked for.
  w.focused = attributes.visible && attributes.focus && attributes.focusable;
  w.maximized = attributes.maximized;
  w.content_protected = attributes.content_protected;
  records_.emplace(attributes.label, std::move(w));
  order_.push_back(attributes.label);
  return {};
}

namespace {
void erase_label(std::vector<std::string>& order, std::string_view label) {
  std::erase_if(order, [&](const std::string& l) { return l == label; });
}
}  // namespace

// Pushes to queue_ directly because post() would lock the mutex the caller already holds. By the
// time the handler runs, the window is gone from has_window() and window_labels().
Result<void> FakePlatform::remove(std::string_view label) {
  auto it = records_.find(label);
  if (it == records_.end()) return std::unexpected(window_not_found_text(label));
  records_.erase(it);
  erase_label(order_, label);
  if (on_window_destroyed_) {
    // Weak: a queue never drained must not keep the platform alive.
    queue_.push_back([weak = weak_from_this(), handler = on_window_destroyed_, label = std::string(label)] {
      if (auto self = weak.lock()) handler(self, label);
    });
  }
  return {};
}

// Has the same effect as destroy_window(); the two differ in the logged operation and in the name
// under which a failure is injected.
Result<void> FakePlatform::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto failure = record("close_window", label)) return std::unexpected(*failure);
  return remove(label);
}

Result<void> FakePlatform::destroy_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto failure = record("destroy_window", label)) return std::unexpected(*failure);
  return remove(label);
}

void FakePlatform::set_window_destroyed_handler(WindowDestroyedHandler handler) {
  std::lock_guard lock(mutex_);
  on_window_destroyed_ = std::move(handler);
}

Result<void> FakePlatform::show_window(std::string_view label) {
  return simple("show_window", label, {}, [](FakeWindow& w) { w.visible = true; });
}

Result<void> FakePlatform::hide_window(std::string_view label) {
  return simple("hide_window", label, {}, [](FakeWindow& w) { w.visible = false; });
}

Result<void> FakePlatform::focus_window(std::string_view label) {
  return simple("focus_window", label, {}, [](FakeWindow& w) { w.focused = true; });
}

Result<void> FakePlatform::set_decorations(std::string_view label, bool decorations) {
  return simple("set_decorations", label, decorations ? "true" : "false",
                [&](FakeWindow& w) { w.decorated = decorations; });
}

Result<void> FakePlatform::set_position(std::string_view label, Position position) {
  return simple("set_position", label, fmt::format("{},{}", position.x, position.y),
                [&](FakeWindow& w) { w.physical_position = position; });
}

Result<void> FakePlatform::set_size(std::string_view label, Size size) {
  return simple("set_size", label, fmt::format("{}x{}", size.width, size.height),
                [&](FakeWindow& w) { w.physical_size = size; });
}

// Answers with the address fixed when the window was built. Like the other requests that return a
// value, it repeats the steps of simple(), which can only report success or an error.
Result<std::string> FakePlatform::page_url(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto failure = record("page_url", label)) return std::unexpected(*failure);
  auto it = records_.find(label);
  if (it == records_.end()) return std::unexpected(window_not_found_text(label));
  return it->second.url;
}

Result<void> FakePlatform::set_content_protected(std::string_view label, bool enabled) {
  return simple("set_content_protected", label, enabled ? "true" : "false",
                [enabled](FakeWindow& w) { w.content_protected = enabled; });
}

Result<void> FakePlatform::fullscreen_on_monitor(std::string_view label, std::size_t monitor_index) {
  return simple("fullscreen_on_monitor", label, std::to_string(monitor_index),
                [monitor_index](FakeWindow& w) { w.fullscreen_monitor = monitor_index; });
}

// Changes no record, but going through simple() still logs the request and requires the window to
// exist.
Result<void> FakePlatform::toggle_devtools(std::string_view label) {
  return simple("toggle_devtools", label, "", [](FakeWindow&) {});
}

// Origins become one comma-separated argument, so "a" and "b" are logged as "a,b". An empty list
// gives an empty argument, which record() leaves off the line.
Result<void> FakePlatform::grant_media_permissions(std::string_view label, std::vector<std::string> origins) {
  std::string joined;
  for (const auto& o : origins) joined += (joined.empty() ? "" : ",") + o;
  return simple("grant_media_permissions", label, joined, [](FakeWindow&) {});
}

Result<WindowState> FakePlatform::window_state(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto failure = record("window_state", label)) return std::unexpected(*failure);
  auto it = records_.find(label);
  if (it == records_.end()) return std::unexpected(window_not_found_text(label));
  const FakeWindow& w = it->second;
  // Initialised by position from four bools, so a changed order here would compile and swap states
  // unnoticed.
  return WindowState{w.maximized, w.minimized, w.visible, w.focused};
}

Result<void> FakePlatform::control_window(std::string_view label, WindowControl control) {
  // Indexed by the enumerator's numeric value, so the names must keep the order of WindowControl;
  // value 0 is logged as "minimize".
  static constexpr std::string_view kNames[] = {"minimize", "unminimize", "maximize", "unmaximize", "toggle_maximize"};
  return simple("control_window", label, kNames[static_cast<std::size_t>(control)], [control](FakeWindow& w) {
    switch (control) {
      case WindowControl::Minimize: w.minimized = true; break;
      case WindowControl::Unminimize: w.minimized = false; break;
      case WindowControl::Maximize: w.maximized = true; break;
      case WindowControl::Unmaximize: w.maximized = false; break;
      case WindowControl::ToggleMaximize: w.maximized = !w.maximized; break;
    }
  });
}

Result<void> FakePlatform::start_dragging(std::string_view label, std::optional<ResizeEdge> edge) {
  // Must follow the numeric order of ResizeEdge. Without an edge the request is a plain move,
  // logged for main as "start_dragging main move".
  static constexpr std::string_view kEdges[] = {"North",     "South",     "East",      "West",
                                                "NorthWest", "NorthEast", "SouthWest", "SouthEast"};
  return simple("start_dragging", label, edge ? kEdges[static_cast<std::size_t>(*edge)] : "move", [](FakeWindow&) {});
}

// The label is only checked for existence; each window gets the same scripted result, which may
// itself be an error.
Result<std::vector<Monitor>> FakePlatform::available_monitors(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto failure = record("available_monitors", label)) return std::unexpected(*failure);
  if (!records_.contains(label)) return std::unexpected(window_not_found_text(label));
  return monitors_;
}

Result<bool> FakePlatform::compositing_desktop() {
  std::lock_guard lock(mutex_);
  if (auto failure = record("compositing_desktop", {})) return std::unexpected(*failure);
  return compositing_;
}

// Not logged and not subject to fail(); a test makes it fail by passing an error to
// set_directories().
Result<AppDirectories> FakePlatform::directories() const {
  std::lock_guard lock(mutex_);
  return directories_;
}

// The target fills the label position in the log, so a failure injected for "emit" with label main
// hits events aimed at main, not those sent by it. An emit without a target is logged as "emit"
// and the event name. An injected failure means the event is neither stored nor delivered.
Result<void> FakePlatform::emit_impl(std::string source_label, std::string_view event, std::string payload_json,
                                     std::optional<std::string> target) {
  {
    std::lock_guard lock(mutex_);
    if (auto failure = record("emit", target.value_or(""), event)) return std::unexpected(*failure);
    emitted_.push_back({source_label, std::string(event), payload_json, target});
  }
  deliver_to_listeners(source_label, event, payload_json, target);
  return {};
}

const UpdaterSettings& FakePlatform::updater_settings() const { return updater_; }

// Stores the code and returns; the process goes on, and a later call overwrites the code. With no
// result to return, an injected failure for "exit" is not reported.
void FakePlatform::exit(int code) {
  std::lock_guard lock(mutex_);
  record("exit", {}, std::to_string(code));
  exit_code_ = code;
}

void FakePlatform::restart() {
  std::lock_guard lock(mutex_);
  record("restart", {});
  ++restarts_;
}

Result<void> FakePlatform::notify(const Notification& notification) {
  std::lock_guard lock(mutex_);
  if (auto failure = record("notify", {}, notification.title)) return std::unexpected(*failure);
  notifications_.push_back(notification);
  return {};
}

// A refused address therefore appears in requests() but not in opened_urls().
Result<void> FakePlatform::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (auto failure = record("open_url", {}, url)) return std::unexpected(*failure);
  if (!openable_url(url)) return std::unexpected(fmt::format("refused to open {}", url));
  opened_.emplace_back(url);
  return {};
}

// Does not wait for an exit request: it drains the queue once and returns the stored code, or 0 if
// exit() was not called. The lock comes second because run_posted() takes it too.
int FakePlatform::run() {
  run_posted();
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(0);
}

// The destroyed handler is installed before any window exists, and setup runs after all of them
// are built, so it can look them up. The first window that fails, for example through a duplicate
// label, ends the build before setup; platform_ is already set then. A text given to fail_build()
// stays in force for later builds.
Result<AppHandle> FakeBackend::build(AppDefinition definition) {
  if (build_failure_) return std::unexpected(*build_failure_);
  definition_ = std::move(definition);
  platform_ = std::make_shared<FakePlatform>();
  platform_->set_updater_settings(definition_.updater);
  platform_->set_window_destroyed_handler(definition_.on_window_destroyed);
  for (const auto& w : definition_.windows)
    if (auto built = platform_->build_window(w); !built) return std::unexpected(built.error());
  if (definition_.setup) definition_.setup(platform_);
  return AppHandle(platform_);
}

std::optional<CommandAnswer> FakeBackend::PendingAnswer::get() const {
  std::lock_guard lock(slot->mutex);
  return slot->answer;
}

// The slot is shared by the returned PendingAnswer and the responder, so an answer may arrive
// after this call returns, or from another thread, and still be found by get().
FakeBackend::PendingAnswer FakeBackend::invoke(std::string window_label, std::string command, CommandArgs args,
                                               std::string page_url) {
  PendingAnswer pending{std::make_shared<AnswerSlot>()};
  // PageCall takes the page address before the command, unlike this function's parameters; both
  // are strings, so the compiler would not notice a swap.
  PageCall call{std::move(window_label), std::move(page_url), std::move(command), std::move(args),
                Responder([slot = pending.slot](CommandAnswer a) {
                  std::lock_guard lock(slot->mutex);
                  slot->answer = std::move(a);
                })};
  serve_page_call(platform_, definition_.access_gate, definition_.invoke_handler, definition_.updater_operations,
                  std::move(call));
  return pending;
}

// Returns true once the handler's call is queued, which is before it runs; it returns false
// without a platform, without a handler or for an index past the last notification. Index 0 is
// reported with id 1.
bool FakeBackend::act_on_notification(std::size_t index, std::string action_id) {
  if (!platform_ || !definition_.on_notification_action) return false;
  auto sent = platform_->notifications();
  if (index >= sent.size()) return false;
  NotificationAction action{std::move(action_id), static_cast<std::uint32_t>(index + 1), sent[index]};
  auto handler = definition_.on_notification_action;
  AppHandle app = platform_;
  platform_->post([handler, app, action = std::move(action)] { handler(app, action); });
  return true;
}

bool FakeBackend::second_launch(std::vector<std::string> args, std::string cwd) {
  if (!platform_ || !definition_.on_second_instance) return false;
  auto handler = definition_.on_second_instance;
  AppHandle app = platform_;
  // The lambda is mutable because it moves args and cwd out of its own captures, so it is good for
  // one run, which is what run_posted() gives each task.
  platform_->post([handler, app, args = std::move(args), cwd = std::move(cwd)]() mutable {
    handler(app, std::move(args), std::move(cwd));
  });
  return true;
}

// Without an asset provider in the definition, each path answers 404.
AssetResponse FakeBackend::request_asset(std::string_view path) const {
  if (!definition_.assets) return AssetResponse{404, {}, {}};
  return definition_.assets(path);
}

}  // namespace orbelune::platform::fake
