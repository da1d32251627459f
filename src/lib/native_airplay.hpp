#pragma once

// The bodies of the three native AirPlay commands: a start stores the session and launches
// its receiver thread, reads hand the web client the media that arrived, a stop ends the
// session. The first start of a run also sets up the log file.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "airplay/receiver_thread.hpp"
#include "lib/commands.hpp"

namespace orbelune::lib {

inline constexpr std::string_view kAirPlayBusy = "airplay_busy";
inline constexpr std::size_t kSessionIdLength = 36;
inline constexpr std::chrono::seconds kReadyTimeout{10};
inline constexpr std::chrono::seconds kReadWait{1};

// 36 bytes of hexadecimal digits (either case) and hyphens, wherever the hyphens stand.
bool valid_session_id(std::string_view session_id);

// "Orbelune-" and the first three of eight bytes from the system's random source as upper-case
// hex; none when the source fails.
std::optional<std::string> draw_receiver_name();

// Starts a thread running the task and lets it go; false when the system refuses the thread.
using ThreadLauncher = std::function<bool(std::move_only_function<void()> task)>;
bool launch_detached_thread(std::move_only_function<void()> task);

struct NativeAirPlayOptions {
  airplay::ReceiverOptions receiver;
  std::chrono::steady_clock::duration ready_timeout = kReadyTimeout;
  std::chrono::steady_clock::duration read_wait = kReadWait;
  ThreadLauncher launch = launch_detached_thread;
};

class NativeAirPlay final : public AirPlayCommands {
 public:
  explicit NativeAirPlay(NativeAirPlayOptions options = {});

  asio::awaitable<platform::CommandAnswer> start_native_airplay(platform::AppHandle app, airplay::AirPlayState state,
                                                               std::string session_id) override;
  asio::awaitable<platform::CommandAnswer> read_native_airplay(airplay::AirPlayState state,
                                                              std::string session_id) override;
  platform::CommandAnswer stop_native_airplay(const airplay::AirPlayState& state,
                                              const std::string& session_id) override;

 private:
  NativeAirPlayOptions options_;
  // Set by the first start of the run, whatever became of the log file.
  std::atomic<bool> log_file_tried_{false};
};

}  // namespace orbelune::lib
