/*
 * Starts and stops receivers on the loopback addresses and judges them by what they leave behind:
 * log lines, ports that accept or refuse, and the calls a fake mDNS responder records. The
 * ReceiverSteps tests go through create, start and stop, and read the order of the steps from a
 * captured log, so they depend on exact log texts. The tests after them open no listener: they
 * hand a server built in memory to the advertisement and registration functions. The fake's state
 * is shared with the responder, so the ReceiverSteps tests read it under its mutex.
 */
#include "raop/receiver.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_mdns.hpp"
#include "support/loopback.hpp"
#include "support/recording_sinks.hpp"
#include "support/scoped_env.hpp"
#include "support/seeded_store.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {
namespace {

using test::TestClient;
using test::TestRuntime;
using testing::FakeMdnsState;
using testing::ScopedEnv;

const auto kLoopback4 = asio::ip::make_address("127.0.0.1");
const auto kLoopback6 = asio::ip::make_address("::1");

// These texts are compared whole with the logged messages, so rewording a log line makes its step
// vanish from steps_logged and fails the order checks.
constexpr std::string_view kListenerBound = "Listener bound";
constexpr std::string_view kPtpActive =
    "PTP sink active on 319/320 \u2014 accepting sender clock (keeps AP2 connect fast)";
constexpr std::string_view kPtpCannotBind =
    "PTP sink: cannot bind (ports <1024 may need sudo / setcap CAP_NET_BIND_SERVICE)";
constexpr std::string_view kRaopRegistered = "mDNS: _raop._tcp registered";
constexpr std::string_view kAirplayRegistered = "mDNS: _airplay._tcp registered";

// The steps' own events, in the order they were logged.
std::vector<std::string> steps_logged(const log::CaptureSink& sink) {
  // Repeats are kept, so two listeners give "Listener bound" twice. Messages that match no step
  // are dropped, and unrelated debug lines do not upset the comparison.
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    for (std::string_view step : {kListenerBound, kPtpActive, kPtpCannotBind, kRaopRegistered, kAirplayRegistered}) {
      if (e.message == step) out.emplace_back(step);
    }
    // Matched by its prefix, and whatever follows the colon is cut off, so the expected lists need
    // not spell out the details of the failure.
    if (e.message.starts_with("Failed to bind additional listener: "))
      out.emplace_back("Failed to bind additional listener");
  }
  return out;
}

// UDP ports free when asked: the PTP sink binds them, and a bind that succeeds afterwards shows
// that it let them go.
std::vector<std::uint16_t> free_udp_ports(std::size_t n) {
  asio::io_context io;
  // The probes stay open until the function returns, so the system cannot hand out the same port
  // twice: with n = 2 the two ports differ. Returning closes them and leaves the ports to the
  // sink.
  std::vector<asio::ip::udp::socket> probes;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < n; ++i) {
    probes.emplace_back(io, asio::ip::udp::endpoint(kLoopback4, 0));
    ports.push_back(probes.back().local_endpoint().port());
  }
  return ports;
}

// Tries a bind and reports whether it worked; the socket closes on return, so the probe does not
// keep the port. A socket that cannot be opened also answers false, so a check for a released port
// then fails instead of passing.
bool udp_port_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(kLoopback4, port), ec);
  return !ec;
}

// A connect that succeeds shows that something listens on the port. The client is a temporary, so
// the connection is not kept past the call.
bool listens(const asio::ip::address& address, std::uint16_t port) {
  return TestClient::connect({address, port}).has_value();
}

// Port 0 lets the system choose, so tests running side by side do not collide. The second address
// makes the server open a further listener, which the step lists show as another "Listener bound".
ServerConfig loopback_config(AirPlayMode mode = AirPlayMode::AirPlay2) {
  auto config = default_server_config();
  config.listen_addresses = {kLoopback4, kLoopback6};
  config.port = 0;
  config.mode = mode;
  return config;
}

// Gives each test its own environment variables, fake mDNS state and runtime, as gtest builds the
// fixture anew for each one. A test that loops over cases has to replace mdns itself, or the
// recorded lists and counts would run on from case to case.
class ReceiverSteps : public ::testing::Test {
 protected:
  // Reads the mdns member when called, so a case that swaps in a new state has to do so before it
  // asks for options. The given ports take the place of 319/320, which may need extra rights to
  // bind.
  ReceiverStart start_options(std::vector<std::uint16_t> ptp_ports) {
    return ReceiverStart{0, net::PtpSinkOptions{kLoopback4, std::move(ptp_ports)},
                         testing::fake_responder_factory(mdns)};
  }

  // A build machine may set CI, and registration would then be skipped and the mDNS steps missing
  // from the log.
  ScopedEnv no_ci{"CI", std::nullopt};
  ScopedEnv ptp_on{"FERROWIND_NO_PTP", std::nullopt};
  std::shared_ptr<FakeMdnsState> mdns = std::make_shared<FakeMdnsState>();
  TestRuntime runtime;
};

TEST_F(ReceiverSteps, StartBindsTheListenersThenThePtpSinkThenTheServicesAndStopEndsThemAll) {
  struct Case {
    AirPlayMode mode;
    std::vector<std::string> steps;
  };
  // AirPlay 2 logs five steps and AirPlay 1 three: the second has neither the PTP sink nor the
  // _airplay service.
  const Case cases[] = {
      {AirPlayMode::AirPlay2,
       {std::string(kListenerBound), std::string(kListenerBound), std::string(kPtpActive), std::string(kRaopRegistered),
        std::string(kAirplayRegistered)}},
      {AirPlayMode::AirPlay1, {std::string(kListenerBound), std::string(kListenerBound), std::string(kRaopRegistered)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode == AirPlayMode::AirPlay2 ? "AirPlay 2" : "AirPlay 1");
    mdns = std::make_shared<FakeMdnsState>();
    log::ScopedCapture capture(log::Level::Debug);
    const auto ptp_ports = free_udp_ports(2);
    auto receiver = Receiver::create(loopback_config(c.mode), testing::RecordingSinks::create());
    ASSERT_TRUE(receiver.has_value());
    auto port = receiver->start(runtime.executor(), start_options(ptp_ports));
    ASSERT_TRUE(port.has_value()) << port.error().to_string();
    EXPECT_EQ(steps_logged(capture.sink()), c.steps);
    EXPECT_TRUE(listens(kLoopback4, *port));
    EXPECT_TRUE(listens(kLoopback6, *port)) << "the further listener takes the first one's port";
    // Both modes are offered the same two ports; in AirPlay 1 the receiver reports none of them as
    // bound.
    EXPECT_EQ(receiver->ptp_ports(), c.mode == AirPlayMode::AirPlay2 ? ptp_ports : std::vector<std::uint16_t>{});
    {
      // The braces release the mutex before the second start and the stop, which may need it for
      // the responder.
      std::lock_guard lock(mdns->mutex);
      ASSERT_FALSE(mdns->registered.empty());
      EXPECT_EQ(mdns->registered[0].port, *port) << "the services advertise the bound port";
    }
    const auto again = receiver->start(runtime.executor(), start_options(ptp_ports));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *port) << "a second start only answers";

    receiver->stop();
    // The receiver still exists here, so the refused connections are the work of stop and not of
    // the destructor.
    EXPECT_FALSE(listens(kLoopback4, *port));
    EXPECT_FALSE(listens(kLoopback6, *port));
    for (auto p : ptp_ports) EXPECT_TRUE(udp_port_free(p)) << p;
    // This lock is held until the end of the iteration, so the second stop runs under it. That
    // stop has to find nothing left to do: if it went back to the fake and took the mutex, the
    // test would hang.
    std::lock_guard lock(mdns->mutex);
    EXPECT_EQ(mdns->unregistered.size(), mdns->registered.size());
    EXPECT_EQ(mdns->shut_down, 1);
    receiver->stop();
  }
}

// Each step in turn fails: the steps before it ran, the ones after it did not, and what was
// started is stopped when the start answers. A further listener or a PTP port that cannot be
// bound fails nothing.
TEST_F(ReceiverSteps, AStepThatFailsFailsTheStartAndStopsWhatTheStepsBeforeStarted) {
  enum class Failing { Configuration, FirstListener, FurtherListener, PtpPort, Responder, RaopService, AirplayService };
  struct Case {
    Failing failing;
    std::string error;  // empty: the start succeeds
    std::vector<std::string> steps;
  };
  // The text for EADDRINUSE is taken from the system, since its wording differs between platforms.
  const std::string in_use = "I/O error: " + std::system_category().message(EADDRINUSE);
  const std::string bound(kListenerBound), active(kPtpActive), raop(kRaopRegistered), airplay(kAirplayRegistered);
  // A list ends where the start gave up. Refusing registration 0 leaves {bound, bound, active};
  // refusing registration 1 adds raop, because the first service was registered before the second
  // was tried.
  const Case cases[] = {
      {Failing::Configuration, "server error: max clients reached (0)", {}},
      {Failing::FirstListener, "network error: " + in_use, {}},
      {Failing::FurtherListener, "", {"Failed to bind additional listener", bound, bound, active, raop, airplay}},
      {Failing::PtpPort, "", {bound, bound, std::string(kPtpCannotBind), active, raop, airplay}},
      {Failing::Responder, "network error: mDNS registration failed: Daemon not running", {bound, bound, active}},
      {Failing::RaopService, "network error: mDNS registration failed: refused by fake", {bound, bound, active}},
      {Failing::AirplayService,
       "network error: mDNS registration failed: refused by fake",
       {bound, bound, active, raop}},
  };
  for (const auto& c : cases) {
    // The two cases that succeed have no error text to tell them apart, so they are named by their
    // first and third steps; a case without an error needs at least three steps.
    SCOPED_TRACE(c.error.empty() ? c.steps[0] + " / " + c.steps[2] : c.error);
    mdns = std::make_shared<FakeMdnsState>();
    log::ScopedCapture capture(log::Level::Debug);
    auto config = loopback_config();
    auto ptp_ports = free_udp_ports(2);
    // Declared outside the switch so that the occupied port stays occupied while the receiver
    // starts; a socket local to a case would be closed before that.
    std::optional<asio::ip::tcp::acceptor> taken;
    std::optional<asio::ip::udp::socket> taken_udp;
    switch (c.failing) {
      case Failing::Configuration: config.max_clients = 0; break;
      case Failing::FirstListener: {
        // The system picks a port, the acceptor holds it, and the receiver is then told to use the
        // same one. Fallback is turned off so that the clash ends the start.
        taken = net::bind_listener(runtime.executor(), kLoopback4, 0, false).value();
        config.port = taken->local_endpoint().port();
        config.port_fallback = false;
        break;
      }
      case Failing::FurtherListener: config.listen_addresses = {kLoopback4, kLoopback4, kLoopback6}; break;
      case Failing::PtpPort:
        // Holding one of the two ports makes the sink log one failed bind and go on with the
        // other, so ptp_ports() has one entry.
        taken_udp.emplace(runtime.executor(), asio::ip::udp::endpoint(kLoopback4, ptp_ports[0]));
        break;
      case Failing::Responder: mdns->fail_start = "Daemon not running"; break;
      case Failing::RaopService: mdns->fail_register_at = 0; break;
      case Failing::AirplayService: mdns->fail_register_at = 1; break;
    }
    auto receiver = Receiver::create(std::move(config), testing::RecordingSinks::create());
    // Zero clients is refused by create, so there is no receiver to start and the remaining checks
    // do not apply.
    if (c.failing == Failing::Configuration) {
      ASSERT_FALSE(receiver.has_value());
      EXPECT_EQ(receiver.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(receiver.has_value());
    auto port = receiver->start(runtime.executor(), start_options(ptp_ports));
    EXPECT_EQ(steps_logged(capture.sink()), c.steps);
    if (c.error.empty()) {
      ASSERT_TRUE(port.has_value()) << port.error().to_string();
      EXPECT_TRUE(listens(kLoopback4, *port));
      EXPECT_TRUE(listens(kLoopback6, *port));
      EXPECT_EQ(receiver->ptp_ports().size(), c.failing == Failing::PtpPort ? 1u : 2u);
      receiver->stop();
      continue;
    }
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error().to_string(), c.error);
    EXPECT_FALSE(receiver->server().running);
    // With a bound_port of 0 there is no port to try, as when the first listener could not be
    // bound.
    if (const auto at = receiver->server().bound_port; at != 0) {
      EXPECT_FALSE(listens(kLoopback4, at));
      EXPECT_FALSE(listens(kLoopback6, at));
    }
    for (auto p : ptp_ports) EXPECT_TRUE(udp_port_free(p)) << p;
    std::lock_guard lock(mdns->mutex);
    // Withdrawn services are recorded by full name, so the instance name and the service type are
    // joined with a dot before the search.
    for (const auto& r : mdns->registered) {
      EXPECT_NE(std::ranges::find(mdns->unregistered, r.instance_name + "." + r.service_type), mdns->unregistered.end())
          << "what was registered is withdrawn: " << r.instance_name;
    }
    // Comparing the two counts also fits a start that ended before the mDNS step, where both are
    // 0.
    EXPECT_EQ(mdns->shut_down, mdns->started) << "the responder made is let go";
  }
}

// Under CI nothing is registered, and the stop withdraws nothing; a running receiver let go of
// stops itself.
TEST_F(ReceiverSteps, UnderCiNothingIsAdvertisedAndAReceiverLetGoOfStops) {
  // Takes over from the fixture's no_ci for the length of this test.
  ScopedEnv ci("CI", "");
  log::ScopedCapture capture(log::Level::Info);
  std::uint16_t port = 0;
  {
    // The block ends without a call to stop, so the refused connection after it tests the
    // destructor. The port is kept outside the block for that check.
    auto receiver = Receiver::create(loopback_config(), testing::RecordingSinks::create());
    ASSERT_TRUE(receiver.has_value());
    auto started = receiver->start(runtime.executor(), start_options({0, 0}));
    ASSERT_TRUE(started.has_value());
    port = *started;
    EXPECT_TRUE(listens(kLoopback4, port));
    EXPECT_EQ(capture.sink().find("mDNS registration skipped: the CI environment variable is set").size(), 1u);
  }
  EXPECT_FALSE(listens(kLoopback4, port));
  std::lock_guard lock(mdns->mutex);
  EXPECT_EQ(mdns->started, 0);
  EXPECT_TRUE(mdns->unregistered.empty());
}

// The services of a server made by hand, over a responder that records what it is asked.
constexpr std::array<std::uint8_t, 6> kMac = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};

// A missing key gives a marker text, so it cannot be mistaken for a key with an empty value.
std::string value_of(const net::TxtRecord& txt, std::string_view key) {
  for (const auto& e : txt)
    if (e.key == key) return e.value;
  return "<absent>";
}

class ServerServices : public ::testing::Test {
 protected:
  // Has to stay above factory, which is initialised from it; members are initialised in the order
  // they are declared.
  std::shared_ptr<FakeMdnsState> state = std::make_shared<FakeMdnsState>();
  net::ResponderFactory factory = testing::fake_responder_factory(state);
  ScopedEnv no_ci{"CI", std::nullopt};
};

struct ServerCase {
  AirPlayMode mode = AirPlayMode::AirPlay2;
  std::optional<std::string> pin = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  bool paired = false;
};

// Builds a server without starting it. The seeded store gives it a known identity, which is why
// the tests can expect a fixed public key under "pk".
RaopServer make_server(const ServerCase& c) {
  auto config = default_server_config();
  config.name = "Living Room";
  config.hardware_address = std::vector<std::uint8_t>(kMac.begin(), kMac.end());
  config.mode = c.mode;
  config.pin = c.pin;
  config.password = c.password;
  auto store = std::make_shared<testing::SeededStore>();
  if (c.paired) store->insert("controller", crypto::ControllerKey{});
  config.pairing_store = store;
  auto server = new_raop_server(std::move(config), testing::RecordingSinks::create());
  EXPECT_TRUE(server.has_value());
  // No listener is bound here, so the port to advertise is put in by hand.
  server->bound_port = 7000;
  return std::move(*server);
}

TEST(ServerAdvertisement, BuiltFromTheServersIdentity) {
  struct Case {
    const char* what;
    ServerCase server;
    const char* flags;
    const char* pw;
  };
  const Case cases[] = {
      {"no PIN", {}, "0x4", "false"},
      {"empty PIN counts as set", {.pin = ""}, "0x204", "false"},
      {"PIN and a paired controller", {.pin = "1234", .password = "secret", .paired = true}, "0x604", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = make_server(c.server);
    const auto ad = build_advertisement(server);
    const auto pi = make_pairing_id(kMac);
    // One side is a std::string so that the texts are compared; two const char pointers would
    // compare addresses.
    EXPECT_EQ(ad, build_txt_records("Living Room", 7000, kMac, c.pw == std::string("true"),
                                    testing::kRfc8032Test1Public, pi, c.server.pin.has_value(), c.server.paired));
    // These values are checked one by one as well, since the comparison above would not notice a
    // mistake inside build_txt_records, which makes its expected side.
    EXPECT_EQ(value_of(ad.raop_txt, "pk"), testing::kRfc8032Test1Public);
    EXPECT_EQ(value_of(ad.airplay_txt, "pk"), testing::kRfc8032Test1Public);
    EXPECT_EQ(value_of(ad.airplay_txt, "pi"), pi);
    EXPECT_EQ(value_of(ad.raop_txt, "sf"), c.flags);
    EXPECT_EQ(value_of(ad.raop_txt, "pw"), c.pw);
  }
  auto legacy = make_server({.mode = AirPlayMode::AirPlay1});
  EXPECT_EQ(build_advertisement(legacy), build_txt_records_legacy("Living Room", 7000, kMac, false, {"0,1", "0"}));
}

TEST_F(ServerServices, RegisterServicesKeepsTheAdvertiserUntilShutdown) {
  auto server = make_server({});
  ASSERT_TRUE(register_services(server, factory).has_value());
  ASSERT_TRUE(server.advertiser.has_value());
  ASSERT_EQ(state->registered.size(), 2u);
  EXPECT_EQ(state->registered[0].txt.at("pk"), testing::kRfc8032Test1Public);
  shutdown_server(server);
  EXPECT_FALSE(server.advertiser.has_value());
  EXPECT_EQ(state->unregistered, (std::vector<std::string>{"A1B2C3D4E5F6@Living Room._raop._tcp.local.",
                                                           "Living Room._airplay._tcp.local."}));
  EXPECT_EQ(state->shut_down, 1);

  auto legacy = make_server({.mode = AirPlayMode::AirPlay1});
  ASSERT_TRUE(register_services(legacy, factory).has_value());
  // The same state serves both servers and its list grows: two services from the first, one from
  // the AirPlay 1 server, found at index 2.
  ASSERT_EQ(state->registered.size(), 3u);
  EXPECT_EQ(state->registered[2].service_type, "_raop._tcp.local.");
  EXPECT_EQ(state->registered[2].txt.at("et"), "0");
}

// A skipped registration counts as success and a refused one as an error, but both leave the
// server without an advertiser.
TEST_F(ServerServices, RegisterServicesUnderCiOrOnFailureKeepsNothing) {
  auto server = make_server({});
  {
    ScopedEnv ci("CI", "true");
    ASSERT_TRUE(register_services(server, factory).has_value());
    EXPECT_FALSE(server.advertiser.has_value());
    EXPECT_EQ(state->started, 0);
  }
  // The first service is accepted and the second refused, so the failure comes with a responder
  // already running, and that responder has to be shut down.
  state->fail_register_at = 1;
  auto r = register_services(server, factory);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "network error: mDNS registration failed: refused by fake");
  EXPECT_FALSE(server.advertiser.has_value());
  EXPECT_EQ(state->shut_down, 1);
}

}  // namespace
}  // namespace ferrowind::raop
