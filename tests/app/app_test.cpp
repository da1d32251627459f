/*
 * Drives start-up, the hand-over from the splash window to main, and shutdown against a fake
 * platform that records window requests as text. run_app receives an assembly of replaceable
 * parts, among them the context factory, the sleep function and the exit step. A fallback thread
 * sleeps and then performs the hand-over itself, so tests hold it at a gate or latch while they
 * act and look at the requests. The fixture's tear-down, or a loop at the end of a case, gives
 * that thread time to drop its platform handle.
 */
#include "lib/app.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/app_context.hpp"
#include "config/window_icon.hpp"
#include "lib/app_context.hpp"
#include "platform/fake/fake_platform.hpp"

namespace orbelune::lib {
namespace {

using platform::CommandAnswer;
using platform::fake::FakeBackend;
using Requests = std::vector<std::string>;

// The fallback thread's clock: records how long it was asked to sleep and holds the thread
// until the test lets it go.
struct Gate {
  // Guards both asked and released, which the test thread and the fallback thread share.
  std::mutex mutex;
  std::condition_variable cv;
  // Empty until the fallback thread has called the sleeper.
  std::optional<std::chrono::milliseconds> asked;
  bool released = false;

  // The closure holds a shared pointer to the gate, so the gate lives as long as the thread may
  // still use it. That is why the caller passes the owning pointer in, as in gate->sleeper(gate).
  Sleep sleeper(std::shared_ptr<Gate> self) {
    return [self](std::chrono::milliseconds d) {
      std::unique_lock lock(self->mutex);
      self->asked = d;
      self->cv.notify_all();
      // The predicate makes an early release count: if released is already true, the wait returns
      // at once. The 30 second limit keeps a thread from hanging for good when nobody releases it.
      self->cv.wait_for(lock, std::chrono::seconds(30), [&] { return self->released; });
    };
  }
  // Blocks until the thread has asked to sleep. After 10 seconds it returns an empty optional,
  // which the comparison in start() then reports as a failure.
  std::optional<std::chrono::milliseconds> wait_asked() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked.has_value(); });
    return asked;
  }
  // Calling it again does no harm, and that happens: finish_fallback releases the gate and
  // TearDown does so once more.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

// The exact order of a hand-over: close the splash, show main, focus main. Once the splash is
// gone, a further hand-over leaves out the first step, which is the false case.
Requests handover_requests(bool with_splash) {
  Requests r;
  if (with_splash) r.push_back("close_window splashscreen");
  r.push_back("show_window main");
  r.push_back("focus_window main");
  return r;
}

// Starts the program on the fake backend with the fallback thread held at the gate. Tests can then
// look at the requests made at start-up, trigger a hand-over by one route or another, and let the
// fallback go when they choose.
class AppStart : public ::testing::Test {
 protected:
  void start(ContextFactory context = app_shell_context) {
    AppAssembly assembly;
    assembly.invoke_handler = app_invoke_handler();
    assembly.context = std::move(context);
    assembly.sleep = gate->sleeper(gate);
    ASSERT_EQ(run_app(backend, std::move(assembly)), 0);
    ASSERT_TRUE(backend.built());
    // Waiting here means the thread has reached its sleep before the test goes on, so it cannot
    // add requests while the test compares them. The value also shows that the thread asked for
    // the configured delay.
    ASSERT_EQ(gate->wait_asked(), kSplashFallbackDelay);
  }
  // Usable only after start() has built the backend, because it dereferences the platform pointer.
  platform::fake::FakePlatform& platform() { return *backend.platform(); }
  // Lets the fallback thread go and waits until it has handed over.
  void finish_fallback(std::size_t expected_requests) {
    // The expected count covers all requests since the last clear_requests. Polling gives up after
    // about 10 seconds without failing, so the caller's comparison of the requests is what reports
    // a hand-over that did not come.
    gate->release();
    for (int i = 0; i < 10000 && platform().requests().size() < expected_requests; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The thread's last step releases its handle; wait for that too so it never outlives the test.
    for (int i = 0; i < 10000 && backend.platform().use_count() > 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Runs even when an assertion ended the test early, so the thread is let go in that case too.
  // The built() check comes first because a failed start leaves no platform to ask.
  void TearDown() override {
    gate->release();
    if (backend.built())
      for (int i = 0; i < 10000 && backend.platform().use_count() > 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  FakeBackend backend;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(AppStart, BuildsWindowsThenPreparesMainAndWaitsForTheHandOver) {
  start();
  // Main is configured with decorations and loses them in a separate request after the windows are
  // built. The splash is configured without them and needs no such request.
  EXPECT_EQ(platform().requests(),
            (Requests{"build_window splashscreen splashscreen.html", "build_window main index.html",
                      "grant_media_permissions main orbelune://localhost", "set_decorations main false"}));
  auto splash = platform().window("splashscreen");
  auto main = platform().window("main");
  ASSERT_TRUE(splash && main);
  EXPECT_TRUE(splash->visible);
  EXPECT_FALSE(splash->decorated);
  EXPECT_TRUE(splash->attributes.always_on_top);
  EXPECT_TRUE(splash->attributes.skip_taskbar);
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->decorated);
  const auto& definition = backend.definition();
  EXPECT_TRUE(definition.on_second_instance && definition.updater_plugin && definition.process_plugin &&
              definition.notification_plugin && definition.shell_plugin);
  // The build settings' default window icon reaches the platform, which gives it to every window.
  ASSERT_TRUE(definition.window_icon);
  // The sizes agree: 32 * 32 pixels at four bytes each is 4096.
  EXPECT_EQ(definition.window_icon->width, 32);
  EXPECT_EQ(definition.window_icon->height, 32);
  EXPECT_EQ(definition.window_icon->rgba.size(), 4096u);
  EXPECT_TRUE(std::equal(definition.window_icon->rgba.begin(), definition.window_icon->rgba.end(),
                         config::window_icon_rgba().begin()));
}

// A click on a notification: "main" comes forward and the sending page hears what it sent.
TEST_F(AppStart, ActingOnANotificationBringsMainForwardAndTellsThePage) {
  start();
  auto sent = backend
                  .invoke("main", "plugin:notification|notify",
                          {false,
                           R"({"title":"Ada","body":"hi","group":"chat-7","autoCancel":true,)"
                           R"("extra":{"url":"/channels/7","type":"mention","tag":"chat-7","data":{"n":1}}})",
                           {}})
                  .get();
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->text, "null");
  // Drops the requests from start-up, so that the comparison below sees only what the click
  // causes.
  platform().clear_requests();
  ASSERT_TRUE(backend.act_on_notification(0));
  platform().run_posted();
  // Main is restored from the minimized state, shown and focused before the event goes out, so the
  // page hears of the action last.
  EXPECT_EQ(platform().requests(), (Requests{"control_window main unminimize", "show_window main", "focus_window main",
                                             "emit main notification://action"}));
  auto events = platform().emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, kNotificationActionEvent);
  EXPECT_EQ(events[0].target, std::optional<std::string>("main"));
  // The payload is the "extra" object alone, without title, body or group. Both sides are parsed
  // first, so key order and spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(events[0].payload_json),
            nlohmann::json::parse(R"({"url":"/channels/7","type":"mention","tag":"chat-7","data":{"n":1}})"));
}

TEST_F(AppStart, FallbackHandsOverWhenThePageNeverAsks) {
  start();
  platform().clear_requests();
  finish_fallback(3);
  EXPECT_EQ(platform().requests(), handover_requests(true));
  EXPECT_FALSE(platform().has_window("splashscreen"));
  EXPECT_TRUE(platform().window("main")->visible);
  EXPECT_TRUE(platform().window("main")->focused);
}

TEST_F(AppStart, CloseSplashscreenThenFallbackOnlyShowsMainAgain) {
  start();
  platform().clear_requests();
  // Both windows may call the command, and both get a JSON null. The first call closes the splash;
  // the second finds it gone and only shows and focuses main, so the two calls make 3 + 2 = 5
  // requests.
  for (const char* caller : {"splashscreen", "main"}) {
    auto answer = backend.invoke(caller, "close_splashscreen").get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, CommandAnswer::Kind::Json);
    EXPECT_EQ(answer->text, "null");
  }
  Requests expected = handover_requests(true);
  for (auto& r : handover_requests(false)) expected.push_back(r);
  EXPECT_EQ(platform().requests(), expected);
  platform().clear_requests();
  finish_fallback(2);
  EXPECT_EQ(platform().requests(), handover_requests(false));
}

TEST_F(AppStart, SecondLaunchHandsOverAndIgnoresItsArguments) {
  start();
  platform().clear_requests();
  ASSERT_TRUE(backend.second_launch({"orbelune", "--anything", "orbelune://localhost/x"}, "/somewhere"));
  // The second launch only posts its work. Nothing reaches the windows until run_posted runs the
  // queue.
  EXPECT_TRUE(platform().requests().empty());
  EXPECT_EQ(platform().run_posted(), 2u) << "the hand-over, then the notice that the splash window is gone";
  EXPECT_EQ(platform().requests(), handover_requests(true));
  platform().clear_requests();
  // With the splash already closed, another launch just brings main forward, even with no
  // arguments at all.
  ASSERT_TRUE(backend.second_launch({}, ""));
  platform().run_posted();
  EXPECT_EQ(platform().requests(), handover_requests(false));
}

TEST_F(AppStart, WithoutMainOnlyTheSplashIsClosed) {
  // The factory takes main out of the normal context. No media grant or decoration request follows
  // at start, since both concern main, and the hand-over comes down to closing the splash.
  start([] {
    auto c = app_shell_context();
    std::erase_if(c->windows, [](const auto& w) { return w.label == kMainWindow; });
    return c;
  });
  EXPECT_EQ(platform().requests(), Requests{"build_window splashscreen splashscreen.html"});
  platform().clear_requests();
  finish_fallback(1);
  EXPECT_EQ(platform().requests(), Requests{"close_window splashscreen"});
}

TEST_F(AppStart, FailedWindowRequestsAreIgnored) {
  start();
  platform().clear_requests();
  // The refusal to close is limited to the splash by its label; the refusal to show names no
  // window.
  platform().fail("close_window", "refused", "splashscreen");
  platform().fail("show_window", "refused");
  auto answer = backend.invoke("main", "close_splashscreen").get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "null");
  // The fake records a request even when it refuses it, so the full sequence shows that a refused
  // step does not stop the ones after it. Focus still succeeds, and the command still answers
  // null.
  EXPECT_EQ(platform().requests(), handover_requests(true));
  EXPECT_TRUE(platform().window("main")->focused);
}

TEST(AppRun, MediaGoesToTheProgramsOwnOriginsOnly) {
  auto context = config::build_app_context(config::embedded_assets());
  ASSERT_TRUE(context);
  EXPECT_EQ(media_origins(*context), std::vector<std::string>{"orbelune://localhost"});
  context->dev_url = config::Url::parse("http://localhost:5173/");
  // The development address adds its origin after the program's own one, without the trailing
  // slash of its path.
  EXPECT_EQ(media_origins(*context), (std::vector<std::string>{"orbelune://localhost", "http://localhost:5173"}));
}

// Each window attribute of the build settings, set against its default, arrives as set.
TEST(AppRun, EveryWindowAttributeReachesThePlatform) {
  auto context = config::build_app_context(config::embedded_assets());
  ASSERT_TRUE(context);
  // Keeps only the first window, which is enough to check the conversion.
  context->windows.resize(1);
  config::WindowConfig& w = context->windows[0];
  // Fractions show the rounding to whole pixels: 1000.4 becomes 1000 and 700.6 becomes 701, where
  // cutting off would give 700.
  w.max_inner_size = config::LogicalSize{1000.4, 700.6};
  // Attributes are set through pointers, one list to false and the next to true, and the lists
  // further down read the same names back. A new attribute has to be added to both the setting and
  // the checking list.
  for (bool* flag : {&w.resizable, &w.decorations, &w.visible, &w.focus, &w.focusable, &w.maximizable, &w.minimizable,
                     &w.closable, &w.shadow, &w.drag_drop, &w.scripts_enabled, &w.autofill})
    *flag = false;
  for (bool* flag :
       {&w.always_on_top, &w.always_on_bottom, &w.skip_taskbar, &w.fullscreen, &w.maximized, &w.transparent,
        &w.visible_on_all_workspaces, &w.content_protected, &w.zoom_hotkeys, &w.https_scheme})
    *flag = true;
  // The context is moved from here, so w, which refers into it, must not be used afterwards.
  auto shell = shell_context_from(std::move(*context));
  ASSERT_TRUE(shell);
  ASSERT_EQ(shell->windows.size(), 1u);
  const platform::WindowAttributes& a = shell->windows[0];
  EXPECT_EQ(a.max_inner_size, (platform::Size{1000, 701}));
  for (bool flag : {a.resizable, a.decorations, a.visible, a.focus, a.focusable, a.maximizable, a.minimizable,
                    a.closable, a.shadow, a.drag_drop, a.scripts_enabled, a.autofill})
    EXPECT_FALSE(flag);
  for (bool flag : {a.always_on_top, a.always_on_bottom, a.skip_taskbar, a.fullscreen, a.maximized, a.transparent,
                    a.visible_on_all_workspaces, a.content_protected, a.zoom_hotkeys, a.https_scheme})
    EXPECT_TRUE(flag);
}

TEST(AppRun, ContextIsBuiltOnItsOwnLargeStackThread) {
  FakeBackend backend;
  std::size_t stack = 0;
  bool other_thread = false;
  auto caller = std::this_thread::get_id();
  AppAssembly assembly;
  // The factory writes to locals of the test by reference. This works because run_app needs the
  // finished context before it can go on, so the values are set by the time it returns.
  assembly.context = [&]() {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = std::this_thread::get_id() != caller;
    auto c = app_shell_context();
    // Without windows the start has nothing to build or hand over, which leaves the thread check
    // on its own.
    c->windows.clear();
    return c;
  };
  assembly.sleep = [](std::chrono::milliseconds) {};
  EXPECT_EQ(run_app(backend, std::move(assembly)), 0);
  EXPECT_TRUE(other_thread);
  // At least, not exactly, because the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, kContextThreadStack);
}

// Builds as the fake does, then plays a step of the user's before the event loop runs.
class ScriptedBackend final : public platform::Backend {
 public:
  ScriptedBackend(FakeBackend& inner, std::function<void(platform::fake::FakePlatform&)> step)
      : inner_(inner), step_(std::move(step)) {}
  // The step runs only after a successful build, when the platform exists and its windows have
  // been made. A failed build is passed on without running it.
  platform::Result<platform::AppHandle> build(platform::AppDefinition definition) override {
    auto app = inner_.build(std::move(definition));
    if (app) step_(*inner_.platform());
    return app;
  }

 private:
  // Held by reference, so the fake has to outlive this wrapper, as it does when declared before
  // it.
  FakeBackend& inner_;
  std::function<void(platform::fake::FakePlatform&)> step_;
};

// Closing "main" leaves nothing to show: the program ends with 0 (releasing the single
// instance, so that a later launch starts afresh), and the exit path's step runs once the loop
// has ended. Other windows come and go.
TEST(AppRun, ClosingTheMainWindowEndsTheProgramAfterTheExitPath) {
  struct Case {
    const char* window;
    bool ends;
  };
  for (const Case c : {Case{"main", true}, Case{"splashscreen", false}}) {
    FakeBackend fake;
    // The splash fallback waits for the user's step, as it would in a real start: without the
    // wait its thread may close the splashscreen first and the step finds it gone. The thread
    // may first reach its wait after this case has ended, so it shares the latch.
    auto stepped = std::make_shared<std::latch>(1);
    ScriptedBackend backend(fake, [&](platform::fake::FakePlatform& p) {
      EXPECT_TRUE(p.close_window(c.window));
      // Counting down after the close lets the fallback thread go on only once the window is gone.
      stepped->count_down();
    });
    std::vector<Requests> at_exit_step;
    AppAssembly assembly;
    assembly.context = app_shell_context;
    assembly.sleep = [stepped](std::chrono::milliseconds) { stepped->wait(); };
    // Copies the requests made up to the exit step. The vector's size tells how often the step
    // ran, and the copy shows whether "exit 0" was already requested by then.
    assembly.stop_sessions = [&] { at_exit_step.push_back(fake.platform()->requests()); };
    EXPECT_EQ(run_app(backend, std::move(assembly)), 0) << c.window;
    ASSERT_EQ(at_exit_step.size(), 1u) << c.window << ": the exit path's step runs once after the loop";
    const auto& requests = at_exit_step[0];
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "exit 0"), c.ends ? 1 : 0) << c.window;
    // Closing the splash leaves the exit code unset, which differs from an exit with 0.
    EXPECT_EQ(fake.platform()->exit_code(), c.ends ? std::optional<int>(0) : std::nullopt) << c.window;
    // The fallback thread holds the last other handle; let it finish.
    for (int i = 0; i < 10000 && fake.platform().use_count() > 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(AppRun, FailuresEndWithCode101BeforeAnyWindow) {
  struct Case {
    const char* name;
    ContextFactory context;
    // Empty when the backend is to build normally, as in the two cases where the context fails
    // first.
    std::optional<std::string> build_failure;
    const char* message;
  };
  // A factory that returns an error and one that throws must end alike, with the same message
  // prefix and exit code. The third case gets a good context and fails in the backend, which has a
  // prefix of its own.
  const Case cases[] = {
      {"error", [] { return platform::Result<ShellContext>(std::unexpected("bad version")); }, std::nullopt,
       "the generated application context failed during its creation: bad version"},
      {"exception", []() -> platform::Result<ShellContext> { throw std::runtime_error("bad pattern"); }, std::nullopt,
       "the generated application context failed during its creation: bad pattern"},
      {"build", app_shell_context, "no display", "error while running the application: no display"},
  };
  for (const auto& c : cases) {
    FakeBackend backend;
    if (c.build_failure) backend.fail_build(*c.build_failure);
    AppAssembly assembly;
    assembly.context = c.context;
    assembly.sleep = [](std::chrono::milliseconds) {};
    // Capturing must begin before run_app and be ended by the matching call straight after it, so
    // that the text belongs to this case alone.
    testing::internal::CaptureStderr();
    int code = run_app(backend, std::move(assembly));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, kContextFailureExitCode) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    EXPECT_FALSE(backend.built()) << c.name;
  }
}

}  // namespace
}  // namespace orbelune::lib
