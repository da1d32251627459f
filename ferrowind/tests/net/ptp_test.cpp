/*
 * Tests what is logged for PTP datagrams and how the sink that receives them starts, skips a port,
 * stays off and is cancelled. The first tests build datagrams byte by byte, hand them straight to
 * log_ptp_message and compare the captured events field by field. The later ones use UDP sockets
 * on loopback and an io_context that the test's own thread runs, so the sink makes progress only
 * while a test runs that context. An atomic flag shared between ports limits the "receiving sender
 * clock" message to the first datagram.
 */
#include "net/ptp.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "raop/ptp_sink.hpp"
#include "raop/server.hpp"
#include "support/recording_sinks.hpp"
#include "support/scoped_env.hpp"
#include "util/log.hpp"

namespace ferrowind::net {
namespace {

using testing::ScopedEnv;
using udp = asio::ip::udp;

// Only passed as an argument, nothing is sent to it. Its port is the sender's, which is why "from"
// shows 319 even where a test logs a datagram for local port 320.
const udp::endpoint kSender(asio::ip::make_address("192.0.2.7"), 319);

// A map makes the comparison independent of the order in which the fields were logged. If a name
// occurred twice, the last value would win.
std::map<std::string, std::string> fields_of(const log::Event& e) {
  std::map<std::string, std::string> out;
  for (const auto& f : e.fields) out[f.name] = f.value;
  return out;
}

// The low four bits of the first byte are the message type: 0x10 gives 0 (Sync), 0x18 gives 8
// (Follow_Up) and 0x1B gives 11 (Announce). The size checks keep empty and very short datagrams
// from being written past their end.
std::vector<std::uint8_t> datagram(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> d(size, 0);
  if (size) d[0] = first;
  if (size > 4) d[4] = 0;
  return d;
}

// Writes the most significant byte first. With value 10 at offset 34 and size 6, bytes 34 to 38
// become 0 and byte 39 becomes 10. The caller must keep offset + size within the datagram; nothing
// checks it here.
void put_be(std::vector<std::uint8_t>& d, std::size_t offset, std::uint64_t v, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) d[offset + i] = static_cast<std::uint8_t>(v >> (8 * (size - 1 - i)));
}

// The correction is a signed count of 1/65536 ns at offset 8, and the cast to unsigned keeps its
// two's complement bits. The clock identity is at 20, and the origin timestamp follows as six
// bytes of seconds at 34 and four of nanoseconds at 40.
std::vector<std::uint8_t> follow_up(std::int64_t correction, std::uint64_t seconds, std::uint32_t nanos) {
  auto d = datagram(76, 0x18);
  put_be(d, 8, static_cast<std::uint64_t>(correction), 8);
  put_be(d, 20, 0x0011'22FF'FE33'4455ull, 8);
  put_be(d, 34, seconds, 6);
  put_be(d, 40, nanos, 4);
  return d;
}

// The size varies so that cases fall on both sides of the length needed for the detail event: 64
// bytes give one, 60 do not. Domain 3 shows that byte 4 is really read, since 0 is also what a
// datagram too short for it reports.
std::vector<std::uint8_t> announce(std::size_t size) {
  auto d = datagram(size, 0x1B);
  d[4] = 3;
  put_be(d, 20, 0x0011'22FF'FE33'4455ull, 8);
  return d;
}

TEST(PtpMessage, LoggedFields) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::map<std::string, std::string> in;  // fields of "PTP in"
    std::string detail;                     // message of the detail event, empty for none
    std::map<std::string, std::string> detail_fields;
  };
  // A correction of 196608 is 3 ns, so 10 s + 5 ns becomes 10000000008. For -65537 the quotient is
  // cut toward zero to -1, where an arithmetic shift would give -2, and the origin is 10000000004.
  // The largest six-byte seconds value times 10^9 does not fit 64 bits; the expected number is
  // therefore computed unsigned, where wrapping is defined, and then cast. An empty datagram has
  // no type byte and shows 255.
  const Case cases[] = {
      {"sync",
       datagram(44, 0x10),
       {{"port", "319"}, {"from", "192.0.2.7:319"}, {"len", "44"}, {"msg", "Sync"}, {"raw_type", "0"}, {"domain", "0"}},
       "",
       {}},
      {"follow up",
       follow_up(196'608, 10, 5),
       {{"port", "319"},
        {"from", "192.0.2.7:319"},
        {"len", "76"},
        {"msg", "Follow_Up"},
        {"raw_type", "8"},
        {"domain", "0"}},
       "  \u21b3 Follow_Up",
       {{"clock_id", "001122fffe334455"}, {"origin_ns", "10000000008"}, {"corr_ns", "3"}}},
      {"follow up with negative correction",
       follow_up(-65'537, 10, 5),
       {{"port", "319"},
        {"from", "192.0.2.7:319"},
        {"len", "76"},
        {"msg", "Follow_Up"},
        {"raw_type", "8"},
        {"domain", "0"}},
       "  \u21b3 Follow_Up",
       {{"clock_id", "001122fffe334455"}, {"origin_ns", "10000000004"}, {"corr_ns", "-1"}}},
      {"follow up that wraps",
       follow_up(0, 0xFFFF'FFFF'FFFFull, 999'999'999),
       {{"port", "319"},
        {"from", "192.0.2.7:319"},
        {"len", "76"},
        {"msg", "Follow_Up"},
        {"raw_type", "8"},
        {"domain", "0"}},
       "  \u21b3 Follow_Up",
       {{"clock_id", "001122fffe334455"},
        {"origin_ns",
         std::to_string(static_cast<std::int64_t>(0xFFFF'FFFF'FFFFull * 1'000'000'000ull + 999'999'999ull))},
        {"corr_ns", "0"}}},
      {"announce",
       announce(64),
       {{"port", "319"},
        {"from", "192.0.2.7:319"},
        {"len", "64"},
        {"msg", "Announce"},
        {"raw_type", "11"},
        {"domain", "3"}},
       "  \u21b3 Announce (grandmaster)",
       {{"clock_id", "001122fffe334455"}}},
      {"short announce",
       announce(60),
       {{"port", "319"},
        {"from", "192.0.2.7:319"},
        {"len", "60"},
        {"msg", "Announce"},
        {"raw_type", "11"},
        {"domain", "3"}},
       "",
       {}},
      {"unknown type",
       datagram(20, 0x0A),
       {{"port", "319"}, {"from", "192.0.2.7:319"}, {"len", "20"}, {"msg", "?"}, {"raw_type", "10"}, {"domain", "0"}},
       "",
       {}},
      {"empty",
       {},
       {{"port", "319"}, {"from", "192.0.2.7:319"}, {"len", "0"}, {"msg", "?"}, {"raw_type", "255"}, {"domain", "0"}},
       "",
       {}},
      {"four bytes",
       {0x19, 1, 2, 3},
       {{"port", "319"},
        {"from", "192.0.2.7:319"},
        {"len", "4"},
        {"msg", "Delay_Resp"},
        {"raw_type", "9"},
        {"domain", "0"}},
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::ScopedCapture capture(log::Level::Trace);
    // Already true, so the one-time announcement cannot add an event and the count below is
    // exactly one or two.
    std::atomic<bool> seen = true;
    log_ptp_message(319, kSender, c.bytes, seen);
    const auto events = capture.sink().events();
    ASSERT_EQ(events.size(), c.detail.empty() ? 1u : 2u);
    EXPECT_EQ(events[0].message, "PTP in");
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "ferrowind::net::ptp");
    EXPECT_EQ(fields_of(events[0]), c.in);
    if (!c.detail.empty()) {
      EXPECT_EQ(events[1].message, c.detail);
      EXPECT_EQ(fields_of(events[1]), c.detail_fields);
    }
  }
}

TEST(PtpMessage, FirstDatagramIsAnnouncedOnceEvenWithInfoOff) {
  std::atomic<bool> seen = false;
  {
    log::ScopedCapture capture(log::Level::Warn);
    log_ptp_message(320, kSender, datagram(44, 0x10), seen);
    EXPECT_TRUE(capture.sink().events().empty());
  }
  // The flag is used up even though the capture level hid the message, so turning Info on later
  // does not bring a late announcement.
  EXPECT_TRUE(seen.load());
  // A fresh flag shared by two calls for different ports: the first announces, the second stays
  // silent. The "PTP in" events are at Debug and do not pass this capture.
  std::atomic<bool> fresh = false;
  log::ScopedCapture capture(log::Level::Info);
  log_ptp_message(320, kSender, datagram(44, 0x10), fresh);
  log_ptp_message(319, kSender, datagram(44, 0x10), fresh);
  const auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "PTP: receiving sender clock \u2014 AP2 timing path healthy");
  EXPECT_EQ(fields_of(events[0]), (std::map<std::string, std::string>{{"from", "192.0.2.7:319"}}));
}

// Runs the context until the predicate holds, for at most about five seconds.
template <class Predicate>
bool run_until(asio::io_context& io, Predicate done) {
  // A context that ran out of work stays stopped, and run_for would then return at once; restart
  // clears that before each 10 ms slice.
  for (int i = 0; i < 500 && !done(); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Port 0 twice gives two ports chosen by the system, so the tests need no privilege for 319 and
// 320. The real numbers are in the vector start_ptp_sink returns.
const PtpSinkOptions kLoopback{asio::ip::make_address("127.0.0.1"), {0, 0}};

TEST(PtpSink, BothPortsShareTheFirstDatagramAnnouncement) {
  ScopedEnv no_ptp("FERROWIND_NO_PTP", std::nullopt);
  log::ScopedCapture capture(log::Level::Debug);
  asio::io_context io;
  // Declared after the context, so it is destroyed first, while the context its tasks run on still
  // exists.
  exec::TaskGroup tasks;
  const auto ports = start_ptp_sink(io.get_executor(), kLoopback, tasks);
  ASSERT_EQ(ports.size(), 2u);
  const auto active = capture.sink().find(
      "PTP sink active on 319/320 \u2014 accepting sender clock (keeps AP2 connect fast)");
  ASSERT_EQ(active.size(), 1u);
  // The message text names 319/320 whatever was bound. This field is the number of bound sockets,
  // not a port.
  EXPECT_EQ(fields_of(active[0]).at("ports"), "2");

  udp::socket sender(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto sync = datagram(44, 0x10);
  // Sent before the context has run: the sockets are already bound, so the system queues the
  // datagrams until the receive loops start.
  for (auto port : ports) sender.send_to(asio::buffer(sync), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ASSERT_TRUE(run_until(io, [&] { return capture.sink().find("PTP in").size() == 2; }));
  EXPECT_EQ(capture.sink().find("PTP: receiving sender clock \u2014 AP2 timing path healthy").size(), 1u);
  std::set<std::string> logged_ports;
  for (const auto& e : capture.sink().find("PTP in")) logged_ports.insert(fields_of(e).at("port"));
  EXPECT_EQ(logged_ports, (std::set<std::string>{std::to_string(ports[0]), std::to_string(ports[1])}));
}

TEST(PtpSink, PortInUseIsSkipped) {
  ScopedEnv no_ptp("FERROWIND_NO_PTP", std::nullopt);
  log::ScopedCapture capture(log::Level::Info);
  asio::io_context io;
  // Stays open to the end of the test, so the port is still taken when the sink tries it.
  udp::socket taken(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto busy = taken.local_endpoint().port();
  exec::TaskGroup tasks;
  // The busy port comes first, which shows that a failed bind does not keep the sink from the
  // ports after it.
  const auto ports = start_ptp_sink(io.get_executor(), {asio::ip::make_address("127.0.0.1"), {busy, 0}}, tasks);
  ASSERT_EQ(ports.size(), 1u);
  const auto warn = capture.sink().find(
      "PTP sink: cannot bind (ports <1024 may need sudo / setcap CAP_NET_BIND_SERVICE)");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  EXPECT_EQ(fields_of(warn[0]).at("port"), std::to_string(busy));
  // The wording of the error depends on the platform, so only its presence is checked.
  EXPECT_FALSE(fields_of(warn[0]).at("error").empty());
  EXPECT_EQ(fields_of(capture.sink()
                          .find("PTP sink active on 319/320 \u2014 accepting sender clock (keeps AP2 connect fast)")
                          .at(0))
                .at("ports"),
            "1");
}

TEST(PtpSink, DisabledByEnvironmentOpensNoSocket) {
  ScopedEnv no_ptp("FERROWIND_NO_PTP", "");
  log::ScopedCapture capture(log::Level::Trace);
  asio::io_context io;
  // Two ports known to be free: if the sink bound them, binding them again would fail.
  std::vector<std::uint16_t> free_ports;
  // Each probe closes at the end of its round and so frees the port it was given.
  for (int i = 0; i < 2; ++i) {
    udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    free_ports.push_back(probe.local_endpoint().port());
  }
  exec::TaskGroup tasks;
  EXPECT_TRUE(start_ptp_sink(io.get_executor(), {asio::ip::make_address("127.0.0.1"), free_ports}, tasks).empty());
  for (auto port : free_ports) {
    udp::socket again(io);
    std::error_code ec;
    again.open(udp::v4(), ec);
    again.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_FALSE(ec) << port;
  }
  // With the capture at Trace, a single event also rules out a bind warning and the "active"
  // message.
  const auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "PTP sink disabled via FERROWIND_NO_PTP \u2014 expect slow AP2 connect");
  EXPECT_EQ(events[0].level, log::Level::Info);
}

TEST(PtpSink, CancelledReceiveEndsQuietly) {
  log::ScopedCapture capture(log::Level::Trace);
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::cancellation_signal cancel;
  bool ended = false;
  // The loop is spawned directly, without start_ptp_sink, so no startup message gets into the
  // capture. The handler ignores the exception pointer: ended says only that the loop finished.
  asio::co_spawn(io, ptp_sink_loop(std::move(socket), 320, std::make_shared<std::atomic<bool>>(false)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  // Runs the coroutine up to its wait for a datagram, so that the cancellation below meets a
  // pending receive.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
  EXPECT_TRUE(capture.sink().events().empty());
}

TEST(PtpSink, StartedForAServerInAirPlay2ModeOnly) {
  ScopedEnv no_ptp("FERROWIND_NO_PTP", std::nullopt);
  log::ScopedCapture capture(log::Level::Trace);
  // Outside the loop, so it outlives the server made in each round.
  asio::io_context io;
  for (auto mode : {raop::AirPlayMode::AirPlay1, raop::AirPlayMode::AirPlay2}) {
    auto config = raop::default_server_config();
    config.mode = mode;
    auto server = raop::new_raop_server(std::move(config), testing::RecordingSinks::create());
    ASSERT_TRUE(server.has_value());
    const auto ports = start_ptp_sink(*server, io.get_executor(), kLoopback);
    EXPECT_EQ(ports.size(), mode == raop::AirPlayMode::AirPlay2 ? 2u : 0u);
  }
  // Counted over both rounds: the AirPlay1 server must not log an active sink either, not even one
  // with no ports.
  EXPECT_EQ(
      capture.sink().find("PTP sink active on 319/320 \u2014 accepting sender clock (keeps AP2 connect fast)").size(),
      1u);
}

}  // namespace
}  // namespace ferrowind::net
