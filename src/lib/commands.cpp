/*
 * Answers the commands that web pages call by name. `invoke_handler` recognizes the name, and
 * `dispatch` either answers at once or spawns a coroutine on the command runtime, which answers
 * later through its own copy of the responder. The AirPlay and annotation commands first pass
 * `admit`, which judges the calling window and the arguments, and then check that the object doing
 * the work is there. `app_command_set` creates the runtime and those objects and returns the
 * handler together with the step that stops AirPlay at exit.
 */
#include "lib/commands.hpp"

#include <asio/co_spawn.hpp>

#include <nlohmann/json.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "annotation/annotation_window.hpp"
#include "lib/app.hpp"
#include "lib/native_airplay.hpp"
#include "platform/exception_text.hpp"
#include "util/log.hpp"

namespace orbelune::lib {

// The key comes before the command in the text, unlike in the parameters: for `close_annotation`
// and `owner` it starts "invalid args `owner` for command `close_annotation`: ".
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view problem) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += problem;
  return text;
}

std::string not_from_window_text(std::string_view command) {
  std::string text = "command `";
  text += command;
  text += "` was not called from a webview window";
  return text;
}

// Accepts ASCII letters, digits and hyphens, 80 bytes at most: 80 pass, 81 do not, and `a_b` fails
// at the underscore. An empty owner passes. The ranges are spelled out so that the result does not
// depend on the locale.
bool valid_annotation_owner(std::string_view owner) {
  if (owner.size() > 80) return false;
  for (char c : owner) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// --- runtime ---

std::expected<std::unique_ptr<ferrowind::exec::Runtime>, std::string> command_runtime(unsigned threads) {
  return ferrowind::exec::Runtime::create({.threads = threads, .thread_name = "command runtime", .what = "command"});
}

namespace {

using platform::CommandAnswer;

using config::AppCommand;

// Either the value or the error text that the page will receive.
template <class T>
using Taken = std::expected<T, std::string>;

// The call's arguments by key, parsed once.
class Arguments {
 public:
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object, so
  // `find` reports it at the first key asked for. The command name is kept as a view and must
  // outlive this object.
  Arguments(std::string_view command, const platform::CommandArgs& args) : command_(command), raw_(args.raw) {
    if (!raw_) object_ = nlohmann::json::parse(args.json, nullptr, false);
  }

  Taken<std::string> text(std::string_view key) const {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return fail(key, "expected a string");
    return (*value)->get<std::string>();
  }

  // 3 is accepted, while 3.0 is refused, because the parser stores a number with a decimal point
  // as floating point.
  Taken<std::uint64_t> unsigned_integer(std::string_view key) const {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    // Negative, fractional and out-of-range numbers do not parse as unsigned integers.
    if (!(*value)->is_number_unsigned()) return fail(key, "expected an unsigned integer");
    return (*value)->get<std::uint64_t>();
  }

 private:
  std::unexpected<std::string> fail(std::string_view key, std::string_view problem) const {
    return std::unexpected(argument_error_text(command_, key, problem));
  }

  // The pointer leads into `object_` and is valid only as long as this object. `text` and
  // `unsigned_integer` return copies, so they can be called on a temporary, as `session_id_of`
  // does.
  Taken<const nlohmann::json*> find(std::string_view key) const {
    if (raw_) return fail(key, "the arguments are raw bytes, not an object");
    if (!object_.is_object()) return fail(key, "the arguments are not a JSON object");
    auto it = object_.find(key);
    if (it == object_.end()) return fail(key, "missing required key");
    return &*it;
  }

  std::string_view command_;
  bool raw_;
  nlohmann::json object_;
};

Taken<std::string> calling_window(std::string_view command, const std::string& label) {
  if (label.empty()) return std::unexpected(not_from_window_text(command));
  return label;
}

CommandAnswer error(std::string_view text) { return CommandAnswer::error(std::string(text)); }

// `dump` adds the quotes and escapes, so the page receives a JSON string and not bare text.
CommandAnswer json_text(std::string_view text) { return CommandAnswer::json(nlohmann::json(text).dump()); }

// What a command's prologue lets through: the calling window and the arguments it read.
template <class Parsed>
struct Admitted {
  std::string window;
  Parsed args;
};

// Gives commands without arguments a parsed type too, so that `admit` needs no second form for
// them.
struct NoArguments {};

Taken<NoArguments> no_arguments() { return NoArguments{}; }

// Every command's prologue, in the order the page hears its failures: a call from no window,
// then the arguments' own errors, then `refusal` for a window the command does not take.
template <class Parse>
auto admit(std::string_view name, AppCommand command, const std::string& label, std::string_view refusal, Parse parse)
    -> Taken<Admitted<typename std::invoke_result_t<Parse>::value_type>> {
  auto window = calling_window(name, label);
  if (!window) return std::unexpected(window.error());
  // `parse` is called here and not kept, so the callers' lambdas may capture their locals by
  // reference. Its `Taken` type also decides the type of `Admitted::args`.
  auto parsed = parse();
  if (!parsed) return std::unexpected(parsed.error());
  if (!config::command_allows(command, *window)) return std::unexpected(std::string(refusal));
  return Admitted<typename std::invoke_result_t<Parse>::value_type>{std::move(*window), std::move(*parsed)};
}

Taken<std::string> session_id_of(std::string_view name, const platform::CommandArgs& args) {
  return Arguments(name, args).text("sessionId");
}

// --- synchronous commands ---

CommandAnswer stop_native_airplay(const CommandSurface& s, const platform::CommandCall& call) {
  constexpr std::string_view name = "stop_native_airplay";
  auto admitted = admit(name, AppCommand::StopNativeAirplay, call.window_label, kAirPlayUnavailable,
                        [&] { return session_id_of(name, call.args); });
  if (!admitted) return error(admitted.error());
  // The page gets the same text here as for a window that is not allowed, so it cannot tell the
  // two apart. Errors in its arguments are reported first, even when there is no AirPlay object.
  if (!s.airplay) return error(kAirPlayUnavailable);
  return s.airplay->stop_native_airplay(s.state, admitted->args);
}

CommandAnswer show_annotation(const CommandSurface& s, const platform::CommandCall& call) {
  constexpr std::string_view name = "show_annotation";
  auto admitted = admit(name, AppCommand::ShowAnnotation, call.window_label, kInvalidWindow, no_arguments);
  if (!admitted) return error(admitted.error());
  // Checked after admission: a call from a window that is not allowed hears `kInvalidWindow`
  // whether or not annotations are available.
  if (!s.annotation) return error(platform::command_not_found_text(name));
  return s.annotation->show_annotation(call.app, admitted->window);
}

CommandAnswer close_annotation(const CommandSurface& s, const platform::CommandCall& call) {
  constexpr std::string_view name = "close_annotation";
  auto admitted = admit(name, AppCommand::CloseAnnotation, call.window_label, kInvalidWindow,
                        [&] { return Arguments(name, call.args).text("owner"); });
  if (!admitted) return error(admitted.error());
  if (!s.annotation) return error(platform::command_not_found_text(name));
  return s.annotation->close_annotation(call.app, admitted->window, admitted->args);
}

CommandAnswer annotation_monitors(const CommandSurface& s, const platform::CommandCall& call) {
  constexpr std::string_view name = "annotation_monitors";
  auto admitted = admit(name, AppCommand::AnnotationMonitors, call.window_label, kInvalidWindow, no_arguments);
  if (!admitted) return error(admitted.error());
  if (!s.annotation) return error(platform::command_not_found_text(name));
  return s.annotation->annotation_monitors(call.app, admitted->window);
}

// --- asynchronous commands: tasks that own copies of what they use ---

asio::awaitable<CommandAnswer> start_native_airplay(std::shared_ptr<AirPlayCommands> body, airplay::AirPlayState state,
                                                    platform::AppHandle app, std::string label,
                                                    platform::CommandArgs args) {
  // An `asio::awaitable` starts suspended, and this code runs only once the runtime resumes it,
  // when `dispatch` may long have returned. The parameters are therefore taken by value and live
  // in the coroutine's frame; a reference to the call could dangle.
  constexpr std::string_view name = "start_native_airplay";
  auto admitted = admit(name, AppCommand::StartNativeAirplay, label, kAirPlayUnavailable,
                        [&] { return session_id_of(name, args); });
  if (!admitted) co_return error(admitted.error());
  if (!body) co_return error(kAirPlayUnavailable);
  // Awaiting the inner task, instead of handing it back, keeps this frame and its `body` alive
  // until the work is done.
  co_return co_await body->start_native_airplay(std::move(app), std::move(state), std::move(admitted->args));
}

// Follows the same steps as `start_native_airplay` but takes no application handle, as reading
// does not pass one on.
asio::awaitable<CommandAnswer> read_native_airplay(std::shared_ptr<AirPlayCommands> body, airplay::AirPlayState state,
                                                   std::string label, platform::CommandArgs args) {
  constexpr std::string_view name = "read_native_airplay";
  auto admitted = admit(name, AppCommand::ReadNativeAirplay, label, kAirPlayUnavailable,
                        [&] { return session_id_of(name, args); });
  if (!admitted) co_return error(admitted.error());
  if (!body) co_return error(kAirPlayUnavailable);
  co_return co_await body->read_native_airplay(std::move(state), std::move(admitted->args));
}

struct AnnotationPlace {
  std::uint64_t monitor_index;
  std::string owner;
};

asio::awaitable<CommandAnswer> open_annotation(std::shared_ptr<AnnotationCommands> body, platform::AppHandle app,
                                               std::string label, platform::CommandArgs args) {
  constexpr std::string_view name = "open_annotation";
  auto admitted = admit(name, AppCommand::OpenAnnotation, label, kInvalidAnnotationOwner,
                        [&]() -> Taken<AnnotationPlace> {
                          // One `Arguments` serves both keys, so the JSON is parsed once. The
                          // reading order decides which error the page hears: with both keys
                          // missing it is the one for `monitorIndex`.
                          const Arguments arguments(name, args);
                          auto monitor_index = arguments.unsigned_integer("monitorIndex");
                          if (!monitor_index) return std::unexpected(monitor_index.error());
                          auto owner = arguments.text("owner");
                          if (!owner) return std::unexpected(owner.error());
                          return AnnotationPlace{*monitor_index, std::move(*owner)};
                        });
  if (!admitted) co_return error(admitted.error());
  // The owner's form is judged only after the window has been admitted, and both refusals carry
  // the same text. A malformed owner is reported even when there is no annotation object.
  if (!valid_annotation_owner(admitted->args.owner)) co_return error(kInvalidAnnotationOwner);
  if (!body) co_return error(platform::command_not_found_text(name));
  co_return co_await body->open_annotation(std::move(app), std::move(admitted->window), admitted->args.monitor_index,
                                           std::move(admitted->args.owner));
}

constexpr std::string_view kTarget = "orbelune::lib::commands";

// Takes an `exception_ptr` so that failures caught in `invoke_handler` and failures carried out of
// a coroutine are logged alike.
void log_command_failure(std::string_view command, const std::exception_ptr& failure) {
  ferrowind::log::warn(kTarget, "Command failed", ferrowind::log::kv("command", command),
                       ferrowind::log::kv("error", platform::exception_text(failure)));
}

// A task that ends without an answer (it threw) leaves the call to the responder's own
// failure text when its last copy goes.
void spawn(const CommandSurface& s, std::string_view command, asio::awaitable<CommandAnswer> task,
           platform::Responder responder) {
  // The completion handler may run after the call object is gone, so it owns a string made from
  // the command's name, and the responder as well.
  asio::co_spawn(
      s.runtime, std::move(task),
      [command = std::string(command), responder = std::move(responder)](std::exception_ptr e, CommandAnswer a) {
        // When an exception is set, `a` holds no answer from the command and must not be sent.
        if (e) {
          log_command_failure(command, e);
          return;
        }
        responder.answer(std::move(a));
      });
}

void dispatch(const CommandSurface& s, platform::CommandCall& call) {
  switch (config::app_command(call.command)) {
    // `invoke_handler` has already turned unknown names away; this case only completes the switch
    // and leaves the call unanswered.
    case AppCommand::None: return;
    case AppCommand::CloseSplashscreen: call.responder.answer(close_splashscreen(call.app)); break;
    case AppCommand::DesktopPlatform: call.responder.answer(json_text(kDesktopPlatform)); break;
    case AppCommand::StopNativeAirplay: call.responder.answer(stop_native_airplay(s, call)); break;
    case AppCommand::ShowAnnotation: call.responder.answer(show_annotation(s, call)); break;
    case AppCommand::CloseAnnotation: call.responder.answer(close_annotation(s, call)); break;
    case AppCommand::AnnotationMonitors: call.responder.answer(annotation_monitors(s, call)); break;
    // The asynchronous cases move the arguments out of the call but copy the responder, the handle
    // and the label. `call.command` has to stay intact, since `invoke_handler` still logs it if
    // spawning throws.
    case AppCommand::StartNativeAirplay:
      spawn(s, call.command,
            start_native_airplay(s.airplay, s.state, call.app, call.window_label, std::move(call.args)),
            call.responder);
      break;
    case AppCommand::ReadNativeAirplay:
      spawn(s, call.command, read_native_airplay(s.airplay, s.state, call.window_label, std::move(call.args)),
            call.responder);
      break;
    case AppCommand::OpenAnnotation:
      spawn(s, call.command, open_annotation(s.annotation, call.app, call.window_label, std::move(call.args)),
            call.responder);
      break;
  }
}

}  // namespace

// The result says whether the name belongs to this program, not whether the command succeeded. On
// false the call is untouched; on true it has been taken, even if its body failed or its answer is
// still to come.
bool invoke_handler(const CommandSurface& s, platform::CommandCall& call) {
  // Exact names only, case included.
  if (config::app_command(call.command) == AppCommand::None) return false;
  // A body that throws must not unwind into the platform's event loop: the call stays
  // unanswered and fails with the responder's own text.
  try {
    dispatch(s, call);
  } catch (...) {
    log_command_failure(call.command, std::current_exception());
  }
  return true;
}

platform::CommandHandler make_invoke_handler(CommandSurface surface,
                                             std::shared_ptr<ferrowind::exec::Runtime> runtime) {
  // Copies of the returned handler share one constant surface. The lambda never uses `runtime` by
  // name, but capturing it keeps alive the runtime whose executor the surface holds; without it,
  // spawned tasks would have nothing to run on.
  auto shared = std::make_shared<const CommandSurface>(std::move(surface));
  return [shared, runtime = std::move(runtime)](platform::CommandCall& call) { return invoke_handler(*shared, call); };
}

// Drops the stop step, so a caller that has to end AirPlay sessions at exit needs
// `app_command_set` instead. Each call creates a runtime and command objects of its own.
platform::CommandHandler app_commands() { return app_command_set().handler; }

AppCommands app_command_set() {
  auto created = command_runtime();
  // The return type has no room for an error, so a runtime that cannot be created is reported by
  // an exception.
  if (!created)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), created.error());
  std::shared_ptr<ferrowind::exec::Runtime> runtime = std::move(*created);
  CommandSurface surface;
  surface.runtime = runtime->executor();
  // Held by its concrete type because `stop_for_exit` is called on it below; the surface and the
  // stop step both own the same object.
  auto native = std::make_shared<NativeAirPlay>();
  surface.airplay = native;
  surface.annotation = std::make_shared<annotation::AnnotationWindow>();
  // The state has to be captured before the next line moves the surface away. The stop step also
  // holds the AirPlay object itself, so it works even after the handler has been destroyed.
  auto stop = [native, state = surface.state] { native->stop_for_exit(state); };
  return {make_invoke_handler(std::move(surface), std::move(runtime)), std::move(stop)};
}

}  // namespace orbelune::lib
