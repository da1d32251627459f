#pragma once

// The nine commands of the web client: the dispatcher the platform calls for every command
// call from a page, how each command takes its arguments and who may call it. The bodies of
// the AirPlay and annotation commands sit behind interfaces of their own; the dispatcher
// checks the arguments and the caller before it reaches them.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "airplay/native_session.hpp"
#include "annotation/annotation_commands.hpp"
#include "exec/threads.hpp"
#include "lib/app.hpp"
#include "platform/platform.hpp"

namespace orbelune::lib {

inline constexpr std::string_view kAirPlayUnavailable = "airplay_unavailable";
inline constexpr std::string_view kInvalidAnnotationOwner = "Invalid annotation owner";
inline constexpr std::string_view kInvalidWindow = "Invalid window";

// The platform this build runs on, as `desktop_platform` answers it.
inline constexpr std::string_view kDesktopPlatform = "linux";

// How a call fails when an argument cannot be taken: names the command and the key.
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view problem);
// How a call fails that did not come from a webview window.
std::string not_from_window_text(std::string_view command);

// At most 80 bytes of ASCII letters, digits and hyphens; the empty owner passes.
bool valid_annotation_owner(std::string_view owner);

// Bodies of the three AirPlay commands; reached only for calls from "main".
class AirPlayCommands {
 public:
  virtual ~AirPlayCommands() = default;
  virtual asio::awaitable<platform::CommandAnswer> start_native_airplay(platform::AppHandle app,
                                                                        airplay::AirPlayState state,
                                                                        std::string session_id) = 0;
  // Answers the raw bytes of a batch, or an error text.
  virtual asio::awaitable<platform::CommandAnswer> read_native_airplay(airplay::AirPlayState state,
                                                                       std::string session_id) = 0;
  virtual platform::CommandAnswer stop_native_airplay(const airplay::AirPlayState& state,
                                                      const std::string& session_id) = 0;
};

// The annotation commands' bodies sit behind the overlay's own interface.
using annotation::AnnotationCommands;

// The runtime on which asynchronous commands run as tasks, so that a read waiting for media
// holds up no other call. The error when the system refuses a thread.
std::expected<std::unique_ptr<ferrowind::exec::Runtime>, std::string> command_runtime(unsigned threads = 2);

// What the dispatcher works with. Bodies left unset answer as if the command were not there
// (the AirPlay ones "airplay_unavailable").
struct CommandSurface {
  airplay::AirPlayState state;
  std::shared_ptr<AirPlayCommands> airplay;
  std::shared_ptr<AnnotationCommands> annotation;
  asio::any_io_executor runtime;
};

// Takes one command call. False for a name that is none of the nine (the platform then fails
// the call with its command-not-found text); otherwise the call is answered exactly once,
// synchronous commands before this returns, asynchronous ones later from a task.
bool invoke_handler(const CommandSurface& surface, platform::CommandCall& call);

// The handler the platform is given: owns the runtime and the surface.
platform::CommandHandler make_invoke_handler(CommandSurface surface, std::shared_ptr<ferrowind::exec::Runtime> runtime);

// The program's commands with the bodies this build has.
platform::CommandHandler app_commands();

// The same commands with the exit path's step for them: it ends their native session and
// waits, bounded, for the receiver threads of the run.
struct AppCommands {
  platform::CommandHandler handler;
  std::function<void()> stop_sessions;
};
AppCommands app_command_set();

}  // namespace orbelune::lib
