/*
 * Drives the RAOP server the way a sender would: a server is built from a config, started on
 * loopback through a TestRuntime's executor, and sent hand-written RTSP text over TCP. Results are
 * read from the reply's status line, the events kept by RecordingSinks and the log messages held
 * by a ScopedCapture. The identity tests stop after construction or after a key helper, since
 * neither needs a port. Tests that start a server shut it down while its runtime still exists,
 * either directly or through a destructor. Where an effect may come later than the reply, a test
 * waits for it before counting.
 */
#include "raop/server.hpp"

#include <gtest/gtest.h>

#include <array>

#include <cerrno>
#include <regex>
#include <thread>

#include "raop/stream_setup.hpp"
#include "stream/video_stream.hpp"
#include "support/bytes.hpp"
#include "support/loopback.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {
namespace {

using test::TestClient;
using test::TestRuntime;

const auto kLoopback4 = asio::ip::make_address("127.0.0.1");
const auto kLoopback6 = asio::ip::make_address("::1");

// Port 0 lets the system pick a free port, so tests running side by side do not collide; the port
// really bound is what start_server returns. One address means one listener.
ServerConfig loopback_config(std::uint16_t port = 0) {
  auto config = default_server_config();
  config.listen_addresses = {kLoopback4};
  config.port = port;
  return config;
}

// Only for configurations that must be accepted, because the result is dereferenced. A test that
// wants the error calls new_raop_server itself, as RefusedConfigurations does.
RaopServer make_server(ServerConfig config, std::shared_ptr<testing::RecordingSinks> sinks = nullptr) {
  if (!sinks) sinks = testing::RecordingSinks::create();
  auto server = new_raop_server(std::move(config), std::move(sinks));
  EXPECT_TRUE(server.has_value());
  return std::move(*server);
}

// A request any receiver answers (404 while no handler takes OPTIONS), proving the
// connection is served.
bool served(const asio::ip::tcp::endpoint& to) {
  auto client = TestClient::connect(to);
  if (!client || !client->send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")) return false;
  auto reply = client->read_reply();
  // Only the protocol prefix is compared, so any status code counts. The client is closed on
  // return, which means each call also adds one connection and one disconnection to what the
  // server's sinks record.
  return reply && reply->starts_with("RTSP/1.0 ");
}

// Counts what has been captured up to this call. A message logged after a reply may still be on
// its way, so callers first wait for something that settles it.
std::size_t count_events(log::ScopedCapture& capture, std::string_view message) {
  return capture.sink().find(message).size();
}

// Keeps a single identity seed in memory and forgets everything about pairings: lookups find
// nothing and inserts are dropped. The server and the test share one instance, so the test can see
// what construction wrote.
class FakeStore final : public crypto::PairingStore {
 public:
  std::optional<crypto::ControllerKey> get(std::string_view) override { return std::nullopt; }
  void insert(std::string_view, const crypto::ControllerKey&) override {}
  void remove(std::string_view) override {}
  bool has_pairings() override { return false; }
  std::optional<crypto::IdentitySeed> load_identity_key() override { return stored; }
  void save_identity_key(const crypto::IdentitySeed& seed) override {
    stored = seed;
    ++saves;
  }
  std::optional<crypto::IdentitySeed> stored;
  // Tells a loaded identity from one generated and written again: it must stay at 1 when a second
  // server is built on the same store.
  int saves = 0;
};

TEST(RaopServerIdentity, EveryConstructionIsANewReceiverWithTheMemoryStore) {
  auto a = make_server(default_server_config());
  auto b = make_server(default_server_config());
  // The seeds are compared by content through their spans; two servers with equal seeds would show
  // the same identity to senders.
  EXPECT_FALSE(std::ranges::equal(a.shared->identity_seed.span(), b.shared->identity_seed.span()));
  EXPECT_NE(a.shared->hardware_address, b.shared->hardware_address);
  EXPECT_NE(a.shared->pairing_id, b.shared->pairing_id);
  EXPECT_FALSE(std::ranges::equal(a.shared->legacy_signing_seed.span(), b.shared->legacy_signing_seed.span()));
  EXPECT_NE(a.shared->legacy_signing_public, b.shared->legacy_signing_public);
  for (const auto* s : {a.shared.get(), b.shared.get()}) {
    // Unicast, locally administered.
    EXPECT_EQ(s->hardware_address[0] & 0x03, 0x02);
    EXPECT_TRUE(std::regex_match(s->device_id, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}")));
    // The pattern is that of a random-type UUID: the third group starts with the version digit 4,
    // and the fourth with 8, 9, a or b, whose top two bits are 10.
    EXPECT_TRUE(std::regex_match(s->pairing_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(s->identity_seed.size(), 32u);
    EXPECT_EQ(s->legacy_signing_seed.size(), 32u);
  }
  // Construction alone opens nothing: no port, no accept loops and no advertiser exist until
  // start_server runs.
  EXPECT_EQ(a.bound_port, 0);
  EXPECT_FALSE(a.running);
  EXPECT_FALSE(a.accept_loops);
  EXPECT_FALSE(a.advertiser.has_value());
}

TEST(RaopServerIdentity, ConfiguredValuesAndStoredIdentity) {
  auto store = std::make_shared<FakeStore>();
  auto config = default_server_config();
  config.hardware_address = std::vector<std::uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  config.password = "secret";
  config.name = "Kitchen";
  config.pairing_store = store;
  auto first = make_server(std::move(config));
  // Expected values from Python: uuid.UUID(bytes=sha256(mac)[:16], version=4).
  EXPECT_EQ(first.shared->pairing_id, "48f4634d-1002-49f3-8757-0cb43e00dd86");
  // The configured six bytes appear as lowercase hex pairs joined by colons, in their original
  // order.
  EXPECT_EQ(first.shared->device_id, "00:11:22:33:44:55");
  EXPECT_EQ(first.shared->password, "secret");
  EXPECT_EQ(first.name, "Kitchen");
  EXPECT_EQ(first.shared->name, "Kitchen");
  // A fatal check, because the seed is dereferenced below. The store began empty, so construction
  // had to generate a seed and save it exactly once.
  ASSERT_TRUE(store->stored.has_value());
  EXPECT_EQ(store->saves, 1);
  EXPECT_TRUE(std::ranges::equal(first.shared->identity_seed.span(), *store->stored));

  // A store that holds an identity keeps the receiver's identity across constructions.
  auto again = default_server_config();
  again.pairing_store = store;
  auto second = make_server(std::move(again));
  // The count has not moved, so the second server took the stored seed instead of writing a new
  // one. Its public key then matches the first server's, although only the store was carried over.
  EXPECT_EQ(store->saves, 1);
  EXPECT_TRUE(std::ranges::equal(second.shared->identity_seed.span(), *store->stored));
  EXPECT_EQ(second.shared->identity_public, first.shared->identity_public);
  // A second address pins the derivation itself: the pairing ID follows from the hardware address
  // alone, so a receiver with a fixed address keeps its ID.
  EXPECT_EQ(make_pairing_id(std::vector<std::uint8_t>{0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}),
            "7f127cd8-8a26-4cbf-8f12-64f6204816d1");
}

TEST(RaopServerIdentity, RefusedConfigurations) {
  struct Case {
    const char* what;
    ServerConfig config;
    std::string error;
  };
  // Each case spoils one field of an otherwise default configuration. The variable c is copied
  // into the table and then reset to the defaults, so one case's bad value cannot cause the next
  // case's error.
  std::vector<Case> cases;
  auto c = default_server_config();
  c.max_clients = 0;
  cases.push_back({"no clients", c, "server error: max clients reached (0)"});
  c = default_server_config();
  // Five bytes, one short of a hardware address; the message reports the length it was given.
  c.hardware_address = std::vector<std::uint8_t>(5, 1);
  cases.push_back({"short address", c, "server error: invalid hardware address length: 5"});
  c = default_server_config();
  c.password = std::string(65, 'x');
  // The error names the password's length, 65, and not its text, so the password does not end up
  // in logs.
  cases.push_back({"long password", c, "server error: invalid password length: 65"});
  for (auto& k : cases) {
    auto server = new_raop_server(std::move(k.config), testing::RecordingSinks::create());
    ASSERT_FALSE(server.has_value()) << k.what;
    EXPECT_EQ(server.error().to_string(), k.error) << k.what;
  }
}

TEST(RaopServerStart, EmptyListAndPortZeroServeIPv4AndIPv6OnOnePort) {
  TestRuntime runtime;
  log::ScopedCapture capture(log::Level::Debug);
  auto config = default_server_config();
  config.port = 0;
  auto server = make_server(std::move(config));
  // With the configured port and the argument both 0, the system chooses. The second listener must
  // then reuse the number given to the first, which is why one port is probed over IPv4 and IPv6
  // below.
  auto port = start_server(server, runtime.executor(), 0);
  ASSERT_TRUE(port.has_value()) << port.error().to_string();
  EXPECT_NE(*port, 0);
  EXPECT_EQ(server.bound_port, *port);
  EXPECT_TRUE(server.running);
  EXPECT_TRUE(served({kLoopback4, *port}));
  EXPECT_TRUE(served({kLoopback6, *port}));
  // One message per address family. The zero count after it shows that the IPv6 listener was not
  // dropped with a warning.
  EXPECT_EQ(count_events(capture, "Listener bound"), 2u);
  EXPECT_EQ(count_events(capture, "Failed to bind additional listener: "), 0u);

  // A second start while running binds nothing and answers the same port.
  auto again = start_server(server, runtime.executor(), 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *port);
  EXPECT_EQ(count_events(capture, "Listener bound"), 2u);
  shutdown_server(server);
}

TEST(RaopServerStart, PortFallbackWhenThePortIsTaken) {
  TestRuntime runtime;
  // This listener stays open until the test ends, so the port remains busy for all three servers
  // below.
  auto taken = net::bind_listener(runtime.executor(), kLoopback4, 0, false);
  ASSERT_TRUE(taken.has_value());
  const std::uint16_t busy = taken->local_endpoint().port();

  auto with_fallback = make_server(loopback_config(busy));
  // An argument of 0 leaves the configured port in force, so the search starts from the busy one.
  auto port = start_server(with_fallback, runtime.executor(), 0);
  ASSERT_TRUE(port.has_value()) << port.error().to_string();
  // The fallback goes upwards and stays within 100 ports: with 40000 taken, any port from 40001 to
  // 40100 is accepted here. The exact one is not checked, since other programs may hold some of
  // them.
  EXPECT_GT(*port, busy);
  EXPECT_LE(*port, busy + 100);
  EXPECT_TRUE(served({kLoopback4, *port}));
  shutdown_server(with_fallback);

  auto config = loopback_config(busy);
  config.port_fallback = false;
  auto without = make_server(std::move(config));
  auto refused = start_server(without, runtime.executor(), 0);
  ASSERT_FALSE(refused.has_value());
  // The text for the error code differs between platforms, so it is taken from the system category
  // and not written out.
  EXPECT_EQ(refused.error().to_string(), "network error: I/O error: " + std::system_category().message(EADDRINUSE));
  // A failed start leaves the server as if it had never been started, which the retry loop further
  // down relies on.
  EXPECT_FALSE(without.running);
  EXPECT_EQ(without.bound_port, 0);

  // The argument replaces the configured port. A port found free can be taken by a test
  // running beside this one before the server binds it, so a few fresh ports are tried.
  auto by_argument_config = loopback_config(busy);
  by_argument_config.port_fallback = false;
  auto by_argument = make_server(std::move(by_argument_config));
  std::uint16_t free_port = 0;
  // Starts out as an error so that the loop condition holds on the first pass. The loop ends at
  // the first successful start or after five attempts.
  Result<std::uint16_t> chosen = std::unexpected(NetError::bind_failed(0));
  for (int attempt = 0; attempt < 5 && !chosen; ++attempt) {
    {
      // The probe lives only in this inner block. Its destructor releases the port before
      // start_server tries to bind the same number.
      auto probe = net::bind_listener(runtime.executor(), kLoopback4, 0, false);
      ASSERT_TRUE(probe.has_value());
      free_port = probe->local_endpoint().port();
    }
    chosen = start_server(by_argument, runtime.executor(), free_port);
  }
  ASSERT_TRUE(chosen.has_value()) << chosen.error().to_string();
  // The configured port is still busy and fallback is off, so success on this port can only come
  // from the argument.
  EXPECT_EQ(*chosen, free_port);
  shutdown_server(by_argument);
}

TEST(RaopServerStart, FurtherListenerThatCannotBindIsLeftOut) {
  TestRuntime runtime;
  log::ScopedCapture capture(log::Level::Debug);
  auto config = loopback_config();
  // The same address twice forces the clash: the first listener gets a port from the system, and
  // the second, which has to use that same port, finds the address in use. Only the further
  // listener fails, so the start as a whole succeeds.
  config.listen_addresses = {kLoopback4, kLoopback4};
  auto server = make_server(std::move(config));
  auto port = start_server(server, runtime.executor(), 0);
  ASSERT_TRUE(port.has_value());
  const auto warned = capture.sink().find("Failed to bind additional listener: I/O error: " +
                                          std::system_category().message(EADDRINUSE));
  ASSERT_EQ(warned.size(), 1u);
  // The address is a separate log field and not part of the message, so the text stays the same
  // whichever listener failed.
  ASSERT_EQ(warned[0].fields.size(), 1u);
  EXPECT_EQ(warned[0].fields[0].name, "addr");
  EXPECT_EQ(warned[0].fields[0].value, "127.0.0.1");
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_TRUE(served({kLoopback4, *port}));
  shutdown_server(server);
}

// An AirPlay 1 sender's first requests: its ANNOUNCE claims the receiver.
constexpr std::string_view kAnnounceSdp =
    "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n";

// Content-Length is computed from the body, so the SDP can be edited without breaking the framing.
// A wrong length would leave bytes that the server reads as the next request.
std::string announce(int cseq) {
  return "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
         "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(kAnnounceSdp.size()) + "\r\n\r\n" +
         std::string(kAnnounceSdp);
}

// Returns the reply's first line without its line break, for example "RTSP/1.0 200 OK". A failed
// send or a missing reply gives an empty string, which equals no expected status, so a broken
// connection shows up as a plain mismatch.
std::string status_of(TestClient& client, const std::string& request) {
  if (!client.send(request)) return "";
  const auto reply = client.read_reply();
  return reply ? reply->substr(0, reply->find("\r\n")) : "";
}

// With one holder, a second sender is answered as a visitor and told the receiver is busy while
// the first is setting up; the first is never closed by it.
TEST(RaopServerLimit, AClaimWhileTheHolderSetsUpIsAnswered453AndLooksAreServed) {
  TestRuntime runtime;
  log::ScopedCapture capture(log::Level::Info);
  auto sinks = testing::RecordingSinks::create();
  auto config = loopback_config();
  config.max_clients = 1;
  auto server = make_server(std::move(config), sinks);
  auto port = start_server(server, runtime.executor(), 0);
  ASSERT_TRUE(port.has_value());
  const asio::ip::tcp::endpoint to(kLoopback4, *port);

  auto first = TestClient::connect(to);
  ASSERT_TRUE(first.has_value());
  // From here on this connection is the holder. Connecting was not enough; the accepted ANNOUNCE
  // is what claims the receiver.
  EXPECT_EQ(status_of(*first, announce(1)), "RTSP/1.0 200 OK");

  auto second = TestClient::connect(to);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(status_of(*second, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "RTSP/1.0 200 OK");
  EXPECT_EQ(status_of(*second, "GET /info RTSP/1.0\r\nCSeq: 2\r\n\r\n"), "RTSP/1.0 200 OK");
  // The same request that succeeded for the holder is refused here, and the next OPTIONS shows
  // that the refusal leaves the visitor's connection open.
  EXPECT_EQ(status_of(*second, announce(3)), "RTSP/1.0 453 Not Enough Bandwidth");
  EXPECT_EQ(status_of(*second, "OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n"), "RTSP/1.0 200 OK") << "it stays a visitor";
  EXPECT_EQ(status_of(*first, "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"), "RTSP/1.0 200 OK");
  EXPECT_EQ(count_events(capture, "New connection"), 2u);
  EXPECT_EQ(count_events(capture, "Sender refused: another sender is playing"), 1u);
  EXPECT_EQ(count_events(capture, "Control connection replaced by a new sender"), 0u);
  EXPECT_EQ(count_events(capture, "Max connections reached"), 0u);
  // The sinks hear of visitors too: both connections are reported, though only one holds the
  // receiver.
  EXPECT_EQ(sinks->snapshot().connected.size(), 2u);

  // Once the holder has gone, the other's claim is taken.
  first.reset();
  ASSERT_TRUE(sinks->wait_for([](const testing::Recording& r) { return r.disconnected.size() == 1; }));
  // The sink can hear of the disconnection before the holder's place is free, so the claim is
  // repeated, with CSeq 5, 6 and so on. At 5 ms per miss, 200 attempts allow about a second.
  bool claimed = false;
  for (int attempt = 0; attempt < 200 && !claimed; ++attempt) {
    claimed = status_of(*second, announce(5 + attempt)) == "RTSP/1.0 200 OK";
    if (!claimed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(claimed);
  shutdown_server(server);
}

// The configured time reaches the limit: at 0 ms a holder whose streams play nothing is quiet
// at once, so another sender's claim takes its place, and a look before it does not.
TEST(RaopServerLimit, AQuietHolderIsReplacedByAClaimAfterTheConfiguredTime) {
  TestRuntime runtime;
  log::ScopedCapture capture(log::Level::Info);
  auto sinks = testing::RecordingSinks::create();
  auto config = loopback_config();
  config.max_clients = 1;
  config.replace_after_stream_idle = std::chrono::milliseconds(0);
  auto server = make_server(std::move(config), sinks);
  auto port = start_server(server, runtime.executor(), 0);
  ASSERT_TRUE(port.has_value());
  const asio::ip::tcp::endpoint to(kLoopback4, *port);

  auto first = TestClient::connect(to);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(status_of(*first, announce(1)), "RTSP/1.0 200 OK");
  // Connects, sends OPTIONS and leaves without claiming. Even with a limit of 0 ms this must not
  // push the holder out, as the following request on the first connection shows.
  EXPECT_TRUE(served(to));
  EXPECT_EQ(status_of(*first, "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"), "RTSP/1.0 200 OK") << "a look closes nobody";

  auto second = TestClient::connect(to);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(status_of(*second, announce(1)), "RTSP/1.0 200 OK");
  EXPECT_TRUE(first->wait_closed());
  EXPECT_EQ(count_events(capture, "Control connection replaced by a new sender"), 1u);
  EXPECT_EQ(count_events(capture, "Max connections reached"), 0u);
  // Three connections were made: the holder, the look and the second sender. The first two have
  // ended and the second sender is still connected, hence 2 here and 3 below.
  ASSERT_TRUE(sinks->wait_for([](const testing::Recording& r) { return r.disconnected.size() == 2; }));
  EXPECT_EQ(sinks->snapshot().connected.size(), 3u);
  shutdown_server(server);
}

// Each entry in headers must bring its own line break, since they are pasted in as they are.
// Content-Length is added only for a body that is not empty, so request("OPTIONS", 3) gives the
// request line, "CSeq: 3" and the blank line.
std::string request(std::string_view method, int cseq, std::string_view headers = "", std::string_view body = "") {
  std::string text = std::string(method) + " rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
                     std::string(headers);
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

// A binary property list holding an empty dictionary: header, the one object, its offset, and
// the trailer (offsets and references of one byte, one object, the top one at 0, the offset
// table at byte 9).
const std::string kEmptyPlist = std::string("bplist00\xd0\x08", 10) + std::string(6, '\0') + "\x01\x01" +
                                std::string("\0\0\0\0\0\0\0\x01", 8) + std::string(8, '\0') +
                                std::string("\0\0\0\0\0\0\0\x09", 8);

// An AirPlay 1 sender's announcement and set-up: it holds the receiver, its stream waits for
// audio that never comes.
void announce_and_set_up(TestClient& sender) {
  // Uses CSeq 1 and 2, so callers number their next request on this connection from 3.
  EXPECT_EQ(status_of(sender, announce(1)), "RTSP/1.0 200 OK");
  const std::string transport = "Transport: RTP/AVP/UDP;unicast;mode=record;control_port=9;timing_port=9\r\n";
  EXPECT_EQ(status_of(sender, request("SETUP", 2, transport)), "RTSP/1.0 200 OK");
}

// A started receiver that serves one sender at a time, shut down at the end of the test.
struct OneSenderReceiver {
  // Sinks left null are created by make_server; pass them in when the test has to inspect them.
  // The default replacement time is the server's own constant, while 0 ms makes a holder
  // replaceable at once.
  explicit OneSenderReceiver(std::chrono::milliseconds replace_after = net::kReplaceAfterStreamIdle,
                             std::shared_ptr<testing::RecordingSinks> sinks = nullptr) {
    auto config = loopback_config();
    config.max_clients = 1;
    config.replace_after_stream_idle = replace_after;
    server = make_server(std::move(config), std::move(sinks));
    const auto port = start_server(server, runtime.executor(), 0);
    EXPECT_TRUE(port.has_value());
    // If the start failed, the endpoint gets port 0 instead of reading a missing value, and the
    // test then fails at its first connect.
    to = {kLoopback4, port.value_or(0)};
  }
  ~OneSenderReceiver() { shutdown_server(server); }
  // A copy would shut the same server down a second time.
  OneSenderReceiver(const OneSenderReceiver&) = delete;
  OneSenderReceiver& operator=(const OneSenderReceiver&) = delete;

  // Declared before the server so that it is destroyed after it. The destructor body runs before
  // either goes, so the shutdown still has an executor to finish its work on.
  TestRuntime runtime;
  RaopServer server;
  asio::ip::tcp::endpoint to;
};

// A paused holder (quiet at once: 0 ms) stays through every request that claims nothing: each
// is answered as it always was, and only a claim that succeeds takes the holder's place.
TEST(RaopServerLimit, APausedHolderStaysThroughRequestsThatClaimNothing) {
  log::ScopedCapture capture(log::Level::Info);
  const OneSenderReceiver receiver(std::chrono::milliseconds(0));
  const auto& to = receiver.to;
  auto holder = TestClient::connect(to);
  ASSERT_TRUE(holder.has_value());
  announce_and_set_up(*holder);

  const std::string rsa_key_sdp = std::string(kAnnounceSdp) + "a=rsaaeskey:AAAA\r\na=aesiv:AAAAAAAAAAAAAAAAAAAAAA\r\n";
  // Each row is a request that must not count as a claim, with the status it gets. The last one
  // matters most: a SETUP with an empty dictionary is answered 200, so success alone does not make
  // a sender the holder. The junk body is given its length, 8, because it begins with a zero byte
  // that would otherwise end the string.
  const struct {
    const char* what;
    std::string request;
    std::string_view status;
  } cases[] = {
      {"RSA-wrapped key", request("ANNOUNCE", 1, "Content-Type: application/sdp\r\n", rsa_key_sdp),
       "RTSP/1.0 415 Unsupported Media Type"},
      {"no body", request("ANNOUNCE", 1), "RTSP/1.0 400 Bad Request"},
      {"binary junk", request("ANNOUNCE", 1, "", std::string("\x00\xff\xfe\x80junk", 8)), "RTSP/1.0 400 Bad Request"},
      {"no rtpmap", request("ANNOUNCE", 1, "", "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 0 RTP/AVP 96\r\n"),
       "RTSP/1.0 400 Bad Request"},
      {"empty property list", request("SETUP", 1, "", kEmptyPlist), "RTSP/1.0 200 OK"},
  };
  for (const auto& c : cases) {
    auto other = TestClient::connect(to, asio::ip::make_address("127.0.0.2"));
    ASSERT_TRUE(other.has_value()) << c.what;
    EXPECT_EQ(status_of(*other, c.request), c.status) << c.what;
    // Checked inside the loop so that a failure names the request that caused it. The holder's
    // answered OPTIONS then proves that its connection is still open.
    EXPECT_EQ(count_events(capture, "Control connection replaced by a new sender"), 0u) << c.what;
    EXPECT_EQ(status_of(*holder, request("OPTIONS", 3)), "RTSP/1.0 200 OK") << c.what;
  }

  // The counterpart to the loop: under the same conditions a valid ANNOUNCE does replace the
  // holder. Without it, the cases above would also pass if the holder could never be replaced.
  auto next = TestClient::connect(to, asio::ip::make_address("127.0.0.2"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(status_of(*next, announce(1)), "RTSP/1.0 200 OK");
  EXPECT_TRUE(holder->wait_closed());
  EXPECT_EQ(count_events(capture, "Control connection replaced by a new sender"), 1u);
}

// Whatever a connection sent, it keeps its idle deadline until a session or stream really runs.
TEST(RaopServerLimit, ASetupThatSetsNothingUpKeepsTheIdleDeadline) {
  TestRuntime runtime;
  auto server = make_server(loopback_config());
  // Set between construction and start, and short enough that the test can wait for the deadline
  // to pass.
  server.connection_timeouts.idle_without_session = std::chrono::milliseconds(100);
  auto port = start_server(server, runtime.executor(), 0);
  ASSERT_TRUE(port.has_value());
  auto client = TestClient::connect({kLoopback4, *port});
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(status_of(*client, request("SETUP", 1, "", kEmptyPlist)), "RTSP/1.0 200 OK");
  // The SETUP was answered 200, yet the server closes the connection: an accepted request that
  // starts nothing does not lift the deadline.
  EXPECT_TRUE(client->wait_closed());
  shutdown_server(server);
}

// TEARDOWN ends the session and closes its connection whatever its body, so the receiver is free
// for the next sender at once (long before a quiet holder could be replaced).
TEST(RaopServerLimit, TeardownFreesTheReceiverWhateverItsBody) {
  // Neither body is a binary property list, and the XML one even names a single stream. Both must
  // still end the whole session.
  const struct {
    const char* what;
    std::string headers;
    std::string body;
  } cases[] = {
      {"text", "Content-Type: text/parameters\r\n", "streams: all\r\n"},
      {"XML property list", "Content-Type: application/x-apple-plist\r\n",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>streams</key><array><dict>"
       "<key>type</key><integer>96</integer></dict></array></dict></plist>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Created anew for each case, so that the counts of 1 below do not include messages from the
    // case before.
    log::ScopedCapture capture(log::Level::Debug);
    const OneSenderReceiver receiver;
    const auto& to = receiver.to;
    auto holder = TestClient::connect(to);
    ASSERT_TRUE(holder.has_value());
    announce_and_set_up(*holder);
    auto next = TestClient::connect(to, asio::ip::make_address("127.0.0.2"));
    ASSERT_TRUE(next.has_value());
    // Shows that the place is really taken before the TEARDOWN; otherwise the later 200 would
    // prove nothing.
    EXPECT_EQ(status_of(*next, announce(1)), "RTSP/1.0 453 Not Enough Bandwidth");

    EXPECT_EQ(status_of(*holder, request("TEARDOWN", 3, c.headers, c.body)), "RTSP/1.0 200 OK");
    EXPECT_TRUE(holder->wait_closed());
    EXPECT_EQ(capture.sink().find("TEARDOWN body is no property list; the whole session is torn down").size(), 1u);
    // Logged once the connection's place is free.
    ASSERT_TRUE(test::eventually([&] { return count_events(capture, "Connection closed") == 1; }));
    // The same connection that was refused is accepted now. One attempt is enough, because the
    // wait above has already established that the place is free.
    EXPECT_EQ(status_of(*next, announce(2)), "RTSP/1.0 200 OK");
  }
}

// SET_PARAMETER reaches the application's sinks only from the sender that holds the receiver.
TEST(RaopServerLimit, AVisitorsSetParameterReachesNoSink) {
  auto sinks = testing::RecordingSinks::create();
  const OneSenderReceiver receiver(net::kReplaceAfterStreamIdle, sinks);
  const auto& to = receiver.to;
  auto holder = TestClient::connect(to);
  ASSERT_TRUE(holder.has_value());
  announce_and_set_up(*holder);
  auto visitor = TestClient::connect(to, asio::ip::make_address("127.0.0.2"));
  ASSERT_TRUE(visitor.has_value());

  const std::string artwork(4096, '\xff');
  // Each DMAP item is a four-letter code, a four-byte big-endian length and the payload. The inner
  // item takes 4 + 4 + 3 = 11 bytes, which is the outer length 0x0b, and the outer header brings
  // the total to 19. The size is passed because of the zero bytes, and the literal is split
  // because "abc" would otherwise be read as more hex digits of \x03.
  const std::string dmap(
      "mlit\0\0\0\x0b"
      "minm\0\0\0\x03"
      "abc",
      19);
  const std::pair<std::string, std::string> parameters[] = {
      {"text/parameters", "volume: -144.0\r\n"},
      {"text/parameters", "progress: 1/2/3\r\n"},
      {"application/x-dmap-tagged", dmap},
      {"image/jpeg", artwork},
  };
  int cseq = 10;
  // The visitor gets 200 each time, so it cannot tell that its values were dropped. Only the sinks
  // show the difference.
  for (const auto& [type, body] : parameters)
    EXPECT_EQ(status_of(*visitor, request("SET_PARAMETER", ++cseq, "Content-Type: " + type + "\r\n", body)),
              "RTSP/1.0 200 OK")
        << type;
  // The holder's comes after the visitor's on the same receiver: once it has arrived, the
  // visitor's would have too.
  EXPECT_EQ(
      status_of(*holder, request("SET_PARAMETER", ++cseq, "Content-Type: text/parameters\r\n", "volume: -20.0\r\n")),
      "RTSP/1.0 200 OK");
  const auto r = sinks->snapshot();
  // Exactly one volume, the holder's; the visitor's -144 would have come before it in the list.
  EXPECT_EQ(r.volumes, std::vector<float>{-20.0f});
  EXPECT_TRUE(r.progress.empty());
  EXPECT_TRUE(r.metadata.empty());
  EXPECT_TRUE(r.artwork.empty());
}

TEST(RaopServerShutdown, RefusesNewConnectionsAndEndsOpenOnes) {
  TestRuntime runtime;
  auto sinks = testing::RecordingSinks::create();
  auto server = make_server(loopback_config(), sinks);
  auto port = start_server(server, runtime.executor(), 0);
  ASSERT_TRUE(port.has_value());
  const asio::ip::tcp::endpoint to(kLoopback4, *port);
  auto open = TestClient::connect(to);
  ASSERT_TRUE(open && open->send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  // Waiting for the reply makes sure that the server is serving this connection before the
  // shutdown, and not merely holding it in the accept queue.
  ASSERT_TRUE(open->read_reply().has_value());

  shutdown_server(server);
  EXPECT_FALSE(server.running);
  EXPECT_FALSE(server.accept_loops);
  // The last bound port is still readable after a shutdown; running is the field that tells
  // whether the server is up.
  EXPECT_EQ(server.bound_port, *port);

  // The listener and the open connection are closed by the time it returns, and the
  // connection's end has reached the sink.
  EXPECT_FALSE(TestClient::connect(to).has_value());
  EXPECT_TRUE(open->wait_closed());
  // A snapshot without a wait, on purpose: the end must already have been reported when
  // shutdown_server returns.
  EXPECT_EQ(sinks->snapshot().disconnected, (std::vector<std::string>{"127.0.0.1"}));

  // A stopped server starts again and binds afresh.
  auto restarted = start_server(server, runtime.executor(), 0);
  // The configured port is 0, so the new port may differ from the old one; the value returned by
  // this start is the one to use.
  ASSERT_TRUE(restarted.has_value());
  EXPECT_TRUE(served({kLoopback4, *restarted}));
  shutdown_server(server);
}

TEST(RaopServerShutdown, EndsTheStreamsThatOutliveTheirConnection) {
  TestRuntime runtime;
  auto sinks = testing::RecordingSinks::create();
  auto server = make_server(loopback_config(), sinks);
  ASSERT_TRUE(start_server(server, runtime.executor(), 0).has_value());
  // A mirroring stream as stream SETUP starts it on a control connection of this server.
  RtspSession session;
  // Built by hand in place of a control connection. Sharing the server's state is what lets the
  // server know of the stream and end it later.
  session.executor = runtime.executor();
  session.peer_address = {kLoopback4, 50000};
  session.shared = server.shared;
  asio::ip::tcp::acceptor listener(runtime.executor(), {kLoopback4, 0});
  // Read now, because the acceptor is moved into the stream below and can no longer be asked.
  const auto port = listener.local_endpoint().port();
  const std::array<std::uint8_t, 16> key{};
  spawn_video_stream(session, {std::move(listener), *crypto::VideoCipher::create(key, key), sinks->make_video_sink()});
  auto sender = TestClient::connect({kLoopback4, port});
  ASSERT_TRUE(sender.has_value());
  std::vector<std::uint8_t> packet(stream::kVideoHeaderSize + 4, 0);
  packet[0] = 4;
  packet[4] = 5;
  ASSERT_TRUE(sender->send(packet));
  // One received video event proves that the stream is running. Without this wait, the session
  // could be stopped before the stream had taken its sender.
  ASSERT_TRUE(sinks->wait_for([](const testing::Recording& r) { return r.video_events.size() == 1; }));
  // Ends what belongs to the session, as when its control connection goes away. The wait that
  // follows lets that finish, so a count of 1 afterwards means that the stream really survived it.
  session.streams.stop();
  ASSERT_TRUE(session.streams.wait_for(std::chrono::seconds(5)));
  // The pointer is kept because the shutdown puts a new stream group into the shared state.
  // Reading it through the server afterwards would look at the new group and say nothing about the
  // old stream.
  const auto streams = server.shared->streams;
  EXPECT_EQ(streams->running(), 1u) << "the stream outlives its connection";

  shutdown_server(server);
  EXPECT_EQ(streams->running(), 0u);
  EXPECT_TRUE(sender->wait_closed()) << "the shutdown ended the stream";
  // A stream ended by the shutdown is not reported to the video sink as a stream end.
  EXPECT_EQ(sinks->snapshot().video_stream_ends, 0u);
  EXPECT_FALSE(server.shared->streams->stopped()) << "a restarted server holds its streams afresh";
}

TEST(RaopServerIdentity, KeyThatCannotBeDerivedIsAnErrorNotAZeroKey) {
  // RFC 8032, section 7.1, test 1.
  const auto seed = test::hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto key = signing_public_key(seed);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()),
            test::hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));

  // One byte short of the 32-byte seed, so no key can be derived; the caller must get an error and
  // no key at all.
  const auto refused = signing_public_key(std::span(seed).first(31));
  ASSERT_FALSE(refused.has_value());
  const auto* crypto_error = refused.error().get<CryptoError>();
  // The lookup yields a null pointer when the error is of another kind, so it is checked before
  // the kind is read.
  ASSERT_NE(crypto_error, nullptr);
  EXPECT_EQ(crypto_error->kind, CryptoError::Kind::PairingHandshake);
}

}  // namespace
}  // namespace ferrowind::raop
