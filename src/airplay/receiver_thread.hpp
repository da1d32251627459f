#pragma once

// One receiver per native session, on a thread and a runtime of its own: the thread starts the
// receiver's server, reports readiness to the waiting start, watches the session for
// inactivity and, once the session ends, stops the server, shuts its runtime down and records
// why the session ended. What ends the thread is the session's end, which the thread's owner
// gives too when it stops the thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "airplay/media_packet_queue.hpp"
#include "airplay/native_session.hpp"
#include "net/task.hpp"
#include "platform/owned_threads.hpp"
#include "error.hpp"
#include "raop/config.hpp"
#include "raop/server.hpp"
#include "sink.hpp"

namespace orbelune::airplay {

inline constexpr unsigned kReceiverWorkerThreads = 2;
inline constexpr std::chrono::seconds kRuntimeShutdownGrace{1};
inline constexpr std::chrono::seconds kWatchdogPeriod{1};
inline constexpr std::chrono::seconds kWatchdogLimit{15};
inline constexpr std::uint16_t kReceiverMaxClients = 1;
inline constexpr std::uint32_t kReceiverSampleRate = 48'000;
inline constexpr std::uint8_t kReceiverMaxChannels = 2;

// --- Readiness: one report from the receiver thread to the start that waits for it ----------

class ReadySender;
class ReadyReceiver;

class ReadyChannel {
 public:
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  struct Ends;
  static Ends open(const asio::any_io_executor& executor);
};

class ReadySender {
 public:
  ReadySender(ReadySender&& other) noexcept = default;
  ReadySender& operator=(ReadySender&& other) noexcept;
  ReadySender(const ReadySender&) = delete;
  ReadySender& operator=(const ReadySender&) = delete;
  // Going without a report closes the channel: the waiting start sees none.
  ~ReadySender();

  // Uses the sender up. False when nobody waits any more (or it was used before).
  bool send(bool ready);

 private:
  friend class ReadyChannel;
  explicit ReadySender(std::shared_ptr<ReadyChannel::Channel> channel) : channel_(std::move(channel)) {}
  void release();
  std::shared_ptr<ReadyChannel::Channel> channel_;
};

class ReadyReceiver {
 public:
  ReadyReceiver(ReadyReceiver&& other) noexcept = default;
  ReadyReceiver& operator=(ReadyReceiver&& other) noexcept;
  ReadyReceiver(const ReadyReceiver&) = delete;
  ReadyReceiver& operator=(const ReadyReceiver&) = delete;
  // Closes the channel: a send after this fails, so the receiver learns that nobody waits.
  ~ReadyReceiver();

  // The report; none when the sender went without one or the time ran out.
  asio::awaitable<std::optional<bool>> async_wait_for(SteadyClock::duration timeout);

 private:
  friend class ReadyChannel;
  explicit ReadyReceiver(std::shared_ptr<ReadyChannel::Channel> channel) : channel_(std::move(channel)) {}
  void release();
  std::shared_ptr<ReadyChannel::Channel> channel_;
};

struct ReadyChannel::Ends {
  ReadySender tx;
  ReadyReceiver rx;
};

// --- The receiver's start and stop steps, as the session drives them -------------------------

class ServerOperations {
 public:
  virtual ~ServerOperations() = default;
  // Identity and shared state; opens nothing.
  virtual ferrowind::Result<ferrowind::raop::RaopServer> new_server(
      ferrowind::raop::ServerConfig config, std::shared_ptr<ferrowind::ReceiverEventSink> sink) = 0;
  // Listeners (the first must bind, the others take its port), shutdown signal, connection
  // limit and accept loops on `runtime`; the bound port.
  virtual ferrowind::Result<std::uint16_t> start_listeners(ferrowind::raop::RaopServer& server,
                                                           const asio::any_io_executor& runtime) = 0;
  // Never fails: a port that cannot be bound is logged and left out.
  virtual void start_ptp_sink(const ferrowind::raop::RaopServer& server, const asio::any_io_executor& runtime) = 0;
  // The mDNS services, kept in the server; none while CI is set.
  virtual ferrowind::Result<void> register_services(ferrowind::raop::RaopServer& server) = 0;
  // Services off, accept loops told to end; waits for nothing.
  virtual void shutdown(ferrowind::raop::RaopServer& server) = 0;
};

// The receiver library's own operations. The PTP sink takes the IPv6 any-address on 319 and
// 320, leaving the IPv6-only option as the system sets it.
std::shared_ptr<ServerOperations> receiver_server_operations();

// --- The watchdog's time ---------------------------------------------------------------------

// What the instants of `last_read_time` are read against, and when each tick is due. One per
// watchdog run.
class WatchdogClock {
 public:
  virtual ~WatchdogClock() = default;
  virtual SteadyClock::time_point now() = 0;
  // The steady-clock instant at which the next tick is due; the first one is due at once.
  virtual SteadyClock::time_point next_tick() = 0;
};

std::unique_ptr<WatchdogClock> steady_watchdog_clock(SteadyClock::duration period = kWatchdogPeriod);

struct ReceiverOptions {
  std::shared_ptr<ServerOperations> server = receiver_server_operations();
  // Unset: the steady clock, ticking every second.
  std::function<std::unique_ptr<WatchdogClock>()> watchdog_clock;
  // Which of a notification and a tick that came together the watchdog examines first (true:
  // the tick). Unset: either, at random, each time.
  std::function<bool()> watchdog_order;
  // A session whose last read lies longer back than this ends with "watchdog".
  SteadyClock::duration watchdog_limit = kWatchdogLimit;
  SteadyClock::duration shutdown_grace = kRuntimeShutdownGrace;
};

// The receiver's configuration for one session: the name, a port of the system's choosing,
// one control connection, 48 kHz output with at most two channels, the bridge as video sink
// factory.
ferrowind::raop::ServerConfig receiver_config(const std::string& name,
                                              std::shared_ptr<ferrowind::VideoSinkFactory> video_sinks);

enum class WatchdogEvent : std::uint8_t { Notification, Tick };

// One wait of the watchdog: for the notification of the session's end, or for the tick due at
// `tick_due`. When both have come, `tick_first` says which is examined first; a notification
// that is not taken is kept for the next wait.
asio::awaitable<WatchdogEvent> poll_watchdog_select(const SessionEndReason& stop, SteadyClock::time_point tick_due,
                                                    bool tick_first);

// The receiver's main for one session: starts the server with its tasks on `runtime`, reports
// readiness, watches the session until it ends and then stops the server. Never fails: a start
// failure is false on `ready`.
asio::awaitable<void> run_receiver(std::string name, MediaSender media_tx, SessionEndReason stop,
                                   std::shared_ptr<LastReadTime> last_read_time, ReadySender ready,
                                   asio::any_io_executor runtime, ReceiverOptions options);

// --- The session's runtime ------------------------------------------------------------------

// An I/O context run by worker threads. Its threads hold the context themselves, so a thread
// still busy when the shutdown stops waiting for it never runs on freed state: the context and
// the tasks on it go with whichever of the shutdown and the last late thread comes last.
class ReceiverRuntime {
 public:
  // `hold` is kept until the context is gone, by whichever of the shutdown and the last late
  // thread comes last.
  static std::expected<std::unique_ptr<ReceiverRuntime>, std::string> create(unsigned threads,
                                                                             std::shared_ptr<const void> hold = {});
  ~ReceiverRuntime();
  ReceiverRuntime(const ReceiverRuntime&) = delete;
  ReceiverRuntime& operator=(const ReceiverRuntime&) = delete;

  asio::any_io_executor executor() const;
  // Stops the context and waits up to `grace` for its threads. True when all of them finished
  // in time: the context has then been destroyed, and every task's frame with it.
  bool shutdown(SteadyClock::duration grace);

  struct Core;

 private:
  ReceiverRuntime() = default;
  std::shared_ptr<Core> core_;
  platform::OwnedThreads threads_;
};

// --- The receiver thread ---------------------------------------------------------------------

struct ReceiverThreadInputs {
  std::string session_id;
  std::string name;
  AirPlayState state;
  SessionEndReason stop;
  MediaSender media_tx;
  std::shared_ptr<LastReadTime> last_read_time;
  ReadySender ready;
  // Kept by the thread and by its runtime until both are done, for whoever waits for them.
  std::shared_ptr<const void> lease;
  // The thread owner's stop: it ends the session with "client_stop" unless it has ended.
  std::stop_token owner_stop;
};

// The whole body of a session's receiver thread. It reports only through `ready`, the
// session's end reason, the state and the closing of the queue.
void run_receiver_thread(ReceiverThreadInputs inputs, ReceiverOptions options);

}  // namespace orbelune::airplay
