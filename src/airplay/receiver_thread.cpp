#include "airplay/receiver_thread.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/address_v6.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <exception>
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

ReadyChannel::Ends ReadyChannel::open(const asio::any_io_executor& executor) {
  auto channel = std::make_shared<Channel>(executor, 1);
  return Ends{ReadySender(channel), ReadyReceiver(channel)};
}

ReadySender& ReadySender::operator=(ReadySender&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ReadySender::~ReadySender() { release(); }

void ReadySender::release() {
  if (auto channel = std::exchange(channel_, nullptr)) channel->close();
}

bool ReadySender::send(bool ready) {
  // Not closed after the send, which would drop the report before it is taken.
  const auto channel = std::exchange(channel_, nullptr);
  return channel && channel->try_send(std::error_code{}, ready);
}

ReadyReceiver& ReadyReceiver::operator=(ReadyReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ReadyReceiver::~ReadyReceiver() { release(); }

void ReadyReceiver::release() {
  if (auto channel = std::exchange(channel_, nullptr)) channel->close();
}

asio::awaitable<std::optional<bool>> ReadyReceiver::async_wait_for(SteadyClock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<bool> report;
  if (!channel_) co_return report;
  const auto take = [&report](std::error_code ec, bool ready) {
    if (!ec) report = ready;
  };
  // A report already there is taken whatever the time-out.
  if (channel_->try_receive(take)) co_return report;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // A report that comes as the time runs out may be lost with the race: the start gives up
  // then all the same, and ends the session.
  auto first = co_await (channel_->async_receive(ferrowind::exec::use_tuple) ||
                         timer.async_wait(ferrowind::exec::use_tuple));
  if (first.index() == 0) std::apply(take, std::get<0>(first));
  co_return report;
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

asio::awaitable<void> run_receiver(std::string name, MediaSender media_tx, SessionEndReason stop,
                                   std::shared_ptr<LastReadTime> last_read_time, ReadySender ready,
                                   asio::any_io_executor runtime, ReceiverOptions options) {
  auto bridge = std::make_shared<MediaBridge>(std::move(media_tx), stop, runtime);
  auto receiver = session_receiver(name, std::move(bridge));
  ferrowind::Result<std::uint16_t> started = receiver ? receiver->start(runtime, receiver_start(options))
                                                      : std::unexpected(std::move(receiver.error()));
  if (!started) {
    // A failed start has stopped what it started; PTP sink tasks still running end with the
    // runtime.
    log_start_failure(kTarget, started.error().to_string());
    ready.send(false);
    co_return;
  }

  // Nobody waits any more when the send fails: the start gave up, so stop at once.
  if (ready.send(true)) co_await watch_session(stop, *last_read_time, options);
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

std::expected<std::unique_ptr<ferrowind::exec::Runtime>, std::string> receiver_runtime(std::shared_ptr<const void> hold) {
  auto failures = std::make_shared<TaskFailures>();
  return ferrowind::exec::Runtime::create({.threads = kReceiverWorkerThreads,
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
  {
    // This thread drives the receiver's main itself, as a task it holds until the driver's run
    // has ended; what the main starts runs on the runtime.
    asio::io_context driver;
    auto main = ferrowind::exec::spawn_task(
        driver.get_executor(), "receiver main",
        [&inputs, runtime_executor = (*runtime)->executor(),
         options = std::move(options)](ferrowind::exec::TaskScope&) mutable -> asio::awaitable<void> {
          return run_receiver(std::move(inputs.name), std::move(inputs.media_tx), inputs.stop,
                              std::move(inputs.last_read_time), std::move(inputs.ready), runtime_executor,
                              std::move(options));
        });
    driver.run();
  }

  (*runtime)->shutdown(grace);
  runtime->reset();

  // The reason goes first, so a read that finds the record gone reports this session's end.
  store_last_end_reason(inputs.state, inputs.session_id, read_end_reason(session));
  stop_session_by_id(inputs.state, inputs.session_id);
}

}  // namespace orbelune::airplay
