#include "airplay/receiver_thread.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v6.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <mutex>
#include <random>
#include <stop_token>
#include <system_error>
#include <tuple>
#include <utility>

#include "airplay/media_bridge.hpp"
#include "airplay/report_limiter.hpp"
#include "net/ptp.hpp"
#include "net/task.hpp"
#include "platform/exception_text.hpp"
#include "raop/advertisement.hpp"
#include "raop/ptp_sink.hpp"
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
  auto first = co_await (channel_->async_receive(ferrowind::net::use_tuple) ||
                         timer.async_wait(ferrowind::net::use_tuple));
  if (first.index() == 0) std::apply(take, std::get<0>(first));
  co_return report;
}

// --- The receiver library's operations -------------------------------------------------------

namespace {

namespace log = ferrowind::log;

constexpr std::string_view kTarget = "orbelune::airplay::receiver_thread";

// The page learns only "airplay_unavailable"; the cause goes to the log.
void log_start_failure(std::string_view error) {
  log::warn(kTarget, "Native AirPlay start failed", log::kv("error", error));
}

class ReceiverServerOperations final : public ServerOperations {
 public:
  ferrowind::Result<ferrowind::raop::RaopServer> new_server(
      ferrowind::raop::ServerConfig config, std::shared_ptr<ferrowind::ReceiverEventSink> sink) override {
    return ferrowind::raop::new_raop_server(std::move(config), std::move(sink));
  }

  ferrowind::Result<std::uint16_t> start_listeners(ferrowind::raop::RaopServer& server,
                                                   const asio::any_io_executor& runtime) override {
    return ferrowind::raop::start_server(server, runtime, 0);
  }

  void start_ptp_sink(const ferrowind::raop::RaopServer& server, const asio::any_io_executor& runtime) override {
    ferrowind::net::PtpSinkOptions options;
    options.address = asio::ip::address_v6::any();
    ferrowind::raop::start_ptp_sink(server, runtime, options);
  }

  ferrowind::Result<void> register_services(ferrowind::raop::RaopServer& server) override {
    return ferrowind::raop::register_services(server);
  }

  void shutdown(ferrowind::raop::RaopServer& server) override { ferrowind::raop::shutdown_server(server); }
};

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
      set_end_reason(stop, EndReason::Watchdog);
      co_return;
    }
  }
}

}  // namespace

std::shared_ptr<ServerOperations> receiver_server_operations() { return std::make_shared<ReceiverServerOperations>(); }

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
  ServerOperations& ops = *options.server;

  auto server = ops.new_server(receiver_config(name, bridge), bridge);
  if (!server) {
    log_start_failure(server.error().to_string());
    ready.send(false);
    co_return;
  }

  ferrowind::Result<void> started;
  if (auto port = ops.start_listeners(*server, runtime); !port) started = std::unexpected(port.error());
  if (started) {
    if (server->mode == ferrowind::raop::AirPlayMode::AirPlay2) ops.start_ptp_sink(*server, runtime);
    started = ops.register_services(*server);
  }
  if (!started) {
    log_start_failure(started.error().to_string());
    // PTP sink tasks already running end with the runtime.
    ready.send(false);
    ops.shutdown(*server);
    co_return;
  }

  // Nobody waits any more when the send fails: the start gave up, so stop at once.
  if (ready.send(true)) co_await watch_session(stop, *last_read_time, options);
  ops.shutdown(*server);
}

// --- Runtime ---------------------------------------------------------------------------------

struct ReceiverRuntime::Core {
  // First, so that it goes after the context and every task on it.
  std::shared_ptr<const void> hold;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::mutex mutex;
  unsigned running = 0;
  // A task that fails each time it runs would otherwise fill the log.
  ReportLimiter task_failures;
};

namespace {

void report_task_failure(std::string_view error, std::uint64_t failures) {
  log::warn(kTarget, "Receiver task failed", log::kv("error", error), log::kv("failures", failures));
}

void serve(ReceiverRuntime::Core& core) {
  for (;;) {
    try {
      core.io.run();
      break;
    } catch (...) {
      // A task that failed takes only itself down; the others go on.
      if (auto failures = core.task_failures.note())
        report_task_failure(platform::exception_text(std::current_exception()), *failures);
    }
  }
  std::lock_guard lock(core.mutex);
  // The last thread out reports what the limit held back, so no failure goes uncounted.
  if (--core.running == 0) {
    if (const auto held = core.task_failures.take_pending(); held > 0)
      log::warn(kTarget, "Receiver task failures since the last report", log::kv("failures", held));
  }
}

}  // namespace

std::expected<std::unique_ptr<ReceiverRuntime>, std::string> ReceiverRuntime::create(unsigned threads,
                                                                                    std::shared_ptr<const void> hold) {
  std::unique_ptr<ReceiverRuntime> runtime(new ReceiverRuntime);
  try {
    runtime->core_ = std::make_shared<Core>();
    runtime->core_->hold = std::move(hold);
    for (unsigned i = 0; i < threads; ++i) {
      {
        std::lock_guard lock(runtime->core_->mutex);
        ++runtime->core_->running;
      }
      // Each thread owns a handle of the core: a thread that outlives the shutdown's wait
      // still runs on a live context, and the last one out destroys it.
      const bool started = runtime->threads_.start([core = runtime->core_](std::stop_token stop) {
        const std::stop_callback halt(stop, [&core] { core->io.stop(); });
        serve(*core);
      });
      if (!started) {
        std::lock_guard lock(runtime->core_->mutex);
        --runtime->core_->running;
        return std::unexpected(std::string("the system refused a receiver runtime thread"));
      }
    }
  } catch (const std::exception& e) {
    // The destructor stops the threads already started.
    return std::unexpected(std::string(e.what()));
  }
  return runtime;
}

ReceiverRuntime::~ReceiverRuntime() { shutdown(kRuntimeShutdownGrace); }

asio::any_io_executor ReceiverRuntime::executor() const { return core_->io.get_executor(); }

bool ReceiverRuntime::shutdown(SteadyClock::duration grace) {
  if (!core_) return true;
  // Their stop stops the context. Threads still busy at the end of the grace go on to the
  // process's owner, which joins them.
  const bool all_finished = threads_.stop_and_wait(grace);
  // With every thread joined this is the last handle: the context goes now, and with it every
  // task frame still on it (sinks, queue senders, sockets). Otherwise the last late thread
  // destroys it when it finishes.
  core_.reset();
  return all_finished;
}

// --- Thread ----------------------------------------------------------------------------------

void run_receiver_thread(ReceiverThreadInputs inputs, ReceiverOptions options) {
  const SessionEndReason session = inputs.stop;
  const std::stop_callback owner_stopped(inputs.owner_stop, [session] { session.set(EndReason::ClientStop); });

  auto runtime = ReceiverRuntime::create(kReceiverWorkerThreads, inputs.lease);
  if (!runtime) {
    log_start_failure(runtime.error());
    inputs.ready.send(false);
    stop_session_by_id(inputs.state, inputs.session_id);
    return;
  }

  const auto grace = options.shutdown_grace;
  {
    // This thread drives the receiver's main itself, as a task it holds until the driver's run
    // has ended; what the main starts runs on the runtime.
    asio::io_context driver;
    auto main = ferrowind::net::spawn_task(
        driver.get_executor(), "receiver main",
        [&inputs, runtime_executor = (*runtime)->executor(),
         options = std::move(options)](ferrowind::net::TaskScope&) mutable -> asio::awaitable<void> {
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
