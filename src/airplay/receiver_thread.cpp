#include "airplay/receiver_thread.hpp"

#include <asio/ip/address_v6.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <mutex>
#include <random>
#include <stop_token>
#include <system_error>
#include <tuple>
#include <utility>

#include "airplay/media_bridge.hpp"
#include "airplay/report_limiter.hpp"
#include "exec/task.hpp"
#include "platform/exception_text.hpp"
#include "util/log.hpp"

namespace orbelune::airplay {

// --- Readiness -------------------------------------------------------------------------------

struct ReadyChannel::State {
  std::mutex mutex;
  std::optional<bool> report;
  bool sender_gone = false;
  bool nobody_waits = false;
  ferrowind::exec::TaskSignal given;
};

ReadyChannel::Ends ReadyChannel::open(const asio::any_io_executor&) {
  auto state = std::make_shared<State>();
  return Ends{ReadySender(state), ReadyReceiver(state)};
}

void ReadyChannel::SenderGoes::release(State& state) {
  {
    std::lock_guard lock(state.mutex);
    state.sender_gone = true;
  }
  state.given.notify();
}

void ReadyChannel::ReceiverGoes::release(State& state) {
  std::lock_guard lock(state.mutex);
  state.nobody_waits = true;
}

bool ReadySender::send(bool ready) {
  const auto state = state_.take();
  if (!state) return false;
  {
    std::lock_guard lock(state->mutex);
    if (state->nobody_waits) return false;
    state->report = ready;
  }
  state->given.notify();
  return true;
}

asio::awaitable<std::optional<bool>> ReadyReceiver::async_wait_for(SteadyClock::duration timeout) {
  if (!state_) co_return std::nullopt;
  auto& state = *state_;
  const auto deadline = SteadyClock::now() + timeout;
  // One wait on the signal, with the time-out as its deadline; what ends it is read under the
  // mutex the sender takes, and a time-out there closes the channel, so a report racing it is
  // either taken here or refused to its sender.
  bool in_time = true;
  for (;;) {
    {
      std::lock_guard lock(state.mutex);
      if (state.report || state.sender_gone) co_return state.report;
      if (!in_time) {
        state.nobody_waits = true;
        co_return std::nullopt;
      }
    }
    in_time = co_await state.given.wait_until(deadline);
  }
}

// --- The receiver and its watchdog ----------------------------------------------------------

namespace {

namespace log = ferrowind::log;

constexpr std::string_view kTarget = "orbelune::airplay::receiver_thread";

// Ticks at start + k * period; ticks missed while the watchdog was busy come at once.
class SteadyWatchdogClock final : public WatchdogClock {
 public:
  explicit SteadyWatchdogClock(SteadyClock::duration period) : period_(period) {}
  SteadyClock::time_point now() override { return SteadyClock::now(); }
  SteadyClock::time_point next_tick() override {
    next_ = next_ ? *next_ + period_ : SteadyClock::now();
    return *next_;
  }

 private:
  SteadyClock::duration period_;
  std::optional<SteadyClock::time_point> next_;
};

// The start as the session runs it: a port of the system's choosing, the PTP sink on the IPv6
// any-address (its IPv6-only option left as the system sets it), the options' responder.
ferrowind::raop::ReceiverStart receiver_start(const ReceiverOptions& options) {
  ferrowind::net::PtpSinkOptions ptp;
  ptp.address = asio::ip::address_v6::any();
  return ferrowind::raop::ReceiverStart{.port = 0, .ptp = ptp, .mdns = options.mdns};
}

// Either of the two first, at random, for the watchdog's whole run.
std::function<bool()> random_watchdog_order() {
  return [engine = std::minstd_rand(std::random_device{}())]() mutable { return (engine() & 1) != 0; };
}

// Returns once the session has ended: by somebody else's reason, given as the notification,
// or by "watchdog" when the last read lies too long back.
asio::awaitable<void> watch_session(const SessionEndReason& stop, const LastReadTime& last_read_time,
                                    const ReceiverOptions& options) {
  auto clock = options.watchdog_clock ? options.watchdog_clock() : steady_watchdog_clock();
  auto tick_first = options.watchdog_order ? options.watchdog_order : random_watchdog_order();
  for (;;) {
    const auto event = co_await poll_watchdog_select(stop, clock->next_tick(), tick_first());
    if (event == WatchdogEvent::Notification) co_return;
    const auto now = clock->now();
    const auto last = last_read_time.get();
    const auto elapsed = now > last ? now - last : SteadyClock::duration::zero();
    if (elapsed > options.watchdog_limit) {
      if (set_end_reason(stop, EndReason::Watchdog))
        log::warn(kTarget, "Native AirPlay session ends", log::kv("reason", end_reason_text(EndReason::Watchdog)),
                  log::kv("since_read_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
      co_return;
    }
  }
}

}  // namespace

std::unique_ptr<WatchdogClock> steady_watchdog_clock(SteadyClock::duration period) {
  return std::make_unique<SteadyWatchdogClock>(period);
}

ferrowind::raop::ServerConfig receiver_config(const std::string& name,
                                              std::shared_ptr<ferrowind::VideoSinkFactory> video_sinks) {
  auto config = ferrowind::raop::default_server_config();
  config.name = name;
  config.port = 0;
  config.max_clients = kReceiverMaxClients;
  config.output_sample_rate = kReceiverSampleRate;
  config.max_channels = kReceiverMaxChannels;
  return ferrowind::raop::set_video_sink_factory(std::move(config), std::move(video_sinks));
}

ferrowind::Result<ferrowind::raop::Receiver> session_receiver(const std::string& name,
                                                              std::shared_ptr<MediaBridge> bridge) {
  return ferrowind::raop::Receiver::create(receiver_config(name, bridge), bridge);
}

void log_start_failure(std::string_view target, std::string_view error) {
  log::warn(target, "Native AirPlay start failed", log::kv("error", error));
}

asio::awaitable<WatchdogEvent> poll_watchdog_select(const SessionEndReason& stop, SteadyClock::time_point tick_due,
                                                    bool tick_first) {
  auto& notification = stop.notification();
  // One wait, with the tick as its deadline: the notification is never taken by a wait that
  // lost a race and thrown away with it.
  if (!co_await notification.wait_until(tick_due)) co_return WatchdogEvent::Tick;
  if (tick_first && SteadyClock::now() >= tick_due) {
    // Given back for the next wait: the signal keeps one wake-up, as many count as one.
    notification.notify();
    co_return WatchdogEvent::Tick;
  }
  co_return WatchdogEvent::Notification;
}

void run_receiver(std::string name, MediaSender media_tx, SessionEndReason stop,
                  std::shared_ptr<LastReadTime> last_read_time, ReadySender ready, asio::any_io_executor runtime,
                  ReceiverOptions options) {
  auto bridge = std::make_shared<MediaBridge>(std::move(media_tx), stop, runtime);
  auto receiver = session_receiver(name, std::move(bridge));
  ferrowind::Result<std::uint16_t> started = receiver ? receiver->start(runtime, receiver_start(options))
                                                      : std::unexpected(std::move(receiver.error()));
  if (!started) {
    // A failed start has stopped what it started; PTP sink tasks still running end with the
    // runtime.
    log_start_failure(kTarget, started.error().to_string());
    ready.send(false);
    return;
  }

  // Nobody waits any more when the send fails: the start gave up, so stop at once.
  if (ready.send(true)) {
    // The watchdog is a task of the runtime; this thread waits for its end, which the session's
    // end gives.
    const auto watchdog = ferrowind::exec::spawn_task(runtime, "session watchdog",
                                                      [&](ferrowind::exec::TaskScope&) -> asio::awaitable<void> {
                                                        co_await watch_session(stop, *last_read_time, options);
                                                      });
    watchdog.wait_until(SteadyClock::time_point::max());
  }
  receiver->stop();
}

// --- Runtime ---------------------------------------------------------------------------------

namespace {

// A task that fails each time it runs would otherwise fill the log: each failure is counted,
// the first at once with its text, and what the limit held back when the runtime goes.
class TaskFailures {
 public:
  TaskFailures() = default;
  TaskFailures(const TaskFailures&) = delete;
  TaskFailures& operator=(const TaskFailures&) = delete;
  ~TaskFailures() {
    if (const auto held = limiter_.take_pending(); held > 0)
      log::warn(kTarget, "Receiver task failures since the last report", log::kv("failures", held));
  }

  void note(std::exception_ptr failure) {
    if (auto failures = limiter_.note())
      log::warn(kTarget, "Receiver task failed", log::kv("error", platform::exception_text(failure)),
                log::kv("failures", *failures));
  }

 private:
  ReportLimiter limiter_;
};

}  // namespace

std::expected<std::unique_ptr<ferrowind::exec::Runtime>, std::string> receiver_runtime(
    std::shared_ptr<const void> hold) {
  auto failures = std::make_shared<TaskFailures>();
  return ferrowind::exec::Runtime::create(
      {.threads = kReceiverWorkerThreads,
       .thread_name = "airplay runtime",
       .what = "receiver runtime",
       .hold = std::move(hold),
       // A task that failed takes only itself down; the others go on.
       .on_failure = [failures](std::exception_ptr e) { failures->note(std::move(e)); },
       .shutdown_grace = kRuntimeShutdownGrace});
}

// --- Thread ----------------------------------------------------------------------------------

void run_receiver_thread(ReceiverThreadInputs inputs, ReceiverOptions options) {
  const SessionEndReason session = inputs.stop;
  const std::stop_callback owner_stopped(inputs.owner_stop, [session] { session.set(EndReason::ClientStop); });

  auto runtime = receiver_runtime(inputs.lease);
  if (!runtime) {
    log_start_failure(kTarget, runtime.error());
    inputs.ready.send(false);
    stop_session_by_id(inputs.state, inputs.session_id);
    return;
  }

  const auto grace = options.shutdown_grace;
  run_receiver(std::move(inputs.name), std::move(inputs.media_tx), inputs.stop, std::move(inputs.last_read_time),
               std::move(inputs.ready), (*runtime)->executor(), std::move(options));

  (*runtime)->shutdown(grace);
  runtime->reset();

  // The reason goes first, so a read that finds the record gone reports this session's end.
  store_last_end_reason(inputs.state, inputs.session_id, read_end_reason(session));
  stop_session_by_id(inputs.state, inputs.session_id);
}

}  // namespace orbelune::airplay
