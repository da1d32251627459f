/*
 * Checks the timing exchange from the bottom up: first the conversion of wall time to NTP stamps,
 * then the packet bytes, then the running task over loopback UDP. In the socket tests, Peer plays
 * the sender on the test's thread while Receiver runs the task's io_context on another. Each of
 * these tests moves the receiver's socket into spawn_ntp_timing, starts the runner, exchanges
 * datagrams and finally expects the runner to return once the handle is stopped or replaced. A
 * fixed wall clock makes whole packets predictable, so they are compared byte for byte.
 */
#include "stream/ntp_timing.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <thread>

#include "util/log.hpp"

namespace ferrowind::stream {
namespace {

using udp = asio::ip::udp;
using namespace std::chrono;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

TEST(NtpTimestamp, FromTheWallClock) {
  struct Case {
    const char* what;
    system_clock::time_point time;
    NtpTimestamp expected;
  };
  // NTP seconds count from 1900, 2,208,988,800 before the Unix epoch, and the fraction is in units
  // of 2^-32 s. One nanosecond is 4.29 units, cut to 4; times before 1970 clamp to the epoch. In
  // 2036, 2,085,978,496 + 2,208,988,800 is exactly 2^32, so the 32-bit seconds wrap to 0.
  const Case cases[] = {
      {"2000-01-01", system_clock::time_point(seconds(946'684'800)), {3'155'673'600u, 0}},
      {"half a second after 1970", system_clock::time_point(milliseconds(500)), {2'208'988'800u, 0x8000'0000u}},
      {"one nanosecond",
       system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(1))),
       {2'208'988'800u, 4}},
      {"before 1970", system_clock::time_point(seconds(-86'400)), {2'208'988'800u, 0}},
      {"2036 era roll-over", system_clock::time_point(seconds(2'085'978'496)), {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ntp_timestamp(c.time), c.expected);
  }
}

TEST(NtpPacket, RequestAndReplyBytes) {
  const NtpTimestamp now{0x01020304, 0x05060708};
  const TimingPacket request = {0x80, 0xD2, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0,    0,    0,    0,    0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(build_timing_request(now), request);

  const std::vector<std::uint8_t> sender = {0x80, 0xD2, 0xAB, 0xCD, 0x11, 0x22, 0x33, 0x44, 9,    9,   9,
                                            9,    9,    9,    9,    9,    8,    8,    8,    8,    8,   8,
                                            8,    8,    0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  // The reply echoes bytes 2 to 7 of the request and moves its last eight bytes, the sender's own
  // stamp, to bytes 8 to 15. The local time fills both remaining stamps. The 9s and 8s in the
  // request's other stamps must not show up.
  const TimingPacket reply = {0x80, 0xD3, 0xAB, 0xCD, 0x11, 0x22, 0x33, 0x44, 0xC1, 0xC2, 0xC3,
                              0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 1,    2,    3,    4,    5,    6,
                              7,    8,    1,    2,    3,    4,    5,    6,    7,    8};
  EXPECT_EQ(build_timing_reply(sender, now), reply);

  // 0x52 is 0xD2 without the top bit, so a request is recognised with or without it.
  auto without_marker = sender;
  without_marker[1] = 0x52;
  EXPECT_TRUE(build_timing_reply(without_marker, now).has_value());
  auto a_reply = sender;
  a_reply[1] = 0xD3;
  EXPECT_FALSE(build_timing_reply(a_reply, now).has_value());
  // 32 bytes is the least a request may have; bytes beyond that are ignored, as the longer one
  // below shows.
  EXPECT_FALSE(build_timing_reply(std::span(sender).first(31), now).has_value());
  auto longer = sender;
  longer.push_back(0xEE);
  EXPECT_EQ(build_timing_reply(longer, now), reply);
}

// One end of the exchange played by the test: a blocking socket with a bounded wait.
struct Peer {
  asio::io_context io;
  udp::socket socket;
  explicit Peer(const asio::ip::address& address = kLoopback) : socket(io, udp::endpoint(address, 0)) {}
  udp::endpoint endpoint() const { return socket.local_endpoint(); }
  std::optional<std::vector<std::uint8_t>> receive(int timeout_ms = 5000) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    // A timeout gives nullopt, which lets tests assert silence as well as arrival. With a timeout
    // of 0 it reports just what is already queued.
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(256);
    udp::endpoint from;
    buf.resize(socket.receive_from(asio::buffer(buf), from));
    return buf;
  }
  void send(std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
    socket.send_to(asio::buffer(bytes.data(), bytes.size()), to);
  }
};

// The receiver's side: a timing socket and a runtime on its own thread.
struct Receiver {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(kLoopback, 0)};
  // Read while the socket is still here: the tests move the socket into the task and need the
  // address afterwards.
  udp::endpoint endpoint = socket.local_endpoint();
  std::future<void> runner;
  // Call this after the task is spawned, since io.run() returns at once when it has no work. That
  // same return, once the task has ended, is what finished() waits for.
  void run() {
    runner = std::async(std::launch::async, [this] { io.run(); });
  }
  bool finished() { return runner.wait_for(seconds(5)) == std::future_status::ready; }
  // Stopping the context first keeps a failed assertion from hanging the test, and waiting ensures
  // the thread has left io before the members are destroyed.
  ~Receiver() {
    io.stop();
    if (runner.valid()) runner.wait();
  }
};

const system_clock::time_point kFixedTime(seconds(946'684'800));
const NtpTimestamp kFixedStamp{3'155'673'600u, 0};

NtpTimingOptions fast_options() {
  NtpTimingOptions o;
  o.initial_spacing = milliseconds(1);
  o.idle_interval = milliseconds(20);
  o.clock = [] { return kFixedTime; };
  return o;
}

std::vector<std::uint8_t> bytes_of(const TimingPacket& p) { return {p.begin(), p.end()}; }

TEST(NtpTiming, ThreeRequestsThenOneForEverySilentInterval) {
  log::ScopedCapture capture(log::Level::Debug);
  Peer sender;
  Receiver receiver;
  auto handle = spawn_ntp_timing(std::move(receiver.socket), sender.endpoint(), fast_options());
  receiver.run();
  const auto request = bytes_of(build_timing_request(kFixedStamp));
  // Three requests come from the initial burst, 1 ms apart, and the other two from silent 20 ms
  // intervals.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sender.receive(), request);
  }
  const auto started = capture.sink().find("NTP: sending initial timing requests");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "ferrowind::raop::ntp");
  EXPECT_EQ(started[0].fields.at(0).value, "127.0.0.1:" + std::to_string(sender.endpoint().port()));
  handle.stop();
  EXPECT_TRUE(receiver.finished());
}

// The clock the requests are spaced by, moved by the test; a wait ends once it has reached
// its time.
struct ManualClock {
  // Atomic because the test's thread advances it while the receiver's thread reads it.
  std::atomic<std::int64_t> ns{0};
  steady_clock::time_point now() const { return steady_clock::time_point(nanoseconds(ns.load())); }
  void advance(milliseconds d) { ns += duration_cast<nanoseconds>(d).count(); }
};

// The options keep a reference to the clock, so it must outlive the receiver's thread; the test
// declares it before the Receiver for that reason.
NtpTimingOptions manual_options(ManualClock& clock) {
  NtpTimingOptions o;
  o.clock = [] { return kFixedTime; };
  o.schedule_clock = [&clock] { return clock.now(); };
  o.wait_until = [&clock](exec::TaskScope& scope, steady_clock::time_point t) -> asio::awaitable<bool> {
    // Polls in 1 ms steps of real time, so a jump of the manual clock is noticed soon after. A
    // failed sleep ends the wait with false.
    while (clock.now() < t)
      if (!co_await scope.sleep_for(milliseconds(1))) co_return false;
    co_return true;
  };
  return o;
}

// The spacing at its defaults, on a clock the test moves: three requests 100 ms apart, then
// one after every 3 s without a datagram from the sender; a datagram starts the 3 s anew.
TEST(NtpTiming, RequestsFollowTheScheduleAndTheSenderPostponesThem) {
  ManualClock clock;
  Peer sender;
  Receiver receiver;
  auto handle = spawn_ntp_timing(std::move(receiver.socket), sender.endpoint(), manual_options(clock));
  receiver.run();
  const auto request = bytes_of(build_timing_request(kFixedStamp));
  // Each step: how far the clock moves, and whether a request follows.
  const std::pair<int, bool> steps[] = {
      {0, true},                                // t = 0
      {99, false},   {1, true},                 // 100
      {99, false},   {1, true},                 // 200
      {100, false},  {2999, false}, {1, true},  // 300, 3299, 3300
      {2999, false}, {1, true},                 // 6300
  };
  // Running total used to label failures. The silent interval counts from the end of the third
  // spacing, not from the third request: 200 + 100 + 3000 = 3300.
  int t = 0;
  for (const auto& [ms, sent] : steps) {
    clock.advance(milliseconds(ms));
    t += ms;
    SCOPED_TRACE(t);
    if (sent) {
      EXPECT_EQ(sender.receive(), request);
    } else {
      // The wait is real time, long enough for the 1 ms polling to notice the new time and for a
      // wrongly sent request to arrive.
      EXPECT_FALSE(sender.receive(30).has_value());
    }
  }
  // At 8300 the sender asks: answered, and the next request waits 3 s from here.
  clock.advance(milliseconds(2000));
  std::vector<std::uint8_t> ask = {0x80, 0xD2, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  sender.send(ask, receiver.endpoint);
  // Receiving the answer before the clock moves again pins the restart of the interval to 8300.
  // Without the datagram a request would be due at 9300, the first step below.
  EXPECT_EQ(sender.receive(), bytes_of(*build_timing_reply(ask, kFixedStamp)));
  for (const auto& [ms, sent] : {std::pair{1000, false}, {1999, false}, {1, true}}) {  // 9300, 11299, 11300
    clock.advance(milliseconds(ms));
    if (sent) {
      EXPECT_EQ(sender.receive(), request);
    } else {
      EXPECT_FALSE(sender.receive(30).has_value());
    }
  }
  handle.stop();
  EXPECT_TRUE(receiver.finished());
}

TEST(NtpTiming, AnswersOnlyTimingRequestsOfTheSender) {
  log::ScopedCapture capture(log::Level::Debug);
  Peer sender;
  // Another loopback address, because senders are told apart by address: the real sender's port
  // does not match the 0 given below, yet it is answered.
  Peer stranger(asio::ip::make_address("127.0.0.2"));
  Receiver receiver;
  // Port 0: the sender gave no timing port, so the receiver never asks, yet still answers.
  auto handle = spawn_ntp_timing(std::move(receiver.socket), udp::endpoint(kLoopback, 0), fast_options());
  receiver.run();

  std::vector<std::uint8_t> request = {0x80, 0xD2, 0, 7, 0, 0, 0, 0, 0,   0,   0,   0,   0, 0, 0, 0,
                                       0,    0,    0, 0, 0, 0, 0, 0, 0xA, 0xB, 0xC, 0xD, 0, 0, 0, 1};
  auto short_one = std::vector<std::uint8_t>(request.begin(), request.begin() + 31);
  auto not_a_request = request;
  not_a_request[1] = 0xD3;
  // Handled in order: only the last datagram deserves an answer, so the first answer to
  // arrive shows the earlier ones were dropped.
  stranger.send(request, receiver.endpoint);
  sender.send(short_one, receiver.endpoint);
  sender.send(not_a_request, receiver.endpoint);
  sender.send(request, receiver.endpoint);
  const auto reply = sender.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, bytes_of(*build_timing_reply(request, kFixedStamp)));
  // No wait is needed, as the stranger's datagram was handled before the one just answered.
  EXPECT_FALSE(stranger.receive(0).has_value());
  EXPECT_TRUE(capture.sink().find("NTP: sending initial timing requests").empty());
  EXPECT_EQ(capture.sink().find("NTP: dropped datagram from another address").size(), 1u);

  // Replacing the handle must end the task just as stop() does.
  handle = NtpTimingHandle();
  EXPECT_TRUE(receiver.finished());
}

}  // namespace
}  // namespace ferrowind::stream
