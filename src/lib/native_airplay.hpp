#pragma once

// The bodies of the three native AirPlay commands: a start stores the session and launches
// its receiver thread, reads hand the web client the media that arrived, a stop ends the
// session. The first start of a run also sets up the log file.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "airplay/receiver_thread.hpp"
#include "exec/threads.hpp"
#include "lib/commands.hpp"

namespace orbelune::lib {

inline constexpr std::string_view kAirPlayBusy = "airplay_busy";
inline constexpr std::size_t kSessionIdLength = 36;
inline constexpr std::chrono::seconds kReadyTimeout{10};
inline constexpr std::chrono::seconds kReadWait{1};
// How long the exit path waits for the receiver threads: a stopped receiver needs its runtime's
// grace of a second, one still starting finishes its start first.
inline constexpr std::chrono::seconds kExitWait{5};

// 36 bytes of hexadecimal digits (either case) and hyphens, wherever the hyphens stand.
bool valid_session_id(std::string_view session_id);

// "Orbelune-" and the first three of eight bytes from the system's random source as upper-case
// hex; none when the source fails.
std::optional<std::string> draw_receiver_name();

// Starts a thread running the task; false when the system refuses the thread. Unset, the
// receiver threads are the NativeAirPlay's own, and their stop ends their sessions.
using ThreadLauncher = std::function<bool(std::move_only_function<void()> task)>;

// What the receivers of a run still hold. Each receiver thread and its runtime hold a lease
// until they are done, so a wait for the leases also covers runtime threads that outlived
// their runtime's shutdown.
class ReceiverLeases {
 public:
  using Lease = std::shared_ptr<const void>;
  ReceiverLeases();
  Lease take();
  // True once no lease is held; false when one is still held at the end of the wait.
  bool wait_released(std::chrono::steady_clock::duration bound) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct NativeAirPlayOptions {
  airplay::ReceiverOptions receiver;
  std::chrono::steady_clock::duration ready_timeout = kReadyTimeout;
  std::chrono::steady_clock::duration read_wait = kReadWait;
  std::chrono::steady_clock::duration exit_wait = kExitWait;
  ThreadLauncher launch;
};

class NativeAirPlay final : public AirPlayCommands {
 public:
  explicit NativeAirPlay(NativeAirPlayOptions options = {});
  // Stops the receiver threads, which ends their sessions, and gives them `exit_wait` to end;
  // any still running go to the process's owner.
  ~NativeAirPlay() override;

  asio::awaitable<platform::CommandAnswer> start_native_airplay(platform::AppHandle app, airplay::AirPlayState state,
                                                                std::string session_id) override;
  asio::awaitable<platform::CommandAnswer> read_native_airplay(airplay::AirPlayState state,
                                                               std::string session_id) override;
  platform::CommandAnswer stop_native_airplay(const airplay::AirPlayState& state,
                                              const std::string& session_id) override;

  // The exit path's step: later starts answer "airplay_unavailable", the running session ends
  // with "client_stop", and the receiver threads of the run get up to `exit_wait` to finish,
  // as nothing may log once the process has begun to tear down. False when one did not.
  bool stop_for_exit(const airplay::AirPlayState& state);

 private:
  NativeAirPlayOptions options_;
  // Requested by the exit path: no receiver starts afterwards.
  std::stop_source exit_;
  ReceiverLeases leases_;
  ferrowind::exec::OwnedThreads receivers_;
  // Set by the first start of the run, whatever became of the log file.
  std::atomic<bool> log_file_tried_{false};
};

}  // namespace orbelune::lib
