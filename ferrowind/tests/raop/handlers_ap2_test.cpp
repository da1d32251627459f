/*
 * Checks how the AirPlay 2 control requests are answered and what they leave behind in the
 * session, the shared state and the log. In the fixture tests a request is built as RTSP text
 * around a binary property list, dispatched to session_, and judged by its reply, its log events
 * and the state of session_.streams. The plain tests at the end call the readers and handlers
 * directly on a default-built session. Replacing session_ stands for a new connection, so a
 * session with running work is stopped first or swapped out and kept. Stream work runs beside the
 * test, which is why its results are polled or awaited and not read straight after a reply.
 */
#include "raop/handlers_ap2.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "raop/device_info.hpp"
#include "raop/rtsp.hpp"
#include "raop/server.hpp"
#include "raop/stream_setup.hpp"
#include "stream/active_stream.hpp"
#include "stream/buffered_audio.hpp"
#include "support/control_session.hpp"
#include "support/loopback.hpp"
#include "support/python_peer.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {
namespace {

namespace plist = proto::plist;
using Bytes = std::vector<std::uint8_t>;

// An empty body leaves out both content headers, so such a request arrives as one that has no
// body, not as one with a body of length 0. The fixed CSeq of 7 is what the expected replies echo.
std::string request(std::string_view method, const Bytes& body = {}, std::string_view path = "rtsp://127.0.0.1/1") {
  std::string text = std::string(method) + " " + std::string(path) + " RTSP/1.0\r\nCSeq: 7\r\n";
  if (!body.empty()) {
    text += "Content-Type: application/x-apple-binary-plist\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + test::to_text(body);
}

// EXPECT is used because a fatal assertion cannot stand in a function that returns a value. After
// a failed write the test goes on with an empty body.
Bytes plist_bytes(const plist::Value& value) {
  auto bytes = plist::write_binary(value);
  EXPECT_TRUE(bytes);
  return bytes.value_or(Bytes{});
}

// The keys come out in the order the dictionary iterates them, so comparing the result with a list
// also checks the order in which an answer names its keys.
std::vector<std::string> keys(const plist::Dictionary& dict) {
  std::vector<std::string> out;
  for (const auto& [key, value] : dict) out.push_back(key);
  return out;
}

// Each test begins with a made server and an unpaired session from 127.0.0.1. Pairing is imitated
// by setting the session's fields, with no handshake, so a test can choose the secret and give the
// same one to a peer script.
class Ap2HandlersTest : public test::ControlSessionTest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with a server
    // that was not made.
    ASSERT_TRUE(make_server());
    session_ = make_session("127.0.0.1");
  }

  // As the connection is after pairing: its requests come on the encrypted channel.
  void pair(Bytes secret) {
    session_.paired = true;
    session_.pending_secret = util::SecretBytes(secret);
    session_.channel_encrypted = true;
  }

  // The answer's property list; an empty dictionary when there is none.
  plist::Dictionary setup(const plist::Dictionary& body) {
    // Every SETUP sent through here must be answered 200; tests that expect a refusal call
    // dispatch themselves and read the raw reply.
    const std::string reply = dispatch(request("SETUP", plist_bytes(plist::Value(body))));
    EXPECT_TRUE(reply.starts_with("RTSP/1.0 200 OK\r\n")) << reply;
    const auto at = reply.find("\r\n\r\n");
    // The blank line ends the headers and is four bytes long. If nothing follows it the answer has
    // no property list, and the content type is not asked for either.
    if (at == std::string::npos || at + 4 == reply.size()) return {};
    EXPECT_NE(reply.find("Content-Type: application/x-apple-binary-plist\r\n"), std::string::npos);
    auto value = plist::read_binary(test::to_bytes(std::string_view(reply).substr(at + 4)));
    EXPECT_TRUE(value && value->as_dictionary());
    // The condition is tested again because EXPECT_TRUE lets the function run on, and a value that
    // is missing or is no dictionary must not be dereferenced.
    return value && value->as_dictionary() ? *value->as_dictionary() : plist::Dictionary{};
  }

  // 999999 lies above the highest port, 65535, so an absent or mistyped key can be told from an
  // answered 0 and from a real port. It also counts as nonzero, so a test that asks only for
  // nonzero has to check that the key is there or that the value is below 65536.
  static std::uint64_t port_of(const plist::Dictionary& answer, std::string_view key) {
    const auto* value = answer.find(key);
    return value ? value->as_unsigned().value_or(999999) : 999999;
  }
};

// A SETUP takes the receiver only when it really starts something: a paired sender's session on
// its encrypted channel, or a stream entry that starts. While another sender plays such a SETUP
// is answered 453 and starts nothing; what is refused or sets nothing up never claims.
TEST_F(Ap2HandlersTest, OnlyASetupThatStartsSomethingClaimsTheReceiver) {
  const plist::Dictionary session_body{{"timingProtocol", "PTP"}};
  // This entry names a stream but has a shk of 5 bytes, where the entries accepted elsewhere carry
  // 32. It must be refused with 400 before the receiver is claimed.
  const plist::Dictionary bad_stream{
      {"streams", plist::Array{plist::Dictionary{{"type", 103u}, {"shk", plist::Data(5, 1)}}}}};
  // The two type 130 bodies differ only in the seed. With it the stream starts and claims; without
  // it the answer is still 200 but nothing is opened, so nothing is claimed.
  const plist::Dictionary rc_stream{{"streams", plist::Array{plist::Dictionary{{"type", 130u}, {"seed", 1u}}}}};
  const plist::Dictionary rc_no_seed{{"streams", plist::Array{plist::Dictionary{{"type", 130u}}}}};
  const struct {
    const char* name;
    bool paired;
    bool encrypted;
    // A reference member is enough here: the named bodies outlive the table, and the temporary
    // made for the {} row lives as long as the table because it is bound in the braces that
    // initialize it.
    const plist::Dictionary& body;
    const char* status;  // with no claim refused
    bool claims;
    bool set_up;  // the connection may stay idle
  } cases[] = {
      {"empty, unpaired", false, false, {}, "200 OK", false, false},
      {"session, unpaired", false, false, session_body, "200 OK", false, false},
      {"session, paired, not yet encrypted", true, false, session_body, "200 OK", false, true},
      {"session, paired and encrypted", true, true, session_body, "200 OK", true, true},
      {"stream refused", true, true, bad_stream, "400 Bad Request", false, false},
      {"stream that opens nothing", true, false, rc_no_seed, "200 OK", false, false},
      {"stream that starts", false, false, rc_stream, "200 OK", true, true},
  };
  // Seven cases run under both answers, fourteen runs in all. A case that never claims must end
  // the same way in both, for instance 400 for the refused stream even when the receiver is busy.
  for (const auto answer : {net::ClaimResult::Holder, net::ClaimResult::Busy}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (answer == net::ClaimResult::Busy ? ", busy" : ""));
      session_ = make_session("127.0.0.1");
      int claims = 0;
      // Counting the calls tells a SETUP that never asked from one that asked and was refused, and
      // it also catches one that asks twice.
      session_.claim = [&claims, answer] {
        ++claims;
        return answer;
      };
      if (c.paired) pair(util::random_vector(64));
      // Set after pair(), which turns the flag on, so that the row for a paired sender whose
      // channel is not yet encrypted can turn it off again.
      session_.channel_encrypted = c.encrypted;
      const std::string reply = dispatch(request("SETUP", plist_bytes(plist::Value(c.body))));
      EXPECT_EQ(claims, c.claims ? 1 : 0);
      if (c.claims && answer == net::ClaimResult::Busy) {
        // The whole reply is compared, so a property list or a content header in a refusal would
        // fail the test as well.
        EXPECT_EQ(reply, "RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: 7\r\nServer: AirTunes/105.1\r\n\r\n");
        EXPECT_FALSE(holds_receiver(session_));
        EXPECT_FALSE(session_.event_channel_sender.has_value());
        // A refused SETUP must not keep a listener, as it would count against the connection's
        // bound on listening sockets with nobody to use it.
        EXPECT_EQ(session_.listeners.held(), 0u);
        EXPECT_FALSE(session_.session_set_up);
      } else {
        EXPECT_TRUE(reply.starts_with(std::string("RTSP/1.0 ") + c.status + "\r\n")) << reply;
        EXPECT_EQ(holds_receiver(session_), c.claims);
        EXPECT_EQ(session_.session_set_up, c.set_up);
      }
      // Ends what this case started before the next one replaces the session.
      session_.streams.stop();
    }
  }
}

TEST_F(Ap2HandlersTest, SessionSetupAnswersItsKeysInOrder) {
  struct Case {
    const char* name;
    bool paired;
    plist::Dictionary body;
    std::vector<std::string> keys;
    bool event_port;  // a listening port, not 0
    bool timing_port;
  };
  const Bytes ekey(16, 0x42);
  // The event port is nonzero in just the paired rows, and the timing port only in the unpaired
  // legacy video row. timingPeerInfo belongs to PTP without isRemoteControlOnly, and a remote
  // control only session is answered its eventPort alone. A streams value that is not an array
  // does not make the request a stream SETUP: it gets a session answer.
  const Case cases[] = {
      {"paired PTP", true, {{"timingProtocol", "PTP"}}, {"timingPeerInfo", "eventPort", "timingPort"}, true, false},
      {"paired NTP", true, {{"timingProtocol", "NTP"}}, {"eventPort", "timingPort"}, true, false},
      {"unpaired PTP", false, {{"timingProtocol", "PTP"}}, {"timingPeerInfo", "eventPort", "timingPort"}, false, false},
      {"remote control only",
       true,
       {{"isRemoteControlOnly", true}, {"timingProtocol", "PTP"}},
       {"eventPort"},
       true,
       false},
      {"remote control only, unpaired", false, {{"isRemoteControlOnly", true}}, {"eventPort"}, false, false},
      {"legacy video",
       false,
       {{"ekey", plist::Data(ekey)}, {"timingPort", 7011u}},
       {"eventPort", "timingPort"},
       false,
       true},
      {"streams not an array", true, {{"streams", 5u}}, {"eventPort", "timingPort"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = make_session("127.0.0.1");
    if (c.paired) pair(util::random_vector(64));
    // Opened after the pairing and just before the request, so the counts below belong to this one
    // SETUP.
    log::ScopedCapture capture(log::Level::Debug);
    const auto answer = setup(c.body);
    EXPECT_EQ(keys(answer), c.keys);
    const auto event_port = port_of(answer, "eventPort");
    EXPECT_EQ(event_port != 0, c.event_port);
    // Without this guard port_of would give 999999 for the remote control only rows, which reads
    // as a nonzero timing port where the table says there is none.
    if (answer.contains("timingPort")) {
      EXPECT_EQ(port_of(answer, "timingPort") != 0, c.timing_port);
    }
    if (const auto* info = answer.find("timingPeerInfo")) {
      const plist::Dictionary expected{{"Addresses", plist::Array{"127.0.0.1"}}, {"ID", "127.0.0.1"}};
      EXPECT_EQ(*info, plist::Value(expected));
      EXPECT_EQ(capture.sink().find("timingPeerInfo address").size(), 1u);
    } else {
      EXPECT_TRUE(capture.sink().find("timingPeerInfo address").empty());
    }
    // A listener is bound even when no channel can be served on it, as the log says.
    const auto opened = capture.sink().find("Event channel opened");
    // The absence of timingPort marks the remote control only rows. They log no opened event
    // channel, although the paired one still answers a nonzero eventPort.
    if (!answer.contains("timingPort")) {
      EXPECT_TRUE(opened.empty());
    } else {
      ASSERT_EQ(opened.size(), 1u);
      // The logged port is nonzero in the unpaired rows too, while their answer says 0: the sender
      // is not told of a port on which it could not be served.
      EXPECT_NE(opened[0].fields[0].value, "0");
    }
    EXPECT_EQ(session_.event_channel_sender.has_value(), c.event_port);
    // A session SETUP that started an event channel or a timing exchange lets the connection stay
    // idle between requests; one that started neither leaves its idle deadline.
    EXPECT_EQ(session_.session_set_up, c.event_port || c.timing_port);
    const auto plist_events = capture.sink().find("SETUP plist");
    ASSERT_EQ(plist_events.size(), 1u);
    // The name is compared as a std::string, since comparing two char pointers would compare
    // addresses. The field is true for the one row that has a streams key, even though the value 5
    // is no array.
    EXPECT_EQ(plist_events[0].fields[1].value, c.name == std::string("streams not an array") ? "true" : "false");
    session_.streams.stop();
  }
}

TEST_F(Ap2HandlersTest, EventChannelSendsUpdateInfoFirstUnderTheEventKeys) {
  const Bytes secret = util::random_vector(64);
  // The secret is kept in a variable because the peer script needs the same bytes to read what the
  // event channel sends.
  pair(secret);
  const auto answer = setup({{"timingProtocol", "PTP"}});
  const auto port = port_of(answer, "eventPort");
  ASSERT_GT(port, 0u);
  // Together with the check above this also rules out 999999, so the cast to 16 bits below cannot
  // turn a missing key into some other port.
  ASSERT_LT(port, 65536u);
  const auto first = test::run_python_peer("event_client.py",
                                           {"127.0.0.1", std::to_string(port), util::hex_encode(secret), "first"});
  ASSERT_TRUE(first);
  const auto expected = build_update_info(false, false);
  ASSERT_TRUE(expected);
  // The script prints the first message as hex with a line end. Equality with build_update_info
  // shows both that it came first and that it was readable under keys made from the shared secret.
  EXPECT_EQ(*first, util::hex_encode(*expected) + "\n");
  // Served once: the listener is closed after its one client.
  EXPECT_FALSE(test::TestClient::connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}));
}

TEST_F(Ap2HandlersTest, EventListenerWithoutAClientEndsWithTheConnection) {
  pair(util::random_vector(32));
  // An empty dictionary is enough for a paired sender to be given an event channel, since it names
  // no streams and so is a session SETUP.
  const auto port = static_cast<std::uint16_t>(port_of(setup({}), "eventPort"));
  ASSERT_NE(port, 0);
  // A second session SETUP is answered the same channel; no second listener is opened.
  EXPECT_EQ(port_of(setup({}), "eventPort"), port);
  EXPECT_EQ(port_of(setup({{"isRemoteControlOnly", true}}), "eventPort"), port);
  // Three session SETUPs have been answered by now and still one task runs, so the repeats started
  // none of their own.
  EXPECT_EQ(session_.streams.running(), 1u);
  session_.streams.stop();
  // stop() is followed by a wait because the port may be probed only once the listener's task has
  // ended; a probe made earlier could still connect.
  ASSERT_TRUE(session_.streams.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(test::TestClient::connect({asio::ip::make_address("127.0.0.1"), port}));
}

// The process's sockets that are listening.
std::size_t listening_sockets() {
  // Walks the process's open descriptors under /proc, which exists on Linux. A descriptor that is
  // no socket makes getsockopt fail and is passed over. Listeners of the server or of other tests
  // count too, so the result means something only against an earlier count.
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) ++n;
  }
  return n;
}

// A sender that repeats its SETUPs holds a few listening sockets, not one per request or per
// entry, and the receiver goes on serving: its event channel, and another sender.
TEST_F(Ap2HandlersTest, RepeatedSetupsHoldABoundedNumberOfListeners) {
  // The most one control connection may hold, its event channel's included.
  constexpr std::size_t kListenersPerConnection = 8;
  const Bytes secret = util::random_vector(64);
  pair(secret);
  // Taken before the first SETUP, so whatever listens by then is not charged to this connection.
  const std::size_t before = listening_sockets();
  const auto port = port_of(setup({{"timingProtocol", "PTP"}}), "eventPort");
  ASSERT_GT(port, 0u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(port_of(setup({{"timingProtocol", "PTP"}}), "eventPort"), port) << i;
  // After 501 session SETUPs the connection has added one listening socket, that of its event
  // channel.
  EXPECT_EQ(listening_sockets(), before + 1);

  // The media key is put into the session directly, without a SETUP that carries an ekey, so that
  // the request below holds nothing but stream entries.
  session_.video_key = util::SecretBytes(util::random_vector(16));
  plist::Array entries;
  for (int i = 0; i < 1000; ++i) {
    // The types repeat as 130, 103, 110, which gives 334, 333 and 333 entries. Each entry carries
    // both seed and shk, so one shape serves the three types.
    const std::uint64_t type = i % 3 == 0 ? 130 : i % 3 == 1 ? 103 : 110;
    entries.emplace_back(plist::Dictionary{{"type", type}, {"seed", 1u}, {"shk", plist::Data(32, 3)}});
  }
  {
    log::ScopedCapture capture(log::Level::Warn);
    const auto answer = setup({{"streams", entries}});
    const auto* streams = answer.find("streams");
    ASSERT_TRUE(streams && streams->as_array());
    EXPECT_LE(streams->as_array()->size(), kMaxStreamsPerSetup);
    // One warning for the whole request, not one for each refused entry; otherwise a single SETUP
    // could write hundreds of lines to the log.
    EXPECT_EQ(capture.sink().find("Stream SETUP: repeated or surplus stream entries refused").size(), 1u);
  }
  // The bound covers the event channel's listener as well, so the streams opened by the big
  // request share what that one leaves of the eight.
  EXPECT_LE(listening_sockets(), before + kListenersPerConnection);

  // Request after request: refused at the bound, with a WARN, never past it.
  log::ScopedCapture capture(log::Level::Warn);
  int refused = 0;
  // Twenty single-entry requests are more than the eight listeners allowed, so refusals have to
  // occur even if the first few still find room.
  for (int i = 0; i < 20; ++i) {
    const auto body = plist::Dictionary{{"streams", plist::Array{plist::Dictionary{{"type", 130u}, {"seed", 1u}}}}};
    const std::string reply = dispatch(request("SETUP", plist_bytes(plist::Value(body))));
    // A refusal is an error status, never 200 without the stream.
    if (reply.starts_with("RTSP/1.0 453 Not Enough Bandwidth\r\n"))
      ++refused;
    else
      EXPECT_TRUE(reply.starts_with("RTSP/1.0 200 OK\r\n")) << i << reply;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LE(listening_sockets(), before + kListenersPerConnection);
  // The process's count above is only an upper limit; this one is exact and shows that the bound
  // was reached, and so that the refusals came from it.
  EXPECT_EQ(session_.listeners.held(), kListenersPerConnection);
  EXPECT_FALSE(capture.sink()
                   .find("Stream SETUP: RC data channel refused; the connection holds too many listening sockets")
                   .empty());

  // The channel still serves its sender.
  const auto first = test::run_python_peer("event_client.py",
                                           {"127.0.0.1", std::to_string(port), util::hex_encode(secret), "first"});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, util::hex_encode(*build_update_info(false, false)) + "\n");

  // Another sender is served; the first one's listeners end with its connection.
  RtspSession other = make_session("127.0.0.1");
  // The helpers work on session_, so the new connection takes its place while the first lives on
  // in other, still holding its listeners. That way the second sender is served while the first is
  // at its bound.
  std::swap(session_, other);
  pair(util::random_vector(64));
  EXPECT_GT(port_of(setup({{"timingProtocol", "PTP"}}), "eventPort"), 0u);
  const auto buffered = setup(
      {{"streams", plist::Array{plist::Dictionary{{"type", 103u}, {"shk", plist::Data(32, 4)}}}}});
  EXPECT_NE(buffered.find("streams"), nullptr);
  // The first connection's streams are ended and awaited here, while its session object still
  // exists.
  other.streams.stop();
  ASSERT_TRUE(other.streams.wait_for(std::chrono::seconds(5)));
}

TEST_F(Ap2HandlersTest, MediaKeyAndIv) {
  const Bytes key = util::random_vector(16);
  const Bytes iv = util::random_vector(16);
  const Bytes secret = util::random_vector(32);
  // The expected key is computed by a Python peer from the same key and secret, so the C++
  // derivation is not checked against itself.
  const auto bound = test::run_python_peer("stream_setup_peer.py",
                                           {"bound-key", util::hex_encode(key), util::hex_encode(secret)});
  ASSERT_TRUE(bound);

  // Without pairing the key is stored as it came.
  setup({{"ekey", plist::Data(key)}, {"eiv", plist::Data(iv)}});
  ASSERT_TRUE(session_.video_key && session_.video_iv);
  EXPECT_EQ(Bytes(session_.video_key->span().begin(), session_.video_key->span().end()), key);
  EXPECT_EQ(Bytes(session_.video_iv->span().begin(), session_.video_iv->span().end()), iv);
  // The key goes to two places, the session and a slot in the shared state; the slot also records
  // the address of the sender that wrote it.
  auto slot = shared_->video_key_slot.read();
  ASSERT_TRUE(slot);
  EXPECT_EQ(Bytes(slot->bytes.begin(), slot->bytes.end()), key);
  EXPECT_EQ(slot->writer, asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(shared_->video_iv_slot.read());

  // With a pending secret it is bound to the pairing.
  session_ = make_session("127.0.0.1");
  pair(secret);
  setup({{"ekey", plist::Data(key)}});
  ASSERT_TRUE(session_.video_key);
  EXPECT_EQ(util::hex_encode(session_.video_key->span()) + "\n", *bound);
  // No eiv was sent on this new session, and the one from the earlier connection must not show up
  // in it.
  EXPECT_FALSE(session_.video_iv);
  slot = shared_->video_key_slot.read();
  ASSERT_TRUE(slot);
  EXPECT_EQ(util::hex_encode(slot->bytes) + "\n", *bound);

  struct Refused {
    std::size_t ekey;
    std::size_t eiv;
    std::size_t warns;
  };
  // None of the key lengths 32, 72 and 15 is 16, and none of the eiv lengths 15, 17 and 0 is
  // either. Each request must leave both values unset and give a single warning that names the
  // key's length.
  for (const auto& c : {Refused{32, 15, 1}, Refused{72, 17, 1}, Refused{15, 0, 1}}) {
    SCOPED_TRACE(c.ekey);
    // A different address from the one that stored the key above. If a refused key reached the
    // slot, the writer read at the end of the loop would be 127.0.0.2.
    session_ = make_session("127.0.0.2");
    log::ScopedCapture capture(log::Level::Debug);
    setup({{"ekey", plist::Data(Bytes(c.ekey, 1))}, {"eiv", plist::Data(Bytes(c.eiv, 2))}});
    EXPECT_FALSE(session_.video_key);
    EXPECT_FALSE(session_.video_iv);
    const auto warns = capture.sink().find(
        "SETUP ekey is not a plain 16-byte media key; mirroring will not be available");
    ASSERT_EQ(warns.size(), c.warns);
    EXPECT_EQ(warns[0].fields[0].value, std::to_string(c.ekey));
    EXPECT_TRUE(capture.sink().find("Video eiv stored in shared state").empty());
    // The slot keeps the last key that was stored.
    EXPECT_EQ(shared_->video_key_slot.read()->writer, asio::ip::make_address("127.0.0.1"));
  }
}

TEST_F(Ap2HandlersTest, LegacyVideoTimingAsksTheSendersTimingPortAndEndsWithTheSession) {
  asio::io_context io;
  // Binding to port 0 lets the system pick a free port, which is then sent as the sender's
  // timingPort. The test itself plays the sender.
  asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto timing_rport = sender.local_endpoint().port();
  log::ScopedCapture capture(log::Level::Debug);
  const auto answer = setup({{"ekey", plist::Data(Bytes(16, 7))}, {"timingPort", std::uint64_t{timing_rport}}});
  const auto tport = port_of(answer, "timingPort");
  ASSERT_GT(tport, 0u);
  const auto bound = capture.sink().find("Legacy video: NTP timing socket bound");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].fields[0].value, std::to_string(tport));
  EXPECT_EQ(bound[0].fields[1].value, std::to_string(timing_rport));

  // The buffer is larger than the 32 bytes expected, so a longer datagram would show in the length
  // and not be cut to fit.
  std::array<std::uint8_t, 64> datagram{};
  asio::ip::udp::endpoint from;
  ::timeval timeout{5, 0};
  ASSERT_EQ(setsockopt(sender.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  const auto n = sender.receive_from(asio::buffer(datagram), from);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(datagram[1], 0xD2);  // a timing request
  // The request must leave from the very port that the SETUP answered, because that is the one a
  // sender knows to reply to.
  EXPECT_EQ(from.port(), tport);
  ASSERT_TRUE(session_.streams.legacy_video_timing().holds_task());
  EXPECT_EQ(session_.streams.running(), 1u);
  // A later session SETUP's exchange replaces it; the connection's end awaits both.
  setup({{"ekey", plist::Data(Bytes(16, 7))}, {"timingPort", std::uint64_t{timing_rport}}});
  ASSERT_TRUE(session_.streams.legacy_video_timing().holds_task());
  session_.streams.stop();
  EXPECT_TRUE(session_.streams.wait_for(std::chrono::seconds(5)));
  // Zero covers both exchanges: the one that was replaced and the one that replaced it.
  EXPECT_EQ(session_.streams.running(), 0u);

  // Paired senders take their timing elsewhere.
  session_ = make_session("127.0.0.1");
  pair(util::random_vector(32));
  // The body is the same as the unpaired sender's above, so the pairing alone makes the timing
  // port 0 and leaves no exchange running.
  EXPECT_EQ(
      port_of(setup({{"ekey", plist::Data(Bytes(16, 7))}, {"timingPort", std::uint64_t{timing_rport}}}), "timingPort"),
      0u);
  EXPECT_FALSE(session_.streams.legacy_video_timing().holds_task());
}

TEST_F(Ap2HandlersTest, RequestsReachTheirHandlers) {
  struct Case {
    const char* method;
    const char* path;
    bool paired;
    const char* log_message;
  };
  // One dictionary serves all rows. Handlers that find none of their keys in it still answer 200
  // and log; SETRATEANCHORTIME, for example, reads a missing rate as 0 and so logs a pause.
  const Bytes dict = plist_bytes(plist::Dictionary{{"type", "sessionInfo"}});
  const Case cases[] = {
      {"SETUP", "rtsp://127.0.0.1/1", false, "SETUP plist"},
      {"RECORD", "rtsp://127.0.0.1/1", true, "RECORD"},
      {"SETRATEANCHORTIME", "rtsp://127.0.0.1/1", false, "AP2 play pause"},
      {"FLUSHBUFFERED", "rtsp://127.0.0.1/1", false, "FLUSHBUFFERED"},
      {"POST", "/command", false, "POST /command"},
      {"POST", "/audioMode", false, "POST /audioMode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    session_ = make_session("127.0.0.1");
    session_.paired = c.paired;
    log::ScopedCapture capture(log::Level::Debug);
    const std::string reply = dispatch(request(c.method, dict, c.path));
    EXPECT_TRUE(reply.starts_with("RTSP/1.0 200 OK\r\nCSeq: 7\r\n")) << reply;
    EXPECT_EQ(capture.sink().find(c.log_message).size(), 1u);
    session_.streams.stop();
  }
  // Both methods log under the same name, SETPEERS, so the event alone does not tell which of them
  // came.
  for (const char* method : {"SETPEERS", "SETPEERSX"}) {
    log::ScopedCapture capture(log::Level::Debug);
    dispatch(request(method, plist_bytes(plist::Array{"a"})));
    EXPECT_EQ(last_.status, 200);
    EXPECT_EQ(capture.sink().find("SETPEERS").size(), 1u) << method;
  }
  // RECORD is sent without a body here and still answered 200, unlike the requests whose body has
  // to be a property list.
  dispatch(request("RECORD"));
  EXPECT_EQ(test::to_text(last_.data),
            "RTSP/1.0 200 OK\r\nCSeq: 7\r\nServer: AirTunes/105.1\r\n"
            "Apple-Jack-Status: connected; type=analog\r\nAudio-Latency: 0\r\n\r\n");
  // Before any buffered stream, feedback is an empty answer.
  EXPECT_EQ(
      dispatch(request("POST", {}, "/feedback")),
      "RTSP/1.0 200 OK\r\nCSeq: 7\r\nServer: AirTunes/105.1\r\nApple-Jack-Status: connected; type=analog\r\n\r\n");
}

// With a buffered stream, the rate anchor, flushes and feedback act on it.
TEST_F(Ap2HandlersTest, PlaybackRequestsReachTheBufferedStream) {
  pair(util::random_vector(32));
  const auto answer = setup(
      {{"streams", plist::Array{plist::Dictionary{{"type", 103u}, {"shk", plist::Data(32, 3)}}}}});
  ASSERT_TRUE(answer.contains("streams"));
  ASSERT_TRUE(session_.streams.buffered_audio);
  // The store is fetched once, up front, because the last check asks it whether it is closed after
  // TEARDOWN has ended the stream.
  const auto store = session_.streams.buffered_audio->store();
  // The requests are answered before the stream has acted on them, so the state is polled: up to
  // 500 waits of 10 ms, about five seconds. The last call of done() gives the result, so a change
  // during the final wait still counts.
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  const std::string reply = dispatch(request("POST", {}, "/feedback"));
  const auto at = reply.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(reply.find("Content-Type: application/x-apple-binary-plist\r\n"), std::string::npos);
  const auto feedback = plist::read_binary(test::to_bytes(std::string_view(reply).substr(at + 4)));
  ASSERT_TRUE(feedback);
  const plist::Dictionary expected{{"streams", plist::Array{plist::Dictionary{{"type", 103u}, {"sr", 44100.0}}}}};
  EXPECT_EQ(*feedback, plist::Value(expected));

  // A flush by timestamps removes the frames it names, whatever the sequence numbers say.
  for (std::uint32_t ts : {1000u, 2024u, 3048u}) store->insert_frame(ts, std::vector<float>(2048, 0.1f));
  // The frames lie 1024 apart. The range 1000 to 2024 removes the frame at each end, so the upper
  // end is inclusive, and leaves 3048. The sequence numbers 1 and 2 match none of the keys, so a
  // flush that went by them would leave all three frames.
  dispatch(request("FLUSHBUFFERED",
                   plist_bytes(plist::Dictionary{
                       {"flushFromSeq", 1u}, {"flushUntilSeq", 2u}, {"flushFromTS", 1000u}, {"flushUntilTS", 2024u}})));
  EXPECT_TRUE(eventually([&] { return store->keys() == std::vector<std::uint32_t>{3048u}; }));

  // The anchor names 3048, the one frame left after the flush.
  dispatch(request("SETRATEANCHORTIME", plist_bytes(plist::Dictionary{{"rate", 1u}, {"rtpTime", 3048u}})));
  EXPECT_TRUE(eventually([&] { return store->playing(); }));
  dispatch(request("SETRATEANCHORTIME", plist_bytes(plist::Dictionary{{"rate", 0u}})));
  EXPECT_TRUE(eventually([&] { return !store->playing(); }));

  dispatch(request("TEARDOWN"));
  EXPECT_TRUE(eventually([&] { return store->closed(); }));
}

// A binary property list of the objects given, in order, the first the top one; references
// one byte wide, offsets two.
Bytes bplist_of(const std::vector<Bytes>& objects) {
  // Writes the objects one after another behind the eight-byte header and notes where each begins,
  // so the first has offset 8. The offsets go high byte first. Object count and table position are
  // written into one and two bytes, which limits a list to 255 objects and its table to positions
  // below 65536.
  Bytes out = test::to_bytes("bplist00");
  Bytes offsets;
  for (const auto& object : objects) {
    offsets.push_back(static_cast<std::uint8_t>(out.size() >> 8));
    offsets.push_back(static_cast<std::uint8_t>(out.size()));
    out.insert(out.end(), object.begin(), object.end());
  }
  const auto table = out.size();
  out.insert(out.end(), offsets.begin(), offsets.end());
  // The trailer has 32 bytes: six zeros, the two widths, then three big-endian numbers of eight
  // bytes each for the object count, the top object's index 0 and the position of the offset
  // table.
  const Bytes trailer{0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      2,
                      1,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      static_cast<std::uint8_t>(objects.size()),
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      static_cast<std::uint8_t>(table >> 8),
                      static_cast<std::uint8_t>(table)};
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// A request whose body must be a property list and is none is answered 400 Bad Request, with
// the reason in a WARN, and does nothing.
TEST_F(Ap2HandlersTest, BodiesThatAreNoPropertyListAreAnswered400) {
  // Arrays each holding the next, deeper than the reader goes; an array holding itself; arrays
  // holding the next twice, twenty deep: a million values from 60 bytes.
  std::vector<Bytes> deep;
  // 0xA1 is an array of one element and the next byte is that element's index. Objects 0 to 129
  // each refer to the one after, and the last of them to object 130, a plain false, so the list is
  // well formed except for its depth.
  for (std::uint8_t i = 0; i < 130; ++i) deep.push_back({0xA1, static_cast<std::uint8_t>(i + 1)});
  deep.push_back({0x08});
  // 0xA2 is an array of two, and both references name the same next object. Twenty levels of three
  // bytes and a final true make 61 bytes, yet following every reference reaches 2^20, or
  // 1,048,576, leaves. There is no cycle and the depth is modest, so only a limit on the number of
  // values stops it.
  std::vector<Bytes> wide;
  for (std::uint8_t i = 0; i < 20; ++i)
    wide.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  wide.push_back({0x09});
  // The cut list has a valid header but no room for the trailer, and gets the same reason as plain
  // text. The cycle is a single array whose one element is object 0, the array itself.
  const struct {
    const char* name;
    Bytes body;
    const char* reason;
  } bodies[] = {
      {"no body", {}, "no body"},
      {"text", test::to_bytes("not a property list"), "plist parse error: not a binary property list"},
      {"a cut list", test::to_bytes("bplist00\x08"), "plist parse error: not a binary property list"},
      {"too deep", bplist_of(deep), "plist parse error: nesting too deep"},
      {"a cycle", bplist_of({{0xA1, 0x00}}), "plist parse error: reference cycle"},
      {"too many objects", bplist_of(wide), "plist parse error: too many values"},
  };
  const struct {
    const char* method;
    const char* path;
  } requests[] = {{"SETUP", "rtsp://127.0.0.1/1"},
                  {"SETRATEANCHORTIME", "rtsp://127.0.0.1/1"},
                  {"FLUSHBUFFERED", "rtsp://127.0.0.1/1"},
                  {"SETPEERS", "rtsp://127.0.0.1/1"},
                  {"SETPEERSX", "rtsp://127.0.0.1/1"},
                  {"POST", "/command"},
                  {"POST", "/audioMode"}};
  pair(util::random_vector(32));
  // A live buffered stream gives the bad requests something to disturb; without it, their doing
  // nothing would prove little.
  ASSERT_TRUE(setup({{"streams", plist::Array{plist::Dictionary{{"type", 103u}, {"shk", plist::Data(32, 3)}}}}})
                  .contains("streams"));
  const auto store = session_.streams.buffered_audio->store();
  store->insert_frame(1000, std::vector<float>(2048, 0.1f));
  // A stream that starts marks the session as set up. Clearing the mark here lets each round see
  // that a refused SETUP does not set it again.
  session_.session_set_up = false;
  for (const auto& r : requests) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(std::string(r.method) + " " + r.path + ": " + b.name);
      log::ScopedCapture capture(log::Level::Trace);
      const std::string reply = dispatch(request(r.method, b.body, r.path));
      EXPECT_TRUE(reply.starts_with("RTSP/1.0 400 Bad Request\r\nCSeq: 7\r\n")) << reply;
      EXPECT_EQ(reply.find("Content-Length"), std::string::npos);
      // A bad body does not cost the sender its connection, which is also why all 42 combinations
      // can run on one session.
      EXPECT_FALSE(last_.close_after_reply);
      const auto warned = capture.sink().find("Request body is no property list; answered 400 Bad Request");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, log::Level::Warn);
      EXPECT_EQ(warned[0].fields[0].value, r.method);
      EXPECT_EQ(warned[0].fields[1].value, b.reason);
      EXPECT_FALSE(session_.session_set_up);
    }
  }
  // None of them reached the stream: its frame is still there, not flushed, paused, open.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(store->keys(), std::vector<std::uint32_t>{1000u});
  EXPECT_FALSE(store->playing());
  EXPECT_FALSE(store->closed());
}

TEST(RateAnchor, ReadingRulesAndAnchorTime) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    plist::Dictionary body;
    // The lowest bit decides: 1 starts playback, while 0 and 2 both log a pause. A rate of the
    // wrong type, such as the real 1.0 or the text "1", reads as 0.
    std::uint32_t rate;
    std::uint32_t rtp_time;
    // Seconds times 10^9 plus the fraction, which counts in units of 2^-64 seconds. For 2 seconds
    // and a fraction of 2^63, half a second, that is 2,500,000,000.
    std::uint64_t anchor_ns;
    const char* logged;
  };
  // Missing and negative values read as 0, and an rtpTime of 2^32 + 5 keeps its low 32 bits, 5. A
  // time too large for 64 bits stays at the maximum and does not wrap. 2^63 seconds overflows in
  // the multiplication. 18,446,744,073 seconds still fits with 709,551,615 ns to spare, but the
  // largest fraction adds almost a full second and overflows in the sum.
  const Case cases[] = {
      {{{"rate", 1u}, {"rtpTime", 1000u}, {"networkTimeSecs", 10u}, {"networkTimeFrac", 0u}},
       1,
       1000,
       10'000'000'000ull,
       "AP2 play start"},
      {{{"rate", 0u}, {"rtpTime", 1000u}}, 0, 1000, 0, "AP2 play pause"},
      {{{"rate", 1.0}}, 0, 0, 0, "AP2 play pause"},
      {{{"rate", 2u}}, 2, 0, 0, "AP2 play pause"},
      {{{"rate", 1u}, {"networkTimeSecs", std::uint64_t{1} << 63}}, 1, 0, kMax, "AP2 play start"},
      {{{"rate", 1u}, {"networkTimeSecs", kMax / 1'000'000'000}, {"networkTimeFrac", kMax}},
       1,
       0,
       kMax,
       "AP2 play start"},
      {{{"rtpTime", -5}}, 0, 0, 0, "AP2 play pause"},
      {{{"rtpTime", (std::uint64_t{1} << 32) + 5}, {"rate", "1"}}, 0, 5, 0, "AP2 play pause"},
      {{{"networkTimeSecs", 2u}, {"networkTimeFrac", std::uint64_t{1} << 63}},
       0,
       0,
       2'500'000'000ull,
       "AP2 play pause"},
  };
  for (const auto& c : cases) {
    const auto anchor = read_rate_anchor(plist::Value(c.body));
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->rate, c.rate);
    EXPECT_EQ(anchor->rtp_time, c.rtp_time);
    EXPECT_EQ(anchor->anchor_time_ns, c.anchor_ns);

    log::ScopedCapture capture(log::Level::Info);
    // This session has no buffered stream, so the handler must read and log the anchor without one
    // to act on.
    RtspSession session;
    proto::RequestParser parser;
    const Bytes body = plist_bytes(plist::Value(c.body));
    ASSERT_TRUE(proto::parse_request(parser, request("SETRATEANCHORTIME", body)));
    proto::Response response;
    EXPECT_FALSE(handle_set_rate_anchor_time(session, parser, response));
    const auto events = capture.sink().find(c.logged);
    ASSERT_EQ(events.size(), 1u);
    // Only a start logs the RTP time and the anchor as its first two fields, so they are not
    // looked at for a pause.
    if (c.rate & 1) {
      EXPECT_EQ(events[0].fields[0].value, std::to_string(c.rtp_time));
      EXPECT_EQ(events[0].fields[1].value, std::to_string(c.anchor_ns));
    }
  }
  // A root that is no dictionary gives no anchor at all, unlike a dictionary without the keys,
  // which gives one of zeros.
  EXPECT_FALSE(read_rate_anchor(plist::Value(plist::Array{})));
}

TEST(FlushRange, SequencesAndTimestamps) {
  struct Case {
    plist::Value body;
    FlushRange expected;
  };
  // A missing sequence number reads as 0 but a missing or mistyped timestamp stays empty, so a
  // flush by timestamps can be told from one without. 2^32 + 3 keeps its low 32 bits, 3. The range
  // from 4294967000 to 100 runs across the 32-bit wrap, 396 ticks long, and both ends must be kept
  // as sent, neither swapped nor refused.
  const Case cases[] = {
      {plist::Dictionary{{"flushFromSeq", 10u}, {"flushUntilSeq", 20u}}, {10, 20, {}, {}}},
      {plist::Dictionary{{"flushUntilSeq", (std::uint64_t{1} << 32) + 3}}, {0, 3, {}, {}}},
      {plist::Dictionary{
           {"flushFromSeq", 1u}, {"flushUntilSeq", 2u}, {"flushFromTS", 4294967000u}, {"flushUntilTS", 100u}},
       {1, 2, 4294967000u, 100u}},
      {plist::Dictionary{{"flushUntilTS", 352u}, {"flushFromTS", "x"}}, {0, 0, {}, 352u}},
      {plist::Array{1u, 2u}, {0, 0, {}, {}}},
  };
  for (const auto& c : cases) {
    const FlushRange r = read_flush_range(c.body);
    EXPECT_EQ(r.from_seq, c.expected.from_seq);
    EXPECT_EQ(r.until_seq, c.expected.until_seq);
    // These compare optionals, so a timestamp of 0 would not pass for one that is absent.
    EXPECT_EQ(r.from_ts, c.expected.from_ts);
    EXPECT_EQ(r.until_ts, c.expected.until_ts);
  }

  // A root that is no dictionary still logs the (empty) range.
  log::ScopedCapture capture(log::Level::Debug);
  RtspSession session;
  proto::RequestParser parser;
  ASSERT_TRUE(proto::parse_request(parser, request("FLUSHBUFFERED", plist_bytes(plist::Array{}))));
  proto::Response response;
  handle_flush_buffered(session, parser, response);
  const auto events = capture.sink().find("FLUSHBUFFERED");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields[0].value, "0");
  EXPECT_EQ(events[0].fields[1].value, "0");
}

TEST(ControlRequests, LoggedTextsAndPeers) {
  struct Case {
    const char* path;
    plist::Value body;
    const char* message;
    const char* field;  // nullptr: no event
  };
  // A dictionary whose text is absent or not a string logs "unknown", while a root of the wrong
  // kind logs nothing. In a peer list the number 7 is skipped and the strings around it are kept.
  // An empty array still logs "[]", which sets it apart from a body that is no array.
  const Case cases[] = {
      {"/command", plist::Dictionary{{"type", "updateMRNowPlayingInfo"}}, "POST /command", "updateMRNowPlayingInfo"},
      {"/command", plist::Dictionary{{"type", 5u}}, "POST /command", "unknown"},
      {"/command", plist::Array{"type"}, "POST /command", nullptr},
      {"/audioMode", plist::Dictionary{{"audioMode", "default"}}, "POST /audioMode", "default"},
      {"/audioMode", plist::Dictionary{}, "POST /audioMode", "unknown"},
      {"SETPEERS", plist::Array{"fe80::1", 7u, "192.168.1.2"}, "SETPEERS", "[fe80::1, 192.168.1.2]"},
      {"SETPEERS", plist::Array{}, "SETPEERS", "[]"},
      {"SETPEERS", plist::Dictionary{{"a", "b"}}, "SETPEERS", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    log::ScopedCapture capture(log::Level::Debug);
    RtspSession session;
    proto::RequestParser parser;
    // The path column doubles as a selector: SETPEERS is a method and not a path, so that row gets
    // the usual RTSP address, and the others are sent as POST to their path.
    const bool setpeers = std::string_view(c.path) == "SETPEERS";
    ASSERT_TRUE(proto::parse_request(parser, request(setpeers ? "SETPEERS" : "POST", plist_bytes(c.body),
                                                     setpeers ? "rtsp://127.0.0.1/1" : c.path)));
    proto::Response response;
    // The handlers are called directly, past the dispatching that another test covers, and are
    // expected to return no body even when the property list has the wrong root.
    const auto body = setpeers
                          ? handle_setpeers(session, parser, response)
                          : (std::string_view(c.path) == "/command" ? handle_command(session, parser, response)
                                                                    : handle_audio_mode(session, parser, response));
    EXPECT_FALSE(body);
    const auto events = capture.sink().find(c.message);
    ASSERT_EQ(events.size(), c.field ? 1u : 0u);
    if (c.field) {
      EXPECT_EQ(events[0].fields[0].value, c.field);
    }
  }
}

}  // namespace
}  // namespace ferrowind::raop
