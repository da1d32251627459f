/*
 * Puts the desktop application together and runs it to its exit code. `run` gathers the commands,
 * their exit step and the context factory; `run_app` builds the context on a thread of its own,
 * moves its parts into the platform's definition and gives that to the backend, whose event loop
 * calls back into the hooks defined here. The page's command, the fallback thread and a second
 * launch all swap the splash for the main window through `show_main_window`. The order is context,
 * build, event loop, then stopping the updater and the sessions.
 */
#include "lib/app.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stop_token>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/app_context.hpp"
#include "exec/signal.hpp"
#include "exec/threads.hpp"
#include "lib/app_context.hpp"
#include "lib/commands.hpp"
#include "platform/relaunch.hpp"
#include "updater/updater_operations.hpp"

namespace orbelune::lib {

void show_main_window(const platform::AppHandle& app) {
  // Once the splash is gone this test fails, so a late fallback or a second launch goes straight
  // on to the main window.
  if (app->has_window(kSplashWindow)) (void)app->close_window(kSplashWindow);
  if (!app->has_window(kMainWindow)) return;
  (void)app->show_window(kMainWindow);
  (void)app->focus_window(kMainWindow);
}

void close_splash_after_delay(std::weak_ptr<platform::Platform> app, Sleep sleep, std::chrono::milliseconds delay,
                              std::stop_token stop) {
  if (sleep) {
    sleep(delay);
  } else {
    // The process's end cuts the wait short.
    ferrowind::exec::ThreadSignal stopped;
    // Declared after `stopped` and so destroyed before it; its destructor waits for a callback
    // running on another thread, which keeps `notify` from touching a dead signal. If the stop was
    // requested already, the constructor calls `notify` itself.
    const std::stop_callback halt(stop, [&stopped] { stopped.notify(); });
    stopped.wait_for(delay);
  }
  // Both a full wait and an early wake arrive here, so the token has to tell them apart. A `sleep`
  // that was passed in is not cut short by the stop; the request is noticed only after it returns.
  if (stop.stop_requested()) return;
  if (auto held = app.lock()) show_main_window(held);
}

void setup(const platform::AppHandle& app, const std::vector<std::string>& media_origins, Sleep sleep,
           std::chrono::milliseconds delay) {
  if (app->has_window(kMainWindow)) (void)app->grant_media_permissions(kMainWindow, media_origins);
  if (app->has_window(kMainWindow)) (void)app->set_decorations(kMainWindow, false);
  // The lambda moves its captures on, which is why it is `mutable`, and it is good for one call
  // only.
  const bool started = ferrowind::exec::start_process_thread(
      [app = std::weak_ptr<platform::Platform>(app), sleep = std::move(sleep), delay](std::stop_token stop) mutable {
        close_splash_after_delay(std::move(app), std::move(sleep), delay, std::move(stop));
      });
  // Without this thread the splash would stay until the page or a second launch asked for the
  // hand-over, so a failed start ends the process.
  if (!started) {
    std::fprintf(stderr, "failed to start the splash fallback thread\n");
    std::abort();
  }
}

void on_second_instance(const platform::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  show_main_window(app);
  args.clear();
  cwd.clear();
}

// The check for the main window covers only the window requests; the event is emitted even when
// that window does not exist.
void on_notification_action(const platform::AppHandle& app, const platform::NotificationAction& action) {
  if (app->has_window(kMainWindow)) {
    (void)app->control_window(kMainWindow, platform::WindowControl::Unminimize);
    (void)app->show_window(kMainWindow);
    (void)app->focus_window(kMainWindow);
  }
  const auto& n = action.notification;
  // The page's own JSON, checked when it was sent; anything else would reach the page as null.
  const bool json = nlohmann::json::accept(n.extra_json);
  // A notification without a sender's label is reported to the main window.
  const std::string target = n.window_label.empty() ? std::string(kMainWindow) : n.window_label;
  (void)app->emit(kNotificationActionEvent, json ? n.extra_json : "null", target);
}

void on_window_destroyed(const platform::AppHandle& app, std::string_view label) {
  // Nothing is left to show: a process kept running would take every later launch's
  // hand-over and show nothing.
  if (label == kMainWindow) app->exit(0);
}

platform::CommandAnswer close_splashscreen(const platform::AppHandle& app) {
  show_main_window(app);
  return platform::CommandAnswer::json("null");
}

namespace {

// Lives on the stack of `build_context` and is filled by the builder thread through a plain
// pointer, so it must not go out of scope before the join. Success is judged by `context` having a
// value, not by `error` being empty.
struct ContextJob {
  ContextFactory factory;
  std::optional<ShellContext> context;
  std::string error;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception that left a pthread start function would terminate the process, so each kind is
  // turned into text for the waiting thread to print.
  try {
    auto built = job->factory();
    if (built)
      job->context = std::move(*built);
    else
      job->error = built.error();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// The context holds the whole configuration and the asset table's provider; it is built on a
// thread with a generous stack of its own, as the configuration's construction is deep.
std::expected<ShellContext, int> build_context(ContextFactory factory) {
  ContextJob job{std::move(factory), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The pthread calls return their error number instead of setting `errno`, hence `strerror(rc)`
  // below. A refused stack size skips the creation, and the attributes are destroyed on either
  // path.
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return std::unexpected(kContextFailureExitCode);
  }
  // Linux takes at most 15 characters for a thread name; this one has 11.
  pthread_setname_np(thread, "app-context");
  // After the join `job` has a single user again, and everything the thread wrote to it is visible
  // here.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", job.error.c_str());
    return std::unexpected(kContextFailureExitCode);
  }
  return std::move(*job.context);
}

}  // namespace

int run_app(platform::Backend& backend, AppAssembly assembly) {
  platform::AppDefinition definition;
  // None: the fallback waits on the clock, and stops waiting when the process ends.
  Sleep sleep = assembly.sleep;
  definition.on_second_instance = on_second_instance;
  definition.on_window_destroyed = on_window_destroyed;
  definition.updater_plugin = true;
  definition.process_plugin = true;
  definition.invoke_handler = std::move(assembly.invoke_handler);
  definition.notification_plugin = true;
  definition.on_notification_action = on_notification_action;
  definition.shell_plugin = true;

  auto context = build_context(std::move(assembly.context));
  if (!context) return context.error();
  // The updater copies its endpoints and key here, ahead of the move of `context->updater` into
  // the definition below. The same holds for `context->version`, which is parsed before it is
  // moved.
  updater::UpdaterConfig updater_config;
  updater_config.endpoints = context->updater.endpoints;
  updater_config.public_key = context->updater.public_key;
  // A version that does not parse leaves `current_version` at its default and does not stop the
  // start.
  if (auto version = config::SemanticVersion::parse(context->version)) updater_config.current_version = *version;
  updater_config.executable = platform::own_executable();
  updater_config.https.ca_file = assembly.updater_ca_file;
  auto updater = std::make_shared<updater::UpdaterOperations>(
      std::make_shared<const updater::Updater>(std::move(updater_config)));
  // The handler goes to the platform while `updater` stays in this function, so that `stop` can
  // still be called after the event loop has ended.
  definition.updater_operations = updater::operation_handler(updater);
  definition.identifier = std::move(context->identifier);
  definition.product_name = std::move(context->product_name);
  definition.version = std::move(context->version);
  definition.windows = std::move(context->windows);
  definition.window_icon = std::move(context->window_icon);
  definition.assets = std::move(context->assets);
  definition.updater = std::move(context->updater);
  definition.access_gate = std::move(context->access_gate);
  definition.devtools = context->devtools;
  definition.setup = [sleep, delay = assembly.splash_fallback_delay, origins = std::move(context->media_origins)](
                         const platform::AppHandle& app) { setup(app, origins, sleep, delay); };

  // The definition is given away here, so every hook and setting has to be in place by now.
  auto app = backend.build(std::move(definition));
  if (!app) {
    std::fprintf(stderr, "error while running the application: %s\n", app.error().c_str());
    return kContextFailureExitCode;
  }
  const int code = (*app)->run();
  // std::exit runs the static destructors, the log dispatcher's among them: no receiver or
  // updater thread may still be logging by then.
  updater->stop();
  if (assembly.stop_sessions) assembly.stop_sessions();
  return code;
}

void run(platform::Backend& backend) {
  AppAssembly assembly;
  auto commands = app_command_set();
  assembly.invoke_handler = std::move(commands.handler);
  assembly.stop_sessions = std::move(commands.stop_sessions);
  assembly.context = app_shell_context;
  // `run_app` has returned before `std::exit` starts, so the application handle it held is already
  // released. The locals of `run` itself are not destroyed by `std::exit`.
  std::exit(run_app(backend, std::move(assembly)));
}

}  // namespace orbelune::lib
