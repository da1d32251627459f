// The advertisement as a sender sees it: the receiver registers with a real Avahi daemon in a
// network namespace of the test's own, and avahi-browse resolves the services from a second
// namespace across a veth pair. No multicast leaves the two namespaces.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "net/mdns.hpp"
#include "net/mdns_avahi.hpp"
#include "raop/advertisement.hpp"
#include "raop/receiver.hpp"
#include "raop/server.hpp"
#include "support/loopback.hpp"
#include "support/python_peer.hpp"
#include "support/recording_sinks.hpp"
#include "support/scoped_env.hpp"
#include "support/seeded_store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::net {
namespace {

using raop::build_txt_records_legacy;
using raop::kRaopServiceType;
using raop::new_advertiser;
using testing::ScopedEnv;

// Tests mDNS registration, collision reports, TXT checks and browsing against live daemons that
// the mdns_netns.py helper starts. The suite setup runs the helper once and keeps its directory,
// bus address and any skip or failure reason in static strings. Each test points
// DBUS_SYSTEM_BUS_ADDRESS at that bus before it touches the mDNS code. The other side of the
// network is reached only through further helper calls with the same directory, and what it
// resolves is parsed and compared with the advertisement the receiver built.
constexpr std::array<std::uint8_t, 6> kMac = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};

// The port stays text as avahi-browse prints it, so tests compare it with std::to_string. TXT
// items are a set because their order must not decide a comparison.
struct Resolved {
  std::string type, host, address, port;
  std::set<std::string> txt;
};

// One resolved line of avahi-browse -p: =;iface;proto;name;type;domain;host;address;port;txt
std::optional<Resolved> parse_resolved(const std::string& line) {
  std::vector<std::string> f;
  std::size_t start = 0;
  // Nine semicolons end fields 0 to 8. The rest of the line is left whole as TXT, so a semicolon
  // inside a TXT value splits nothing. A line with fewer separators, an empty one included, gives
  // nullopt.
  for (int i = 0; i < 9; ++i) {
    const auto semi = line.find(';', start);
    if (semi == std::string::npos) return std::nullopt;
    f.push_back(line.substr(start, semi - start));
    start = semi + 1;
  }
  Resolved r{f[4], f[6], f[7], f[8], {}};
  // Quoted items separated by single spaces; none of ours holds a quote.
  std::string txt = line.substr(start);
  // Steps from an opening quote to its closing one. For "a=1" "b=2" the first pair is at 0 and 4,
  // a=1 is inserted and the search resumes at 5. An unpaired last quote ends the loop and keeps
  // the items found so far.
  for (std::size_t p = 0; (p = txt.find('"', p)) != std::string::npos;) {
    const auto end = txt.find('"', p + 1);
    if (end == std::string::npos) break;
    r.txt.insert(txt.substr(p + 1, end - p - 1));
    p = end + 1;
  }
  return r;
}

// Joins key and value into the same form parse_resolved leaves its items in, so the two sets
// compare directly.
std::set<std::string> txt_items(const TxtRecord& txt) {
  std::set<std::string> out;
  for (const auto& [k, v] : collect_txt_properties(txt)) out.insert(k + "=" + v);
  return out;
}

// One pair of namespaces for the whole suite: libdbus reads the system bus address once per
// process, so every test of a run must talk to the same daemon.
class MdnsNetns : public ::testing::Test {
 protected:
  // Makes no assertion itself: the outcome goes into the static strings, and SetUp turns it into a
  // skip or a failure for each test.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ferrowind-mdns-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      failure_ = "cannot make a directory";
      return;
    }
    // Set before the helper runs, so that TearDownTestSuite still calls "down" when "up" fails or
    // stops halfway.
    dir_ = tmpl;
    auto out = test::run_python_peer("mdns_netns.py", {"up", dir_}, 30);
    if (!out) {
      failure_ = "the namespaces and daemons could not be set up";
    } else if (out->starts_with("skip ")) {
      skip_ = out->substr(5);
    } else if (!out->starts_with("bus ")) {
      failure_ = *out;
    } else {
      // Drops the four characters of "bus ". The line ending must go too, since the rest is used
      // verbatim as the value of an environment variable.
      bus_ = out->substr(4);
      while (!bus_.empty() && (bus_.back() == '\n' || bus_.back() == '\r')) bus_.pop_back();
    }
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) test::run_python_peer("mdns_netns.py", {"down", dir_}, 60);
    dir_.clear();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << "no network namespaces here: " << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  // Only the first line of the helper's output counts. No output at all reads as an empty line and
  // so ends as nullopt, like a failed helper run.
  std::optional<Resolved> browse(std::string_view type, const std::string& instance) {
    auto out = test::run_python_peer("mdns_netns.py", {"browse", dir_, std::string(type), instance}, 30);
    if (!out) return std::nullopt;
    std::istringstream lines(*out);
    std::string line;
    std::getline(lines, line);
    return parse_resolved(line);
  }
  bool publish(std::string_view type, const std::string& instance, std::uint16_t port) {
    return test::run_python_peer("mdns_netns.py", {"publish", dir_, std::string(type), instance, std::to_string(port)},
                                 30)
        .has_value();
  }
  // The extra "gone" argument turns the question round: a helper run that succeeds is the whole
  // answer, and its output is not parsed.
  bool gone(std::string_view type, const std::string& instance) {
    return test::run_python_peer("mdns_netns.py", {"browse", dir_, std::string(type), instance, "gone"}, 30)
        .has_value();
  }

  static inline std::string dir_;
  static inline std::string bus_;
  static inline std::string skip_;
  static inline std::string failure_;
};

TEST_F(MdnsNetns, BothServicesOfAStartedServerResolveWithTheirTxtRecords) {
  ScopedEnv no_ci("CI", std::nullopt);
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", bus_);
  test::TestRuntime runtime;
  auto config = raop::default_server_config();
  config.name = "Living Room";
  // The expected names come from this address: A1B2C3D4E5F6 before the @ of the _raop._tcp
  // instance, and a1:b2:c3:d4:e5:f6 as the deviceid of the other service.
  config.hardware_address = std::vector<std::uint8_t>(kMac.begin(), kMac.end());
  config.listen_addresses = {asio::ip::make_address("127.0.0.1")};
  // Port 0 lets the system choose, so the checks below use the port start_server returned.
  config.port = 0;
  config.pin = "1234";
  config.pairing_store = std::make_shared<testing::SeededStore>();
  auto server = raop::new_raop_server(std::move(config), testing::RecordingSinks::create());
  ASSERT_TRUE(server.has_value());
  auto port = raop::start_server(*server, runtime.executor(), 0);
  ASSERT_TRUE(port.has_value());
  const auto ad = build_advertisement(*server);

  auto registered = register_services(*server);
  ASSERT_TRUE(registered.has_value()) << registered.error().to_string();
  ASSERT_TRUE(server->advertiser.has_value());

  const auto raop = browse("_raop._tcp", "A1B2C3D4E5F6@Living Room");
  ASSERT_TRUE(raop.has_value()) << "_raop._tcp was not resolved";
  EXPECT_EQ(raop->type, "_raop._tcp");
  // The daemon's own host name, with its address: what a sender connects to.
  EXPECT_EQ(raop->host, "ferrowind-a.local");
  EXPECT_EQ(raop->address, "192.0.2.1");
  EXPECT_EQ(raop->port, std::to_string(*port));
  EXPECT_EQ(raop->txt, txt_items(ad.raop_txt));
  // Literal values beside the set comparison: that one takes its expectation from the same server,
  // so it would also pass if both sides were wrong alike.
  EXPECT_TRUE(raop->txt.contains("sf=0x204"));
  EXPECT_TRUE(raop->txt.contains("pk=" + std::string(testing::kRfc8032Test1Public)));

  const auto airplay = browse("_airplay._tcp", "Living Room");
  ASSERT_TRUE(airplay.has_value()) << "_airplay._tcp was not resolved";
  EXPECT_EQ(airplay->type, "_airplay._tcp");
  EXPECT_EQ(airplay->host, "ferrowind-a.local");
  EXPECT_EQ(airplay->port, std::to_string(*port));
  EXPECT_EQ(airplay->txt, txt_items(ad.airplay_txt));
  EXPECT_TRUE(airplay->txt.contains("deviceid=a1:b2:c3:d4:e5:f6"));

  raop::shutdown_server(*server);
  EXPECT_TRUE(gone("_raop._tcp", "A1B2C3D4E5F6@Living Room"));
  EXPECT_TRUE(gone("_airplay._tcp", "Living Room"));
}

TEST_F(MdnsNetns, NameTakenOnTheNetworkIsLoggedAsACollision) {
  ScopedEnv no_ci("CI", std::nullopt);
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", bus_);
  // The name must have an owner before the receiver registers it, or there would be no collision
  // to find.
  ASSERT_TRUE(publish("_raop._tcp", "A1B2C3D4E5F6@Taken Room", 7000));
  log::ScopedCapture capture(log::Level::Warn);
  auto advertiser = new_advertiser();
  ASSERT_TRUE(advertiser.has_value()) << advertiser.error().to_string();
  const auto ad = build_txt_records_legacy("Taken Room", 7000, kMac, false, {"0,1", "0"});
  // The daemon accepts the registration and finds the other owner while probing.
  ASSERT_TRUE(register_raop(*advertiser, ad).has_value());
  std::vector<log::Event> collisions;
  // The collision is reported some time after register_raop has returned, hence the polling: at
  // most 200 rounds of 50 ms, about ten seconds.
  for (int i = 0; i < 200 && collisions.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    collisions = capture.sink().find("mDNS: service name collision");
  }
  ASSERT_EQ(collisions.size(), 1u);
  EXPECT_EQ(collisions[0].target, "ferrowind::net::mdns");
  EXPECT_EQ(collisions[0].fields.at(0).value, "A1B2C3D4E5F6@Taken Room._raop._tcp.local.");
}

TEST_F(MdnsNetns, DaemonIsNotHandedForbiddenTxtProperties) {
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", bus_);
  auto responder = start_avahi_responder();
  ASSERT_TRUE(responder.has_value()) << responder.error();
  // A TXT item is split at its first '=', so key "a=b" with value "1" would be read back as key
  // "a" with value "b=1".
  const ServiceRecord record{std::string(kRaopServiceType), "Bad Room", 7000, {{"a=b", "1"}}};
  auto r = (*responder)->register_service(record);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("contains '='"), std::string::npos) << r.error();
  // The refusal leaves the responder usable: a valid record still registers, and only its second
  // registration fails.
  const ServiceRecord good{std::string(kRaopServiceType), "Good Room", 7000, {{"a", "1"}}};
  EXPECT_TRUE((*responder)->register_service(good).has_value());
  EXPECT_FALSE((*responder)->register_service(good).has_value());
}

TEST_F(MdnsNetns, BrowserResolvesAServiceOfTheOtherSide) {
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", bus_);
  ASSERT_TRUE(publish("_dacp._tcp", "iTunes_Ctrl_0123456789ABCDEF", 3690));
  auto browser = system_browser()("_dacp._tcp.local.");
  ASSERT_TRUE(browser.has_value()) << browser.error();
  std::optional<ResolvedService> found;
  // A wait may end with nothing resolved, so up to ten waits of one second are made.
  for (int i = 0; i < 10 && !found; ++i) found = (*browser)->next_resolved(std::chrono::milliseconds(1000));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->full_name, "iTunes_Ctrl_0123456789ABCDEF._dacp._tcp.local.");
  EXPECT_EQ(found->port, 3690);
}

}  // namespace
}  // namespace ferrowind::net
