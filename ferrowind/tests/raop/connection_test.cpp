/*
 * Drives the RTSP control connection over real loopback sockets: clear requests, the switch to
 * encrypted frames after pairing, logging, and the end of a connection. The fixture starts a
 * server with a small route table whose /pair handler stores g_secret in the session. TestClient
 * sends raw bytes, and Sender derives the matching keys from the same secret to seal requests and
 * open replies. Server work runs concurrently with the test, so disconnects and some log events
 * are waited for. The last test uses a connection object directly, without a socket.
 */
#include "raop/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "crypto/chacha_transport.hpp"
#include "raop/rtsp.hpp"
#include "raop/server.hpp"
#include "support/loopback.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::TestClient;

// The handlers in the table are free functions, so this global is how a test hands them a secret.
// Set it before sending the pairing request; SetUp restores it for each test.
Bytes g_secret;

// Stands in for a pairing handler: it leaves a secret in the session, as pair-verify does.
std::optional<Bytes> pair(RtspSession& session, const proto::RequestParser&, proto::Response&) {
  session.pending_secret = util::SecretBytes(g_secret);
  session.paired = true;
  return std::nullopt;
}

std::optional<Bytes> options(RtspSession&, const proto::RequestParser&, proto::Response&) { return std::nullopt; }

// The server stores a pointer to this table, so it is a function-local static that outlives the
// servers.
const RouteTable& test_table() {
  static const RouteTable table = [] {
    RouteTable t;
    t.rows = {{"POST", "/pair", pair}, {"OPTIONS", "*", options}, {"POST", "/feedback", options}};
    return t;
  }();
  return table;
}

// Each byte is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15 and so on, while seed 99 reaches 253
// at index 22 and wraps to 4. Different seeds give different keys.
Bytes secret_of(std::uint8_t seed, std::size_t size = 32) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return b;
}

std::string options_request(int cseq) { return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n"; }

// The expected reply byte for byte, including header order; an empty handler result adds no body.
std::string ok_reply(int cseq) {
  return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) +
         "\r\nServer: AirTunes/105.1\r\nApple-Jack-Status: connected; type=analog\r\n\r\n";
}

// The sender's side of the control channel: its keys are the receiver's with the roles swapped.
struct Sender {
  explicit Sender(const Bytes& secret) {
    const auto& l = crypto::kControlChannelLabels;
    auto c = crypto::derive_transport_keys(secret, l.salt, l.read_info, l.salt, l.write_info);
    EXPECT_TRUE(c.has_value());
    cipher = std::move(*c);
  }
  // Each call advances the write counter, so sealed requests must be sent once and in the order
  // they were sealed.
  Bytes seal(std::string_view text) {
    auto sealed = crypto::transport_encrypt(cipher.write, test::to_bytes(text));
    EXPECT_TRUE(sealed.has_value());
    return sealed.value_or(Bytes{});
  }
  // One frame of the receiver's, opened.
  std::optional<std::string> read_frame(TestClient& client) {
    auto head = client.read_exact(2);
    if (!head) return std::nullopt;
    // A frame is a two-byte little-endian length, the ciphertext and a 16-byte tag. A head of 0x2C
    // 0x01 means 300, so 316 more bytes are read. The length counts the ciphertext without the
    // tag.
    auto rest = client.read_exact(((*head)[0] | ((*head)[1] << 8)) + 16u);
    if (!rest) return std::nullopt;
    head->insert(head->end(), rest->begin(), rest->end());
    auto opened = crypto::transport_decrypt(cipher.read, *head);
    // The decryption must use up the whole frame; leftover bytes would mean that the length was
    // read wrongly.
    if (!opened || opened->consumed != head->size()) return std::nullopt;
    return test::to_text(opened->plaintext);
  }
  crypto::TransportCipher cipher;
};

// Members are destroyed in reverse order, so capture_, declared first, still exists while the
// runtime and the server go away.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_secret = secret_of(1);
    auto config = default_server_config();
    config.listen_addresses = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};
    // Port 0 lets the system choose a free port. start_server returns it, and both loopback
    // addresses are reached on that one port.
    config.port = 0;
    auto server = new_raop_server(std::move(config), sinks_);
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    // The test routes must be in place before the server starts to accept connections.
    server_.shared->routes = &test_table();
    auto port = start_server(server_, runtime_.executor(), 0);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }
  // Shuts the server down while the runtime it works on is still alive.
  void TearDown() override { shutdown_server(server_); }

  TestClient connect(const char* host = "127.0.0.1") {
    auto client = TestClient::connect({asio::ip::make_address(host), port_});
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  // Polls up to 2000 times at 5 ms, about ten seconds, because the server may log an event after
  // the client has its reply.
  bool logged(std::string_view message) {
    for (int i = 0; i < 2000; ++i) {
      if (!capture_.sink().find(message).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  log::ScopedCapture capture_{log::Level::Trace};
  test::TestRuntime runtime_;
  std::shared_ptr<testing::RecordingSinks> sinks_ = testing::RecordingSinks::create();
  RaopServer server_;
  std::uint16_t port_ = 0;
};

TEST_F(ConnectionTest, PeerIsReportedByItsAddressAlone) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto client = connect(host);
    ASSERT_TRUE(client.send(options_request(1)));
    ASSERT_TRUE(client.read_reply().has_value());
  }
  // Each client closes at the end of its loop pass, but the server notices later. Connects are in
  // a fixed order because each reply is awaited; disconnects may be reported in either order,
  // hence the sort.
  ASSERT_TRUE(sinks_->wait_for([](const testing::Recording& r) { return r.disconnected.size() == 2; }));
  auto r = sinks_->snapshot();
  EXPECT_EQ(r.connected, (std::vector<std::string>{"127.0.0.1", "::1"}));
  std::ranges::sort(r.disconnected);
  EXPECT_EQ(r.disconnected, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST_F(ConnectionTest, ReplyCompletingPairingIsClearAndWhatFollowsIsFramed) {
  auto client = connect();
  ASSERT_TRUE(client.send("POST /pair RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  EXPECT_EQ(client.read_reply(), ok_reply(1));
  ASSERT_TRUE(logged("Encrypted RTSP transport activated"));
  const auto activating = capture_.sink().find("Activating cipher from pending_secret");
  ASSERT_EQ(activating.size(), 1u);
  EXPECT_EQ(activating[0].fields[0].name, "secret_len");
  EXPECT_EQ(activating[0].fields[0].value, "32");

  // The server has switched to the keys derived from this secret; the clear reply above was still
  // sent without them.
  Sender sender(g_secret);
  // Counters step per frame in both directions: every later exchange still opens.
  for (int cseq = 2; cseq <= 4; ++cseq) {
    ASSERT_TRUE(client.send(sender.seal(options_request(cseq))));
    EXPECT_EQ(sender.read_frame(client), ok_reply(cseq));
  }
  // Three frames went each way, for CSeq 2 to 4, and both counters started at 0.
  EXPECT_EQ(sender.cipher.write.counter, 3u);
  EXPECT_EQ(sender.cipher.read.counter, 3u);

  // A second pairing leaves its secret in the session but keeps the channel's keys.
  g_secret = secret_of(99);
  ASSERT_TRUE(client.send(sender.seal("POST /pair RTSP/1.0\r\nCSeq: 5\r\n\r\n")));
  EXPECT_EQ(sender.read_frame(client), ok_reply(5));
  ASSERT_TRUE(client.send(sender.seal(options_request(6))));
  EXPECT_EQ(sender.read_frame(client), ok_reply(6));
  EXPECT_EQ(capture_.sink().find("Activating cipher from pending_secret").size(), 1u);
}

// The sealed request can arrive in the same read as the clear one. The connection must switch keys
// before it interprets the remaining bytes, or it would parse ciphertext as RTSP text.
TEST_F(ConnectionTest, RequestPipelinedAfterThePairingRequestIsReadFramed) {
  auto client = connect();
  Sender sender(g_secret);
  Bytes bytes = test::to_bytes("POST /pair RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  const Bytes sealed = sender.seal(options_request(2));
  bytes.insert(bytes.end(), sealed.begin(), sealed.end());
  ASSERT_TRUE(client.send(bytes));
  EXPECT_EQ(client.read_reply(), ok_reply(1));
  EXPECT_EQ(sender.read_frame(client), ok_reply(2));
}

TEST_F(ConnectionTest, FrameThatDoesNotOpenEndsTheConnection) {
  auto client = connect();
  ASSERT_TRUE(client.send("POST /pair RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  ASSERT_TRUE(client.read_reply().has_value());
  Sender sender(g_secret);
  Bytes sealed = sender.seal(options_request(2));
  // Flips one bit in the last byte of the frame, which belongs to the tag, so authentication fails
  // although the length is intact.
  sealed.back() ^= 0x01;
  ASSERT_TRUE(client.send(sealed));
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(logged("Decryption failed"));
  EXPECT_TRUE(logged("Connection closed"));
}

// The level depends on the exact URL: "/feedback?x" already counts as another request and is
// logged at Info. The events are read without waiting, so each has to be logged before its reply
// goes out.
TEST_F(ConnectionTest, FeedbackIsLoggedAtDebugAndEveryOtherRequestAtInfo) {
  auto client = connect();
  ASSERT_TRUE(client.send("POST /feedback RTSP/1.0\r\nCSeq: 1\r\n\r\nPOST /feedback?x RTSP/1.0\r\nCSeq: 2\r\n\r\n" +
                          options_request(3)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.read_reply().has_value());
  std::vector<std::pair<std::string, log::Level>> seen;
  for (const auto& e : capture_.sink().find("RTSP request")) {
    // Other targets may log the same message; the field positions checked here hold for the
    // connection's own events.
    if (e.target != "ferrowind::raop::connection") continue;
    ASSERT_EQ(e.fields.size(), 3u);
    EXPECT_EQ(e.fields[0].name, "elapsed_ms");
    seen.emplace_back(e.fields[2].value, e.level);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, log::Level>>{
                      {"/feedback", log::Level::Debug}, {"/feedback?x", log::Level::Info}, {"*", log::Level::Info}}));
}

// A request line near the size cap is answered, and logged cut: no event of the connection
// carries more than a short part of it.
TEST_F(ConnectionTest, LongUrlIsLoggedCut) {
  auto client = connect();
  const std::string url = "/" + std::string(60 * 1024 - 1, 'u');
  ASSERT_TRUE(client.send("GET " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n" + options_request(2)));
  ASSERT_TRUE(client.read_reply().has_value());
  EXPECT_EQ(client.read_reply(), ok_reply(2));
  // The URL is 60 * 1024 = 61440 bytes. Keeping 256 leaves 61440 - 256 = 61184, the number in the
  // marker.
  const std::string cut = url.substr(0, 256) + "[61184 bytes left out]";
  int seen = 0;
  for (const auto& e : capture_.sink().events()) {
    for (const auto& f : e.fields) {
      EXPECT_LE(f.value.size(), cut.size()) << e.target << " " << e.message << " " << f.name;
      if (f.name == "url" && f.value == cut) ++seen;
    }
  }
  EXPECT_GE(seen, 1);
  auto requests = capture_.sink().find("RTSP request");
  EXPECT_TRUE(std::ranges::any_of(requests, [&](const log::Event& e) {
    return e.target == "ferrowind::raop::connection" && e.level == log::Level::Info && e.fields.at(2).value == cut;
  }));
}

TEST_F(ConnectionTest, GarbageEndsOnlyItsOwnConnection) {
  // A fixed seed makes every run send the same junk. Even rounds hit the clear parser, odd rounds
  // the framed reader after pairing.
  std::mt19937 random(20261216);
  for (int round = 0; round < 20; ++round) {
    auto client = connect();
    const bool paired = round % 2 == 1;
    if (paired) {
      ASSERT_TRUE(client.send("POST /pair RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
      ASSERT_TRUE(client.read_reply().has_value());
    }
    Bytes junk(1 + random() % 6000);
    for (auto& b : junk) b = static_cast<std::uint8_t>(random());
    // The result is ignored, as the server may already have closed the connection. What counts is
    // that a fresh client is served afterwards.
    client.send(junk);
    // Whatever the bytes do, the connection ends or waits; closing it is always clean.
  }
  auto client = connect();
  ASSERT_TRUE(client.send(options_request(9)));
  EXPECT_EQ(client.read_reply(), ok_reply(9));
}

// Activation without a secret must leave the connection in clear and log nothing, even at Trace.
// The capture starts before the server is created, so creating it has to be silent as well.
TEST(RaopConnection, ActivationWithoutAPendingSecretDoesNothing) {
  log::ScopedCapture capture(log::Level::Trace);
  auto server = new_raop_server(default_server_config(), testing::RecordingSinks::create());
  ASSERT_TRUE(server.has_value());
  RtspSession session;
  session.shared = server->shared;
  RaopConnection connection(std::move(session), "192.0.2.1");
  connection.activate_pending_cipher();
  EXPECT_FALSE(connection.is_encrypted());
  EXPECT_TRUE(capture.sink().events().empty());
  // In clear, bytes pass through unchanged.
  const Bytes bytes{1, 2, 3};
  auto plain = connection.decrypt_incoming(bytes);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->consumed, 3u);
  EXPECT_EQ(plain->plaintext, bytes);
  EXPECT_EQ(connection.encrypt_outgoing(bytes), bytes);
}

}  // namespace
}  // namespace ferrowind::raop
