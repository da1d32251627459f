#include "airplay/receiver_thread.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "airplay/media_bridge.hpp"
#include "drive.hpp"
#include "loopback_receivers.hpp"
#include "proto/plist.hpp"
#include "support/fake_mdns.hpp"
#include "support/scoped_env.hpp"
#include "util/little_endian.hpp"
#include "util/log.hpp"

namespace orbelune::airplay {
namespace {

using namespace std::chrono_literals;
using orbelune::testing::drive;

const std::string kId = "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b";

namespace log = ferrowind::log;

// The port of the receiver's IPv4 listener, as its start logged it.
std::uint16_t bound_port(const log::CaptureSink& capture) {
  for (const auto& e : capture.find("Listener bound")) {
    for (const auto& f : e.fields) {
      if (f.name == "addr" && f.value.starts_with("0.0.0.0:")) return std::uint16_t(std::stoul(f.value.substr(8)));
    }
  }
  return 0;
}

// Whether a connection to the port on loopback is accepted.
bool listens(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// Where each step of the start logged its first event, in the log's order; -1 for a step that
// logged nothing.
struct StartSteps {
  int listeners = -1;
  int ptp = -1;
  int services = -1;
};

StartSteps start_steps(const log::CaptureSink& capture) {
  StartSteps steps;
  const auto events = capture.events();
  for (int i = 0; i < int(events.size()); ++i) {
    const auto& message = events[std::size_t(i)].message;
    if (message == "Listener bound" && steps.listeners < 0) steps.listeners = i;
    if (message == "PTP sink disabled via FERROWIND_NO_PTP \u2014 expect slow AP2 connect" && steps.ptp < 0)
      steps.ptp = i;
    if (message == "mDNS registration skipped: the CI environment variable is set" && steps.services < 0)
      steps.services = i;
  }
  return steps;
}

// The listeners, then the PTP sink, then the services.
void expect_started_in_order(const log::CaptureSink& capture) {
  const auto steps = start_steps(capture);
  EXPECT_GE(steps.listeners, 0);
  EXPECT_GT(steps.ptp, steps.listeners);
  EXPECT_GT(steps.services, steps.ptp);
}

// Every tick is due at once in real time and lies one second after the one before on the
// watchdog's own clock.
struct SteppingTime {
  const SteadyClock::time_point base = SteadyClock::time_point() + 1000h;
  std::atomic<int> ticks{0};
  std::atomic<int> reads{0};
  SteadyClock::time_point at(int tick) const { return base + std::chrono::seconds(tick); }
};

class SteppingClock final : public WatchdogClock {
 public:
  explicit SteppingClock(std::shared_ptr<SteppingTime> time) : time_(std::move(time)) {}
  SteadyClock::time_point now() override {
    ++time_->reads;
    return time_->at(time_->ticks.load() - 1);
  }
  SteadyClock::time_point next_tick() override {
    ++time_->ticks;
    return SteadyClock::now();
  }

 private:
  std::shared_ptr<SteppingTime> time_;
};

// One session as the start leaves it: stored in the state, its queue's receiving end in the
// record, everything else handed to the receiver thread.
struct Session {
  // Keeps the readiness channel's service; every wait on it runs on a context of its own.
  asio::io_context channels;
  AirPlayState state;
  SessionEndReason stop = new_session_end_reason();
  std::shared_ptr<LastReadTime> last_read_time;
  std::shared_ptr<SharedMediaReceiver> media_rx;
  std::optional<ReadyReceiver> ready_rx;
  std::optional<ReceiverThreadInputs> inputs;

  explicit Session(SteadyClock::time_point last_read) : last_read_time(std::make_shared<LastReadTime>(last_read)) {
    auto queue = MediaPacketQueue::open();
    auto ready = ReadyChannel::open(channels.get_executor());
    media_rx = new_shared_media_receiver(std::move(queue.rx));
    EXPECT_EQ(store_new_session(state, BridgeSession{kId, stop, media_rx, last_read_time}), StoreSessionResult::Stored);
    ready_rx.emplace(std::move(ready.rx));
    inputs.emplace(ReceiverThreadInputs{.session_id = kId,
                                        .name = "Orbelune-0A1B2C",
                                        .state = state,
                                        .stop = stop,
                                        .media_tx = std::move(queue.tx),
                                        .last_read_time = last_read_time,
                                        .ready = std::move(ready.tx)});
  }

  bool slot_holds_session() {
    std::lock_guard lock(state.session->mutex);
    return state.session->session.has_value();
  }
};

// Runs the thread to its end, doing `meanwhile` while it runs; a thread that hangs is ended
// through its stop signal, so a failing test still finishes.
void run_to_end(Session& s, ReceiverOptions options, const std::function<void()>& meanwhile = {}) {
  std::thread thread(run_receiver_thread, std::move(*s.inputs), std::move(options));
  s.inputs.reset();
  if (meanwhile) meanwhile();
  auto finished = std::async(std::launch::async, [&thread] { thread.join(); });
  if (finished.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "receiver thread did not end";
    s.stop.set(EndReason::ClientStop);
  }
  finished.wait();
}

ReceiverOptions stepping_options(std::shared_ptr<SteppingTime> time) {
  ReceiverOptions options;
  options.watchdog_clock = [time] { return std::make_unique<SteppingClock>(time); };
  return options;
}

TEST(ReceiverThread, StartsInOrderReportsReadyAndWatchesUntilTheLimitIsPassed) {
  struct Case {
    int last_read_tick;
    int ending_tick;
  };
  // 15 s exactly since the last read is not too long; the tick after is.
  for (const Case c : {Case{0, 16}, Case{3, 19}}) {
    log::ScopedCapture capture(log::Level::Debug);
    auto time = std::make_shared<SteppingTime>();
    Session s(time->at(c.last_read_tick));
    run_to_end(s, stepping_options(time));

    EXPECT_EQ(drive(s.ready_rx->async_wait_for(60s)), std::optional<bool>(true));
    expect_started_in_order(capture.sink());
    const auto port = bound_port(capture.sink());
    ASSERT_NE(port, 0);
    EXPECT_FALSE(listens(port)) << "the receiver was stopped";
    EXPECT_EQ(time->ticks.load() - 1, c.ending_tick) << "last read at tick " << c.last_read_tick;
    EXPECT_EQ(read_end_reason(s.stop), "watchdog");
    EXPECT_EQ(ended_error_text(s.state, kId), "airplay_ended:watchdog");
    EXPECT_FALSE(s.slot_holds_session());
    // The bridge and every sender went with the receiver: the queue reads as closed.
    auto lease = s.media_rx->try_lock();
    ASSERT_TRUE(lease);
    EXPECT_EQ(drive(lease->receiver().async_recv_for(0s)).error(), RecvError::Closed);
  }
}

// A request on a fresh connection to the port on loopback, and the whole reply (head, and the
// body its Content-Length announces); empty when the connection or the reply fails.
struct Reply {
  std::string head;
  std::vector<std::uint8_t> body;
};

class RtspClient {
 public:
  explicit RtspClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RtspClient() { ::close(fd_); }
  RtspClient(const RtspClient&) = delete;
  RtspClient& operator=(const RtspClient&) = delete;

  std::optional<Reply> ask(const std::string& request) {
    if (!connected_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
      return std::nullopt;
    std::string in;
    char buffer[4096];
    // Each read waits at most the socket's time-out; a reply is far below the bound.
    for (int reads = 0; reads < 256; ++reads) {
      const auto blank = in.find("\r\n\r\n");
      if (blank != std::string::npos) {
        const auto length_at = in.find("Content-Length: ");
        const std::size_t length = length_at != std::string::npos && length_at < blank
                                       ? std::stoul(in.substr(length_at + 16))
                                       : 0;
        if (in.size() >= blank + 4 + length) {
          Reply reply{in.substr(0, blank + 4), {}};
          reply.body.assign(in.begin() + std::ptrdiff_t(blank + 4), in.begin() + std::ptrdiff_t(blank + 4 + length));
          return reply;
        }
      }
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      in.append(buffer, std::size_t(n));
    }
    return std::nullopt;
  }

 private:
  int fd_;
  bool connected_ = false;
};

bool listens_on(const char* address, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  socket.connect({asio::ip::make_address(address), port}, ec);
  return !ec;
}

// What a sender meets at a session's receiver: a listener on every address, the session's name
// and the one display the bridge gives in GET /info, and its audio handed to the page at 48 kHz
// stereo whatever its own rate.
TEST(ReceiverThread, ASenderFindsTheSessionsNameAndDisplayOnEveryAddressAndIsHeardAtFortyEightKilohertz) {
  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  std::thread runner([&runtime] { runtime.run(); });
  auto queue = MediaPacketQueue::open();
  {
    auto bridge = std::make_shared<MediaBridge>(std::move(queue.tx), new_session_end_reason(), runtime.get_executor());
    auto receiver = session_receiver("Orbelune-0A1B2C", bridge);
    ASSERT_TRUE(receiver) << receiver.error().to_string();
    bridge.reset();
    const auto port = receiver->start(runtime.get_executor(), {.port = 0, .ptp = std::nullopt, .mdns = std::nullopt});
    ASSERT_TRUE(port) << port.error().to_string();
    EXPECT_NE(*port, 0);
    EXPECT_TRUE(listens_on("127.0.0.1", *port));
    EXPECT_TRUE(listens_on("::1", *port));

    RtspClient sender(*port);
    const auto info = sender.ask("GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->head.starts_with("RTSP/1.0 200 OK\r\n")) << info->head;
    const auto described = ferrowind::proto::plist::read_binary(info->body);
    ASSERT_TRUE(described);
    const auto* dictionary = described->as_dictionary();
    ASSERT_TRUE(dictionary);
    const auto* name = dictionary->find_string("name");
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "Orbelune-0A1B2C");
    const auto* displays = dictionary->find_array("displays");
    ASSERT_TRUE(displays) << "the bridge makes the video sinks";
    EXPECT_EQ(displays->size(), 1u);

    const std::string sdp = "v=0\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:96 L16/44100/2\r\n";
    const auto announced = sender.ask(
        "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"
        "Content-Length: " +
        std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    ASSERT_TRUE(announced);
    EXPECT_TRUE(announced->head.starts_with("RTSP/1.0 200 OK\r\n")) << announced->head;
    const auto set_up = sender.ask(
        "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\n"
        "Transport: RTP/AVP/UDP;unicast;mode=record\r\n\r\n");
    ASSERT_TRUE(set_up);
    EXPECT_TRUE(set_up->head.starts_with("RTSP/1.0 200 OK\r\n")) << set_up->head;

    auto packet = drive(queue.rx.async_recv_for(10s));
    ASSERT_TRUE(packet) << "the stream's output reaches the page's queue";
    ASSERT_EQ(packet->kind(), MediaPacketKind::AudioParams);
    const auto params = packet->payload();
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(ferrowind::util::load_little_endian(params.first<4>()), 48'000u);
    EXPECT_EQ(params[4], 2u);
    receiver->stop();
  }
  work.reset();
  runner.join();
}

// A step that fails the start (here the services', with the system's responder refusing)
// reports false, logs its cause and stops what the steps before started.
TEST(ReceiverThread, AStartFailureReportsFalseLogsItsCauseAndCleansUp) {
  const ferrowind::testing::ScopedEnv advertised("CI", std::nullopt);
  log::ScopedCapture capture(log::Level::Debug);
  auto mdns = std::make_shared<ferrowind::testing::FakeMdnsState>();
  mdns->fail_start = "Daemon not running";
  auto time = std::make_shared<SteppingTime>();
  Session s(time->at(0));
  auto options = stepping_options(time);
  options.mdns = ferrowind::testing::fake_responder_factory(mdns);
  run_to_end(s, std::move(options));
  EXPECT_EQ(drive(s.ready_rx->async_wait_for(60s)), std::optional<bool>(false));
  // The page learns only "airplay_unavailable": the cause must be in the log.
  const auto logged = capture.sink().find("Native AirPlay start failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Warn);
  EXPECT_EQ(logged[0].target, "orbelune::airplay::receiver_thread");
  ASSERT_EQ(logged[0].fields.size(), 1u);
  EXPECT_EQ(logged[0].fields[0].name, "error");
  EXPECT_EQ(logged[0].fields[0].value, "network error: mDNS registration failed: Daemon not running");
  const auto port = bound_port(capture.sink());
  ASSERT_NE(port, 0) << "the listeners had started";
  EXPECT_FALSE(listens(port)) << "and were stopped";
  EXPECT_EQ(time->ticks.load(), 0) << "no watchdog after a failed start";
  EXPECT_FALSE(s.slot_holds_session());
  EXPECT_EQ(read_end_reason(s.stop), "client_stop");
  auto lease = s.media_rx->try_lock();
  ASSERT_TRUE(lease);
  EXPECT_EQ(drive(lease->receiver().async_recv_for(0s)).error(), RecvError::Closed);
}

// The first tick is due at once, beside the notification kept from the start: examined first,
// the notification stops the receiver at its first wait; the tick examined first is followed by
// the notification at the next.
TEST(ReceiverThread, AReasonSetBeforeTheFirstWaitStopsAtOnce) {
  for (const bool tick_first : {false, true}) {
    SCOPED_TRACE(tick_first ? "tick first" : "notification first");
    log::ScopedCapture capture(log::Level::Debug);
    auto time = std::make_shared<SteppingTime>();
    Session s(time->at(0));
    set_end_reason(s.stop, EndReason::VideoEnd);
    auto options = stepping_options(time);
    // Here every tick is due at once: the tick comes first at the first wait only.
    options.watchdog_order = [tick_first, waits = 0]() mutable { return tick_first && waits++ == 0; };
    run_to_end(s, std::move(options));
    EXPECT_EQ(drive(s.ready_rx->async_wait_for(60s)), std::optional<bool>(true));
    const auto port = bound_port(capture.sink());
    ASSERT_NE(port, 0);
    EXPECT_FALSE(listens(port)) << "the receiver was stopped";
    EXPECT_EQ(time->reads.load(), tick_first ? 1 : 0) << "ticks examined";
    EXPECT_EQ(time->ticks.load(), tick_first ? 2 : 1) << "waits";
    EXPECT_EQ(ended_error_text(s.state, kId), "airplay_ended:video_end");
    EXPECT_FALSE(s.slot_holds_session());
  }
}

TEST(ReceiverThread, AStartThatStoppedWaitingGetsItsReceiverStoppedRightAfterTheStart) {
  log::ScopedCapture capture(log::Level::Debug);
  auto time = std::make_shared<SteppingTime>();
  Session s(time->at(0));
  s.ready_rx.reset();
  run_to_end(s, stepping_options(time));
  expect_started_in_order(capture.sink());
  const auto port = bound_port(capture.sink());
  ASSERT_NE(port, 0);
  EXPECT_FALSE(listens(port)) << "the receiver was stopped";
  EXPECT_EQ(time->ticks.load(), 0);
  // Nobody set a reason before the thread read it; its own removal of the record comes after.
  EXPECT_EQ(ended_error_text(s.state, kId), "airplay_ended:unknown");
  EXPECT_EQ(read_end_reason(s.stop), "client_stop");
  EXPECT_FALSE(s.slot_holds_session());
}

TEST(ReceiverThread, TheThreadLeavesANewerSessionAlone) {
  auto time = std::make_shared<SteppingTime>();
  Session s(time->at(0));
  // The start gave up and a newer session took the slot before this thread finished.
  stop_session_by_id(s.state, kId);
  const std::string newer = "11111111-2222-3333-4444-555555555555";
  auto queue = MediaPacketQueue::open();
  ASSERT_EQ(store_new_session(
                s.state, BridgeSession{newer, new_session_end_reason(), new_shared_media_receiver(std::move(queue.rx)),
                                       std::make_shared<LastReadTime>(SteadyClock::now())}),
            StoreSessionResult::Stored);
  run_to_end(s, stepping_options(time));
  EXPECT_TRUE(s.slot_holds_session());
  std::lock_guard lock(s.state.session->mutex);
  EXPECT_EQ(s.state.session->session->session_id, newer);
}

// The thread's owner stops a receiver whose session nothing else would end for a while.
TEST(ReceiverThread, TheOwnersStopEndsTheSessionWithClientStop) {
  log::ScopedCapture capture(log::Level::Debug);
  Session s(SteadyClock::now());
  std::stop_source owner;
  s.inputs->owner_stop = owner.get_token();
  // Nothing but the owner ends the session within the test.
  ReceiverOptions options;
  options.watchdog_limit = 24h;
  std::uint16_t port = 0;
  run_to_end(s, std::move(options), [&] {
    EXPECT_EQ(drive(s.ready_rx->async_wait_for(60s)), std::optional<bool>(true));
    port = bound_port(capture.sink());
    EXPECT_TRUE(listens(port)) << "the receiver runs";
    owner.request_stop();
  });
  ASSERT_NE(port, 0);
  EXPECT_FALSE(listens(port)) << "the receiver was stopped";
  EXPECT_EQ(ended_error_text(s.state, kId), "airplay_ended:client_stop");
  EXPECT_FALSE(s.slot_holds_session());
}

// Of a notification and a due tick, the one examined first comes; a notification not taken
// comes at the next wait, and a tick comes when it is due.
TEST(WatchdogSelect, TheEventExaminedFirstComesAndANotificationIsNeverLost) {
  struct Case {
    bool tick_first;
    std::vector<WatchdogEvent> events;
  };
  const Case cases[] = {
      {false, {WatchdogEvent::Tick, WatchdogEvent::Notification, WatchdogEvent::Tick}},
      {true, {WatchdogEvent::Tick, WatchdogEvent::Tick, WatchdogEvent::Notification, WatchdogEvent::Tick}},
  };
  for (const auto& c : cases) {
    const auto events = drive(
        [](SessionEndReason stop, bool tick_first) -> asio::awaitable<std::vector<WatchdogEvent>> {
          std::vector<WatchdogEvent> got;
          got.push_back(co_await poll_watchdog_select(stop, SteadyClock::now(), tick_first));
          stop.set(EndReason::ClientStop);
          got.push_back(co_await poll_watchdog_select(stop, SteadyClock::now(), tick_first));
          if (tick_first) got.push_back(co_await poll_watchdog_select(stop, SteadyClock::now() + 1ms, tick_first));
          // The wake-up was taken: the next wait is a tick again.
          got.push_back(co_await poll_watchdog_select(stop, SteadyClock::now() + 1ms, tick_first));
          co_return got;
        }(new_session_end_reason(), c.tick_first));
    EXPECT_EQ(events, c.events) << (c.tick_first ? "tick first" : "notification first");
  }
}

TEST(ReadyChannel, OneReportOrNone) {
  asio::io_context channels;
  {
    auto ch = ReadyChannel::open(channels.get_executor());
    EXPECT_TRUE(ch.tx.send(true));
    EXPECT_FALSE(ch.tx.send(false)) << "the sender is used up";
    EXPECT_EQ(drive(ch.rx.async_wait_for(0s)), std::optional<bool>(true)) << "a report already there is taken";
  }
  {
    auto ch = ReadyChannel::open(channels.get_executor());
    { auto gone = std::move(ch.tx); }
    EXPECT_EQ(drive(ch.rx.async_wait_for(10s)), std::nullopt) << "a sender gone without a report";
  }
  {
    auto ch = ReadyChannel::open(channels.get_executor());
    EXPECT_EQ(drive(ch.rx.async_wait_for(1ms)), std::nullopt);
    { auto gone = std::move(ch.rx); }
    EXPECT_FALSE(ch.tx.send(true)) << "nobody waits any more";
  }
  {
    auto ch = ReadyChannel::open(channels.get_executor());
    asio::io_context io;
    std::optional<bool> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await ch.rx.async_wait_for(30s); }, asio::detached);
    std::thread sender([&] { ch.tx.send(false); });
    io.run_for(30s);
    sender.join();
    EXPECT_EQ(got, std::optional<bool>(false));
  }
}

// A report that comes as the time runs out is either taken by the wait or refused to its
// sender, which then knows that nobody waits: never lost between the two. Reports and time-outs
// meet at many offsets.
TEST(ReadyChannel, AReportRacingTheTimeOutIsTakenOrRefusedNeverLost) {
  constexpr int kRounds = 200;
  asio::io_context channels;
  int taken = 0;
  int refused = 0;
  const auto give_up = SteadyClock::now() + 30s;
  for (int i = 0; i < kRounds && SteadyClock::now() < give_up; ++i) {
    auto ch = ReadyChannel::open(channels.get_executor());
    asio::io_context io;
    std::optional<bool> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await ch.rx.async_wait_for(std::chrono::microseconds(200)); },
        asio::detached);
    bool sent = false;
    std::thread sender([&, delay = std::chrono::microseconds(i % 20 * 20)] {
      std::this_thread::sleep_for(delay);
      sent = ch.tx.send(true);
    });
    io.run_for(30s);
    sender.join();
    EXPECT_EQ(got.has_value(), sent) << "round " << i << ": a report sent was taken, one refused was not";
    if (sent) {
      EXPECT_EQ(got, std::optional<bool>(true));
    }
    (sent ? taken : refused) += 1;
  }
  EXPECT_GT(taken + refused, 0);
}

// A task that throws takes only itself down, and says why: each failure is counted in the log,
// the first at once with its text, those held back by the limit when the runtime ends.
TEST(ReceiverRuntime, ATaskThatThrowsIsLoggedWithItsTextAndTheOthersGoOn) {
  log::ScopedCapture capture(log::Level::Warn);
  auto runtime = receiver_runtime();
  ASSERT_TRUE(runtime);
  constexpr int kFailures = 5;
  for (int i = 0; i < kFailures; ++i)
    asio::post((*runtime)->executor(), [] { throw std::runtime_error("stream table corrupt"); });
  asio::post((*runtime)->executor(), [] { throw 42; });
  std::promise<void> ran;
  asio::post((*runtime)->executor(), [&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready) << "the task after the failures still ran";
  EXPECT_TRUE((*runtime)->shutdown(10s));

  std::uint64_t counted = 0;
  const auto events = capture.sink().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].message, "Receiver task failed");
  EXPECT_EQ(events[0].level, log::Level::Warn);
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].value, "stream table corrupt");
  for (const auto& e : events) {
    for (const auto& f : e.fields)
      if (f.name == "failures") counted += std::stoull(f.value);
  }
  EXPECT_EQ(counted, kFailures + 1u) << "every failure is counted once, none twice";
}

}  // namespace
}  // namespace orbelune::airplay
