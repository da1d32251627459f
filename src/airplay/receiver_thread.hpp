#pragma once

// One receiver per native session, on a thread and a runtime of its own: the thread starts the
// receiver, reports readiness to the waiting start, watches the session for inactivity and,
// once the session ends, stops the receiver, shuts its runtime down and records why the
// session ended. What ends the thread is the session's end, which the thread's owner
// gives too when it stops the thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "airplay/media_packet_queue.hpp"
#include "airplay/native_session.hpp"
#include "exec/channel_end.hpp"
#include "exec/task.hpp"
#include "exec/threads.hpp"
#include "raop/receiver.hpp"

namespace orbelune::airplay {

class MediaBridge;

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

// The report and the two ends' going, under one mutex, so that a report is either taken by the
// waiting start or refused to the sender: never lost between the two.
class ReadyChannel {
 public:
  struct State;
  struct Ends;
  // The executor is the waiting start's.
  static Ends open(const asio::any_io_executor& executor);

  struct SenderGoes {
    static void release(State& state);
  };
  struct ReceiverGoes {
    static void release(State& state);
  };
};

class ReadySender {
 public:
  // Uses the sender up. False when nobody waits any more (or it was used before). Going without
  // a report ends the wait: the waiting start sees none.
  bool send(bool ready);

 private:
  friend class ReadyChannel;
  explicit ReadySender(std::shared_ptr<ReadyChannel::State> state) : state_(std::move(state)) {}
  ferrowind::exec::ChannelEnd<ReadyChannel::State, ReadyChannel::SenderGoes> state_;
};

class ReadyReceiver {
 public:
  // The report; none when the sender went without one or the time ran out. Once the time has
  // run out, or the receiving end has gone, nobody waits: a send fails, so the receiver learns
  // that nobody waits.
  asio::awaitable<std::optional<bool>> async_wait_for(SteadyClock::duration timeout);

 private:
  friend class ReadyChannel;
  explicit ReadyReceiver(std::shared_ptr<ReadyChannel::State> state) : state_(std::move(state)) {}
  ferrowind::exec::ChannelEnd<ReadyChannel::State, ReadyChannel::ReceiverGoes> state_;
};

struct ReadyChannel::Ends {
  ReadySender tx;
  ReadyReceiver rx;
};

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
  // Where the receiver's services are registered; nothing is while CI is set.
  ferrowind::net::ResponderFactory mdns = ferrowind::net::system_responder();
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

// The receiver of one session, with its configuration; the bridge is both its event sink and
// its video sink factory. Opens nothing.
ferrowind::Result<ferrowind::raop::Receiver> session_receiver(const std::string& name,
                                                              std::shared_ptr<MediaBridge> bridge);

// The page learns only "airplay_unavailable" of a start that failed: the cause goes to the log
// under `target`.
void log_start_failure(std::string_view target, std::string_view error);

enum class WatchdogEvent : std::uint8_t { Notification, Tick };

// One wait of the watchdog: for the notification of the session's end, or for the tick due at
// `tick_due`. When both have come, `tick_first` says which is examined first; a notification
// that is not taken is kept for the next wait.
asio::awaitable<WatchdogEvent> poll_watchdog_select(const SessionEndReason& stop, SteadyClock::time_point tick_due,
                                                    bool tick_first);

// The receiver's main for one session, on the calling thread, which must not be one of
// `runtime`'s: starts the receiver with its tasks on `runtime`, reports readiness, waits while
// the watchdog watches the session until it ends and then stops the receiver. Never fails: a
// start failure is false on `ready`.
void run_receiver(std::string name, MediaSender media_tx, SessionEndReason stop,
                  std::shared_ptr<LastReadTime> last_read_time, ReadySender ready, asio::any_io_executor runtime,
                  ReceiverOptions options);

// --- The receiver thread ---------------------------------------------------------------------

// The session's runtime: its worker threads, named "airplay runtime". A task that throws takes
// only itself down and is logged, at most once per interval with the count of failures, and
// what the limit held back is logged when the runtime goes. `hold` is kept until the context
// is gone.
std::expected<std::unique_ptr<ferrowind::exec::Runtime>, std::string> receiver_runtime(
    std::shared_ptr<const void> hold = {});

struct ReceiverThreadInputs {
  std::string session_id;
  std::string name;
  AirPlayState state;
  SessionEndReason stop;
  MediaSender media_tx;
  std::shared_ptr<LastReadTime> last_read_time;
  ReadySender ready;
  // Kept by the thread and by its runtime until both are done, for whoever waits for them.
  std::shared_ptr<const void> lease = nullptr;
  // The thread owner's stop, given by the owner as it starts the thread: it ends the session
  // with "client_stop" unless it has ended.
  std::stop_token owner_stop = {};
};

// The whole body of a session's receiver thread. It reports only through `ready`, the
// session's end reason, the state and the closing of the queue.
void run_receiver_thread(ReceiverThreadInputs inputs, ReceiverOptions options);

}  // namespace orbelune::airplay
