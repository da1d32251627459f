#pragma once

// An in-memory platform for the application's tests: windows are records, every request is
// written down in order, monitors are scripted, any request can be made to fail, and work
// posted to the UI thread waits in a queue until the test runs it.

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

namespace orbelune::platform::fake {

struct FakeWindow {
  WindowAttributes attributes;
  std::string url;
  bool visible = false;
  bool decorated = true;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool content_protected = false;
  std::optional<Position> physical_position;
  std::optional<Size> physical_size;
  std::optional<std::size_t> fullscreen_monitor;
};

struct EmittedEvent {
  // The emitting window's label; empty for native emits.
  std::string source;
  std::string event;
  std::string payload_json;
  std::optional<std::string> target;
};

class FakePlatform final : public Platform, public std::enable_shared_from_this<FakePlatform> {
 public:
  FakePlatform();

  // --- Test controls
  // Requests in the order made, as "operation label [argument]", e.g. "show_window main",
  // "set_decorations main false", "set_position annotation -1920,0".
  std::vector<std::string> requests() const;
  void clear_requests();
  // The request named by the operation (and label, when given) fails with the text until
  // cleared. The failure is recorded like any request.
  void fail(std::string operation, std::string error_text, std::string label = {});
  void clear_failures();
  void set_monitors(Result<std::vector<Monitor>> monitors);
  void set_compositing(bool compositing);
  void set_directories(Result<AppDirectories> directories);
  std::optional<FakeWindow> window(std::string_view label) const;
  // Runs every task posted so far (and those they post), on the calling thread, which counts
  // as the UI thread meanwhile. Returns how many ran.
  std::size_t run_posted();
  std::size_t posted_count() const;
  std::vector<EmittedEvent> emitted() const;
  std::vector<std::string> opened_urls() const;
  std::vector<Notification> notifications() const;
  std::optional<int> exit_code() const;
  int restarts() const;
  void set_updater_settings(UpdaterSettings settings);
  // Told, through the post queue, of every window that close_window or destroy_window removes.
  void set_window_destroyed_handler(WindowDestroyedHandler handler);

  // --- Platform
  void post(std::function<void()> task) override;
  bool on_ui_thread() const override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> build_window(const WindowAttributes& attributes) override;
  Result<void> replace_window(const WindowAttributes& attributes) override;
  Result<void> close_window(std::string_view label) override;
  Result<void> destroy_window(std::string_view label) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> set_decorations(std::string_view label, bool decorations) override;
  Result<void> set_position(std::string_view label, Position position) override;
  Result<void> set_size(std::string_view label, Size size) override;
  Result<std::string> page_url(std::string_view label) override;
  Result<void> set_content_protected(std::string_view label, bool enabled) override;
  Result<void> toggle_devtools(std::string_view label) override;
  Result<void> fullscreen_on_monitor(std::string_view label, std::size_t monitor_index) override;
  Result<void> grant_media_permissions(std::string_view label, std::vector<std::string> origins) override;
  Result<WindowState> window_state(std::string_view label) override;
  Result<void> control_window(std::string_view label, WindowControl control) override;
  Result<void> start_dragging(std::string_view label, std::optional<ResizeEdge> edge) override;
  Result<std::vector<Monitor>> available_monitors(std::string_view label) override;
  Result<bool> compositing_desktop() override;
  Result<AppDirectories> directories() const override;
  const UpdaterSettings& updater_settings() const override;
  void exit(int code) override;
  void restart() override;
  Result<void> notify(const Notification& notification) override;
  Result<void> open_url(std::string_view url) override;
  int run() override;

 private:
  Result<void> emit_impl(std::string source_label, std::string_view event, std::string payload_json,
                         std::optional<std::string> target) override;
  // Caller holds mutex_.
  Result<void> build_locked(const WindowAttributes& attributes);
  // Records the request; returns the injected failure, if any. Caller holds mutex_.
  std::optional<std::string> record(std::string_view operation, std::string_view label, std::string_view argument = {});
  Result<void> simple(std::string_view operation, std::string_view label, std::string_view argument,
                      const std::function<void(FakeWindow&)>& apply);
  // Removes the record and queues the destroyed handler's call. Caller holds mutex_.
  Result<void> remove(std::string_view label);

  mutable std::mutex mutex_;
  mutable std::vector<std::string> requests_;
  std::vector<std::string> order_;  // labels, in creation order
  std::map<std::string, FakeWindow, std::less<>> records_;
  struct Failure {
    std::string operation;
    std::string label;
    std::string text;
  };
  std::vector<Failure> failures_;
  Result<std::vector<Monitor>> monitors_;
  bool compositing_ = true;
  Result<AppDirectories> directories_;
  std::deque<std::function<void()>> queue_;
  std::thread::id ui_thread_;
  bool draining_ = false;
  std::thread::id draining_thread_;
  std::vector<EmittedEvent> emitted_;
  UpdaterSettings updater_;
  std::vector<std::string> opened_;
  std::vector<Notification> notifications_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  WindowDestroyedHandler on_window_destroyed_;
};

// Builds a FakePlatform from a definition as the real platform does: the configured windows in
// order, then the setup hook on the calling thread. Keeps the definition's handlers so tests can
// play the part of pages and of a second launch.
class FakeBackend final : public Backend {
 public:
  Result<AppHandle> build(AppDefinition definition) override;
  // Fails the build with this text.
  void fail_build(std::string text) { build_failure_ = std::move(text); }

  std::shared_ptr<FakePlatform> platform() const { return platform_; }
  const AppDefinition& definition() const { return definition_; }
  bool built() const { return platform_ != nullptr; }

  // A call as a page in the window would make it; the answer as the page would see it
  // (nullopt while the handler has not answered).
  struct AnswerSlot {
    std::mutex mutex;
    std::optional<CommandAnswer> answer;
  };
  struct PendingAnswer {
    std::shared_ptr<AnswerSlot> slot;
    std::optional<CommandAnswer> get() const;
  };
  // Through the platform's gate, as a page of the application's own assets unless another
  // page address is given.
  PendingAnswer invoke(std::string window_label, std::string command, CommandArgs args = {},
                       std::string page_url = "orbelune://localhost/index.html");
  // A second launch of the program with these arguments, as the single-instance plugin
  // delivers it (on the UI thread: through the post queue).
  bool second_launch(std::vector<std::string> args, std::string cwd);
  // The user acts on the index-th notification sent (its id is index + 1), as the
  // notification server reports it (on the UI thread: through the post queue).
  bool act_on_notification(std::size_t index, std::string action_id = "default");
  AssetResponse request_asset(std::string_view path) const;

 private:
  AppDefinition definition_;
  std::shared_ptr<FakePlatform> platform_;
  std::optional<std::string> build_failure_;
};

}  // namespace orbelune::platform::fake
