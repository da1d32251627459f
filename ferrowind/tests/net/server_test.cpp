/*
 * Exercises the connection server over real loopback sockets and the connection limit by direct
 * calls. For the socket tests a fixture binds a listener on a free port and starts the accept loop
 * with a fake factory, whose handlers record what they receive in one FakeState shared with the
 * test under a mutex. A test sets the state's switches before it connects, sends raw bytes, and
 * then checks the replies, the recorded requests and the captured log, waiting on log messages
 * because the server works on other threads. The limit tests pass their own time points to admit,
 * claim and note_request, so their millisecond boundaries are exact. One further test joins two
 * network namespaces, so that a peer can disappear without closing its socket.
 */
#include "net/server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/loopback.hpp"
#include "util/log.hpp"

namespace ferrowind::net {
namespace {

using test::TestClient;
using test::TestRuntime;
using test::to_bytes;
using Bytes = std::vector<std::uint8_t>;

const auto kLoopback4 = asio::ip::make_address("127.0.0.1");

// A stand-in for the protocol side. Its "cipher" is framing without secrecy: two length
// bytes (little-endian) and the block, so the task's handling of frames can be seen plainly.
struct FakeState {
  // How decrypt_incoming answers: Frames opens complete frames, ConsumeNothing takes no bytes so
  // that the input piles up, OverReport claims one byte more than it was given, and Fail returns
  // an error.
  enum class Decrypt { Frames, ConsumeNothing, OverReport, Fail };
  std::mutex mutex;
  std::vector<std::string> requests;  // "METHOD path body"
  // The length of the input at each decrypt call. Bytes left unconsumed are offered again together
  // with newer ones, so under ConsumeNothing these sizes grow.
  std::vector<std::size_t> decrypt_sizes;
  bool encrypted = false;
  // Set while the /switch request is handled and turned into `encrypted` by
  // activate_pending_cipher, so is_encrypted still answers false until the caller asks for the
  // change.
  bool switch_pending = false;
  bool fail_encrypt = false;
  Decrypt decrypt = Decrypt::Frames;
  bool refuse_connection = false;
  // Each connection ties a task that sleeps until it is stopped and then records its end.
  std::vector<std::string> tied_ends;
  // Set by a request to /setup, as a SETUP answered would.
  bool session = false;
  // What the handlers report as their streams' activity; none: they never stream.
  std::shared_ptr<StreamActivity> activity;
};

// Builds what decrypt_incoming opens and what encrypt_outgoing returns. The length has sixteen
// bits, so the text must be shorter than 65536 bytes.
Bytes frame(std::string_view text) {
  // Sized first: GCC 12 misreads an insert after a two-byte initialiser as out of bounds.
  Bytes out(2 + text.size());
  // Low byte first: a text of 300 bytes (0x012C) starts with 0x2C, 0x01.
  out[0] = static_cast<std::uint8_t>(text.size() & 0xFF);
  out[1] = static_cast<std::uint8_t>(text.size() >> 8);
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

class FakeHandler final : public ConnectionHandler {
 public:
  explicit FakeHandler(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

  // Records the request and answers 200 with its CSeq, or 453 when a claim is refused. The path
  // picks the side effect: it can close the connection, ask for the cipher switch, open a session
  // or hold the reply back. Any other path is simply answered, so tests are free to use names such
  // as /info.
  proto::Response handle_request(const proto::RequestParser& request) override {
    const std::string path = request.path.value_or("");
    std::string body = request.body ? std::string(request.body->begin(), request.body->end()) : "";
    // As a sender's ANNOUNCE would, outside the state's lock: a claim may close another connection.
    const bool busy = path == "/claim" && claim_ && claim_() == ClaimResult::Busy;
    std::lock_guard lock(state_->mutex);
    state_->requests.push_back(request.method.value_or("") + " " + path + (body.empty() ? "" : " " + body));
    auto reply = busy ? proto::new_response("RTSP/1.0", 453, "Not Enough Bandwidth")
                      : proto::new_response("RTSP/1.0", 200, "OK");
    // Echoing CSeq lets a test tell which request a reply belongs to; a request without one gets
    // 0.
    proto::add_header(reply, "CSeq", proto::get_header(request, "CSeq").value_or("0"));
    proto::finish_response(reply, std::nullopt);
    if (path == "/close") reply.close_after_reply = true;
    if (path == "/switch") state_->switch_pending = true;
    if (path == "/setup") state_->session = true;
    if (path == "/hold") reply.hold_back = std::chrono::milliseconds(20);
    if (path == "/hold-long") reply.hold_back = std::chrono::hours(1);
    if (path == "/hold-2s") reply.hold_back = std::chrono::seconds(2);
    return reply;
  }

  // Reports how many input bytes were used and the text found in them. The caller has to keep the
  // unused rest and pass it in again, since no partial frame is stored here.
  Result<DecryptedInput> decrypt_incoming(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    state_->decrypt_sizes.push_back(bytes.size());
    switch (state_->decrypt) {
      case FakeState::Decrypt::ConsumeNothing: return DecryptedInput{};
      case FakeState::Decrypt::OverReport: return DecryptedInput{bytes.size() + 1, {}};
      case FakeState::Decrypt::Fail: return std::unexpected(CryptoError::aes("ChaCha20 decrypt failed"));
      case FakeState::Decrypt::Frames: break;
    }
    DecryptedInput out;
    // `consumed` never passes the input's size, so the subtraction cannot wrap. A 7-byte frame
    // holding "hello" followed by one stray byte gives consumed 7; the single byte left is too
    // short for a length and ends the loop.
    while (bytes.size() - out.consumed >= 2) {
      const std::size_t len = bytes[out.consumed] | (bytes[out.consumed + 1] << 8);
      // An incomplete frame stays unconsumed together with its two length bytes, so the next call
      // reads it again from its start.
      if (bytes.size() - out.consumed - 2 < len) break;
      out.plaintext.insert(out.plaintext.end(), bytes.begin() + static_cast<std::ptrdiff_t>(out.consumed + 2),
                           bytes.begin() + static_cast<std::ptrdiff_t>(out.consumed + 2 + len));
      out.consumed += 2 + len;
    }
    return out;
  }

  // An empty result stands for failure. It cannot be mistaken for a sealed empty reply, because
  // even an empty text is framed into two bytes.
  std::vector<std::uint8_t> encrypt_outgoing(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    if (state_->fail_encrypt) return {};
    return frame(test::to_text(bytes));
  }

  bool is_encrypted() const override {
    std::lock_guard lock(state_->mutex);
    return state_->encrypted;
  }

  bool holds_session() const override {
    std::lock_guard lock(state_->mutex);
    return state_->session;
  }

  std::shared_ptr<const StreamActivity> stream_activity() const override {
    std::lock_guard lock(state_->mutex);
    return state_->activity;
  }

  // Keeps the callback that handle_request runs for /claim. Without one, such a request is
  // answered 200 like any other.
  void set_claim(std::function<ClaimResult()> claim) override { claim_ = std::move(claim); }

  // Does nothing unless /switch was handled before, so it may be called after any reply. Clearing
  // the flag makes one request cause one switch.
  void activate_pending_cipher() override {
    std::lock_guard lock(state_->mutex);
    if (state_->switch_pending) state_->encrypted = true;
    state_->switch_pending = false;
  }

 private:
  std::shared_ptr<FakeState> state_;
  std::function<ClaimResult()> claim_;
};

class FakeFactory final : public ConnectionFactory {
 public:
  explicit FakeFactory(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  std::unique_ptr<ConnectionHandler> new_connection(const asio::any_io_executor& executor,
                                                    const asio::ip::tcp::endpoint&, const asio::ip::tcp::endpoint&,
                                                    const std::shared_ptr<exec::TaskGroup>& connection_end) override {
    // Returns before anything is tied to the connection, so a refused one leaves no entry in
    // tied_ends.
    if (state_->refuse_connection) return nullptr;
    // The sleep of an hour outlasts any test, so an entry of "stopped" shows that the connection's
    // end stopped the task. The task holds its own reference to the state and does not depend on
    // the handler's lifetime.
    connection_end->add(
        exec::spawn_task(executor, "tied", [state = state_](exec::TaskScope& scope) -> asio::awaitable<void> {
          const bool slept = co_await scope.sleep_for(std::chrono::hours(1));
          std::lock_guard lock(state->mutex);
          state->tied_ends.push_back(slept ? "slept" : "stopped");
        }));
    return std::make_unique<FakeHandler>(state_);
  }

 private:
  std::shared_ptr<FakeState> state_;
};

// One listener with its accept loop on loopback, served by the fake handler.
class ServerConnectionTest : public ::testing::Test {
 protected:
  // Runs after the constructors of derived fixtures, which is why those can still replace limit_
  // or change timeouts_: both are first used here, when the accept loop starts.
  void SetUp() override {
    auto listener = bind_listener(runtime_.executor(), kLoopback4, 0, false);
    ASSERT_TRUE(listener.has_value());
    // Read before the listener is moved into the accept loop. With port 0 this is the one place
    // where the port to connect to can be learned.
    endpoint_ = listener->local_endpoint();
    accept_loop_ = spawn_accept_loop(std::move(*listener), std::make_shared<FakeFactory>(state_), limit_, connections_,
                                     timeouts_);
  }

  TestClient connect() {
    auto client = TestClient::connect(endpoint_);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }

  // Bounded wait for an event that the connection task logs.
  bool logged(std::string_view message, std::size_t count = 1) {
    for (int i = 0; i < 2000; ++i) {
      if (capture_.sink().find(message).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Members are destroyed in reverse order, so the accept loop's handle and the connection group
  // go before the runtime they run on, and the log capture goes last and still receives what is
  // logged meanwhile.
  log::ScopedCapture capture_{log::Level::Trace};
  TestRuntime runtime_;
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  ConnectionTimeouts timeouts_;
  std::shared_ptr<ConnectionLimit> limit_ = ConnectionLimit::create(4);
  std::shared_ptr<exec::TaskGroup> connections_ = std::make_shared<exec::TaskGroup>();
  exec::TaskHandle accept_loop_;
  asio::ip::tcp::endpoint endpoint_;
};

constexpr std::string_view kOk1 = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
constexpr std::string_view kOk2 = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
constexpr std::string_view kBadRequest = "RTSP/1.0 400 Bad Request\r\nConnection: close\r\n\r\n";

TEST_F(ServerConnectionTest, PipelinedRequestsAreServedInOrder) {
  auto client = connect();
  // One write carries three requests. The body has to be cut after exactly its 5 bytes, or the
  // third request line would be read as part of "hello".
  ASSERT_TRUE(
      client.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                  "POST /x RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 5\r\n\r\nhello"
                  "GET /info RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
  EXPECT_EQ(client.read_reply(), kOk1);
  EXPECT_EQ(client.read_reply(), kOk2);
  EXPECT_EQ(client.read_reply(), "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"OPTIONS *", "POST /x hello", "GET /info"}));
}

TEST_F(ServerConnectionTest, UnparsableRequestIsAnswered400AndTheConnectionEnds) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
    // How many "HTTP parse error" events are expected: one when the connection's first bytes are
    // bad, none when the bad bytes follow a request that was served. The client gets the 400 in
    // both cases.
    std::size_t parse_warnings;
  };
  const Case cases[] = {
      {"bad request line", "BAD\x01 / RTSP/1.0\r\n\r\n", std::string(kBadRequest), 1},
      {"bad bytes after a good request", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nBAD\x01 / RTSP/1.0\r\n\r\n",
       std::string(kOk1) + std::string(kBadRequest), 0},
  };
  for (const auto& c : cases) {
    // Each case waits for "Connection closed" and counts warnings, so events left from the case
    // before would satisfy the wait too early and spoil the count.
    capture_.sink().clear();
    auto client = connect();
    ASSERT_TRUE(client.send(c.bytes));
    EXPECT_EQ(client.read_all(), c.expected) << c.what;
    EXPECT_TRUE(logged("Connection closed")) << c.what;
    // Counted only once the close has been logged; earlier, an expected warning could still be
    // missing, and an unwanted one overlooked.
    EXPECT_EQ(capture_.sink().find("HTTP parse error").size(), c.parse_warnings) << c.what;
  }
}

TEST_F(ServerConnectionTest, ReplyMarkedCloseEndsTheConnection) {
  auto client = connect();
  // The second request is already in the same write when the first asks for the close. It must be
  // neither answered nor handed to the handler, hence one recorded request.
  ASSERT_TRUE(client.send("TEARDOWN /close RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  EXPECT_EQ(client.read_all(), kOk1);
  EXPECT_TRUE(logged("Connection closed"));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(ServerConnectionTest, AfterTheSwitchTheReplyIsClearAndTheNextRequestFramed) {
  auto client = connect();
  ASSERT_TRUE(client.send("POST /switch RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  EXPECT_EQ(client.read_reply(), kOk1);

  // A frame split across two writes is opened once its second part arrives.
  const Bytes framed = frame("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  // The whole frame is 33 bytes, 2 of length and 31 of text. The first ten hold the length and 8
  // bytes of text, so the decryptor consumes nothing and the ten bytes must be kept for the next
  // read.
  ASSERT_TRUE(client.send(std::span(framed).first(10)));
  // Waiting here makes sure that the first part is decrypted on its own; otherwise both writes
  // could arrive in one read and the split would go untested.
  ASSERT_TRUE(logged("Decrypted request data"));
  EXPECT_EQ(capture_.sink().find("Decrypted request data")[0].fields[0].value, "0");
  ASSERT_TRUE(client.send(std::span(framed).subspan(10)));
  // Read by length rather than as a reply, because two binary length bytes come before the status
  // line.
  EXPECT_EQ(client.read_exact(frame(kOk2).size()), frame(kOk2));
}

TEST_F(ServerConnectionTest, BytesPipelinedAfterTheSwitchAreTheFirstFramedInput) {
  auto client = connect();
  Bytes bytes = to_bytes("POST /switch RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  const Bytes framed = frame("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  bytes.insert(bytes.end(), framed.begin(), framed.end());
  // Clear request and frame go out together, so the server may already hold the frame's bytes when
  // it switches. They must go to the decryptor and not to the request parser.
  ASSERT_TRUE(client.send(bytes));
  EXPECT_EQ(client.read_reply(), kOk1);
  EXPECT_EQ(client.read_exact(frame(kOk2).size()), frame(kOk2));
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /switch", "OPTIONS *"}));
}

TEST_F(ServerConnectionTest, EncryptedInputIsCappedAtOneMebibyte) {
  // Set before connecting, so the connection's first byte already counts as encrypted input.
  state_->encrypted = true;
  state_->decrypt = FakeState::Decrypt::ConsumeNothing;
  auto client = connect();
  // Nothing is ever consumed, so the buffer grows with each read until it holds exactly the cap.
  ASSERT_TRUE(client.send(Bytes(kMaxEncryptedInput, 0x55)));
  // Exactly 1 MiB is still handed to the decryptor.
  bool reached = false;
  for (int i = 0; i < 2000 && !reached; ++i) {
    {
      std::lock_guard lock(state_->mutex);
      reached = !state_->decrypt_sizes.empty() && state_->decrypt_sizes.back() == kMaxEncryptedInput;
    }
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(reached);
  EXPECT_TRUE(capture_.sink().find("Encrypted buffer exceeded 1 MB, dropping connection").empty());
  // One byte more than the cap. The connection must be dropped before the decryptor is called
  // again, which the last recorded size, still the cap itself, proves below.
  ASSERT_TRUE(client.send(Bytes{0x55}));
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(logged("Encrypted buffer exceeded 1 MB, dropping connection"));
  std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->decrypt_sizes.back(), kMaxEncryptedInput);
}

TEST_F(ServerConnectionTest, DecryptorFailuresEndTheConnection) {
  struct Case {
    FakeState::Decrypt mode;
    const char* warning;
  };
  const Case cases[] = {
      {FakeState::Decrypt::Fail, "Decryption failed"},
      {FakeState::Decrypt::OverReport, "Decryptor reported invalid byte count"},
  };
  for (const auto& c : cases) {
    state_->encrypted = true;
    state_->decrypt = c.mode;
    auto client = connect();
    ASSERT_TRUE(client.send(frame("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")));
    EXPECT_EQ(client.read_all(), "") << c.warning;
    EXPECT_TRUE(logged(c.warning)) << c.warning;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(ServerConnectionTest, ReplyThatCannotBeSealedIsNotWritten) {
  state_->encrypted = true;
  state_->fail_encrypt = true;
  auto client = connect();
  ASSERT_TRUE(client.send(frame("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")));
  // The handler did serve the request, yet the client reads nothing: a reply that cannot be sealed
  // must not go out in clear text instead.
  EXPECT_EQ(client.read_all(), "");
  EXPECT_TRUE(logged("Response encryption produced no output"));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(ServerConnectionTest, FactoryWithoutAHandlerClosesAtOnce) {
  state_->refuse_connection = true;
  auto client = connect();
  EXPECT_TRUE(client.wait_closed());
  // This wait also orders the next check: the connection is known to have been accepted before the
  // log is searched for a close event that must be absent.
  EXPECT_TRUE(logged("New connection"));
  EXPECT_TRUE(capture_.sink().find("Connection closed").empty());
}

TEST_F(ServerConnectionTest, WhatTheConnectionTiedEndsBeforeTheConnectionIsClosed) {
  enum class End { PeerCloses, ReplyCloses, Stopped };
  for (const End end : {End::PeerCloses, End::ReplyCloses, End::Stopped}) {
    SCOPED_TRACE(static_cast<int>(end));
    // The sink is not cleared between rounds, so each round waits for one close more than it found
    // at its start.
    const std::size_t closed_before = capture_.sink().find("Connection closed").size();
    {
      // Leaving this block destroys the client and closes its socket, which is the whole action of
      // the PeerCloses round.
      auto client = connect();
      ASSERT_TRUE(client.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
      ASSERT_TRUE(client.read_reply().has_value());
      if (end == End::ReplyCloses) {
        ASSERT_TRUE(client.send("POST /close RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
        EXPECT_TRUE(client.wait_closed());
      } else if (end == End::Stopped) {
        // Stops the group that the connections run in, not the accept loop. The wait returns true
        // only when they have ended within ten seconds.
        connections_->stop();
        EXPECT_TRUE(connections_->wait_for(std::chrono::seconds(10)));
        EXPECT_TRUE(client.wait_closed());
      }
    }
    ASSERT_TRUE(logged("Connection closed", closed_before + 1));
    std::lock_guard lock(state_->mutex);
    // Checked without a further wait: the tied task must have recorded its end before the close is
    // logged, and that order is what the test is about.
    ASSERT_EQ(state_->tied_ends.size(), 1u);
    EXPECT_EQ(state_->tied_ends[0], "stopped");
    state_->tied_ends.clear();
  }
}

// A reply held back is written after its wait; a connection stopped during the wait ends at
// once, without it.
TEST_F(ServerConnectionTest, AHeldBackReplyComesAfterItsWaitOrNotAtAllWhenStopped) {
  auto client = connect();
  ASSERT_TRUE(client.send("POST /hold RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  EXPECT_EQ(client.read_reply(), kOk1);
  EXPECT_EQ(client.read_reply(), kOk2);
  ASSERT_TRUE(client.send("POST /hold-long RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
  // The response is logged before the wait begins, since the client could not see this reply for
  // an hour. The third such event therefore means that the stop below falls within the hold.
  ASSERT_TRUE(logged("RTSP response", 3));
  connections_->stop();
  EXPECT_TRUE(connections_->wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(client.read_all(), "");
}

// Deadlines of a few milliseconds; the test never depends on how soon they are met.
class DeadlineTest : public ServerConnectionTest {
 protected:
  // Set in the constructor because SetUp hands the timeouts to the accept loop; a change made in a
  // test's body would come after that.
  DeadlineTest() {
    timeouts_.head = std::chrono::milliseconds(100);
    timeouts_.idle_without_session = std::chrono::milliseconds(150);
  }

  // Waits for the first closing event and returns its reason. An empty string means that no such
  // event came, or that it had no reason field.
  std::string closing_reason() {
    if (!logged("Control connection closing")) return "";
    const auto events = capture_.sink().find("Control connection closing");
    EXPECT_EQ(events[0].level, log::Level::Debug);
    for (const auto& field : events[0].fields) {
      if (field.name == "reason") return field.value;
    }
    return "";
  }

  // Everything the receiver logged, for a test that fails.
  std::string log_text() {
    std::string out;
    for (const auto& e : capture_.sink().events()) out += log::format_line(e) + "\n";
    return out;
  }
};

TEST_F(DeadlineTest, SilentConnectionIsClosedAfterTheIdleTime) {
  auto client = connect();
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(closing_reason(), "idle_timeout");
}

// Bytes of an unfinished head do not count as a request for the idle rule, so the idle time
// is made long here: the head rule is the one that applies, however late the first byte is read.
class HeadDeadlineTest : public DeadlineTest {
 protected:
  // Runs after DeadlineTest's constructor and changes the idle time alone; the head time stays at
  // 100 ms.
  HeadDeadlineTest() { timeouts_.idle_without_session = std::chrono::seconds(60); }
};

TEST_F(HeadDeadlineTest, HeadTrickledByteByByteIsClosedAfterTheHeadTime) {
  auto client = connect();
  ASSERT_TRUE(client.send("OPTIONS * RTSP/1.0\r\n"));
  // Each X lengthens an unfinished header line, so the head never completes although bytes keep
  // coming. The loop spans at least 5 seconds against a head time of 100 ms, and a deadline
  // renewed by every byte would not end it.
  for (int i = 0; i < 1000 && capture_.sink().find("Control connection closing").empty(); ++i) {
    if (!client.send("X")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(closing_reason(), "head_timeout") << log_text();
  EXPECT_TRUE(requests().empty());
}

TEST_F(DeadlineTest, ConnectionWithASessionStaysOpenWhileIdle) {
  auto client = connect();
  ASSERT_TRUE(client.send("POST /setup RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  ASSERT_TRUE(client.read_reply().has_value());
  // Several times the idle time without a request.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // After 600 ms, four times the idle time of 150 ms, the connection must still answer. Only the
  // session opened by /setup sets it apart from the silent one above.
  ASSERT_TRUE(client.send("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, kOk2);
  EXPECT_TRUE(capture_.sink().find("Control connection closing").empty());
}

TEST(Keepalive, ControlSocketsProbeAVanishedPeer) {
  TestRuntime runtime;
  auto listener = bind_listener(runtime.executor(), kLoopback4, 0, false);
  ASSERT_TRUE(listener.has_value());
  asio::ip::tcp::socket socket(runtime.executor());
  socket.connect(listener->local_endpoint());
  // The call returns an error code, so false means that every option was accepted.
  ASSERT_FALSE(set_keepalive(socket, ConnectionTimeouts{}));
  asio::socket_base::keep_alive on;
  socket.get_option(on);
  EXPECT_TRUE(on.value());
  // Reads the values back from the kernel, which shows what the socket really uses and not merely
  // what was asked for.
  const auto tcp_option = [&](int name) {
    int value = 0;
    socklen_t size = sizeof(value);
    EXPECT_EQ(::getsockopt(socket.native_handle(), IPPROTO_TCP, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(tcp_option(TCP_KEEPIDLE), 10);
  EXPECT_EQ(tcp_option(TCP_KEEPINTVL), 5);
  EXPECT_EQ(tcp_option(TCP_KEEPCNT), 3);
  // In milliseconds, while the idle time and interval above are in seconds. It equals the time
  // keepalive needs to give up: 10 s idle and 3 probes 5 s apart make 25 s.
  EXPECT_EQ(tcp_option(TCP_USER_TIMEOUT), 25000);
}

// Two network namespaces of the test's own, the receiver's and the sender's, joined by a veth
// pair whose sender end can be taken down: the sender's host vanishes without a word.
class VanishingLink {
 public:
  static constexpr const char* kReceiverAddress = "10.231.0.1";

  VanishingLink() {
    // At most five digits, so an interface name such as "fwns12345" stays within the 15 characters
    // Linux allows. The process id keeps test processes running side by side from colliding.
    const std::string tag = std::to_string(::getpid() % 100000);
    receiver_ns_ = "fwnet-r-" + tag;
    sender_ns_ = "fwnet-s-" + tag;
    sender_if_ = "fwns" + tag;
    // Two kinds of failure are kept apart: without root or without namespaces the test is skipped,
    // while a step that fails later leaves ok_ false and fails the test.
    if (::geteuid() != 0) {
      skip_ = "network namespaces need root";
      return;
    }
    if (!ip("netns add " + receiver_ns_)) {
      skip_ = "cannot make a network namespace";
      return;
    }
    // Set as soon as the first namespace exists, so the destructor cleans up even when a later
    // step fails.
    made_ = true;
    const std::string receiver_if = "fwnr" + tag;
    // The chain stops at the first failure, and its order matters: the link needs both namespaces,
    // and an address needs the link's end.
    ok_ = ip("netns add " + sender_ns_) &&
          ip("link add " + receiver_if + " netns " + receiver_ns_ + " type veth peer name " + sender_if_ + " netns " +
             sender_ns_) &&
          ip("-n " + receiver_ns_ + " addr add " + kReceiverAddress + "/24 dev " + receiver_if) &&
          ip("-n " + sender_ns_ + " addr add 10.231.0.2/24 dev " + sender_if_) &&
          ip("-n " + receiver_ns_ + " link set " + receiver_if + " up") &&
          ip("-n " + sender_ns_ + " link set " + sender_if_ + " up");
  }
  ~VanishingLink() {
    // Deleting the namespaces also removes the veth pair, so the link needs no command of its own.
    if (!made_) return;
    ip("netns del " + sender_ns_);
    ip("netns del " + receiver_ns_);
  }

  const std::string& skip_reason() const { return skip_; }
  bool ok() const { return ok_; }

  // Runs `fn` on a thread inside a namespace: the sockets it makes stay there.
  template <class F>
  auto in_receiver(F fn) {
    return in(receiver_ns_, std::move(fn));
  }
  template <class F>
  auto in_sender(F fn) {
    return in(sender_ns_, std::move(fn));
  }

  // With its end down, the sender can neither acknowledge data nor deliver a FIN or RST, so the
  // receiver gets no sign that it is gone.
  bool cut() { return ip("-n " + sender_ns_ + " link set " + sender_if_ + " down"); }

 private:
  // True only when the command exits with status 0. Its output is discarded, so a failed step
  // shows in the result alone.
  static bool ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

  // A thread of its own is used because setns changes the calling thread only: the test's thread
  // keeps its namespace, and nothing has to be switched back. The result is empty when the
  // namespace cannot be opened or entered, and `fn` is then not run. Joining before the return
  // keeps the captured references valid.
  template <class F>
  static auto in(const std::string& ns, F fn) {
    std::optional<decltype(fn())> result;
    std::thread([&] {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) result.emplace(fn());
    }).join();
    return result;
  }

  std::string receiver_ns_, sender_ns_, sender_if_, skip_;
  bool made_ = false;
  bool ok_ = false;
};

// A sender that vanishes while a reply to it is on its way: the reply stays unacknowledged, so
// keepalive never probes, and only the bound on unacknowledged data closes the connection.
TEST(Keepalive, AReplyThatStaysUnacknowledgedClosesTheConnection) {
  VanishingLink link;
  if (!link.skip_reason().empty()) GTEST_SKIP() << link.skip_reason();
  ASSERT_TRUE(link.ok());
  log::ScopedCapture capture(log::Level::Debug);
  TestRuntime runtime;
  ConnectionTimeouts timeouts;
  // Nothing else closes the connection within the test's time.
  timeouts.idle_without_session = std::chrono::minutes(10);
  timeouts.keepalive_idle = std::chrono::seconds(600);
  // The one bound meant to act: a reply still unacknowledged after a second ends the connection.
  // The two times above are ten minutes each.
  timeouts.unacknowledged = std::chrono::milliseconds(1000);
  auto listener = link.in_receiver([&] {
    return bind_listener(runtime.executor(), asio::ip::make_address(VanishingLink::kReceiverAddress), 0, false);
  });
  // Two checks, since the outer optional says whether the namespace was entered and the inner
  // value whether the bind succeeded.
  ASSERT_TRUE(listener && *listener);
  const auto endpoint = (*listener)->local_endpoint();
  auto connections = std::make_shared<exec::TaskGroup>();
  auto loop = spawn_accept_loop(std::move(**listener), std::make_shared<FakeFactory>(std::make_shared<FakeState>()),
                                ConnectionLimit::create(4), connections, timeouts);
  auto client = link.in_sender([&] { return TestClient::connect(endpoint); });
  ASSERT_TRUE(client && *client);
  auto& sender = **client;
  // A full round trip first, so that a link which never worked is not taken for one that was cut.
  ASSERT_TRUE(sender.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  ASSERT_TRUE(sender.read_reply().has_value());

  // The reply to this one is held back while the sender's end goes away.
  ASSERT_TRUE(sender.send("POST /hold-2s RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  // Searches this test's own capture until the given time has passed, and returns early once there
  // are `count` matches.
  const auto seen = [&](std::string_view message, std::size_t count, std::chrono::seconds within) {
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
      if (capture.sink().find(message).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // Seen once the second request has been handled, while its reply is still held for two seconds.
  // Cutting before this could lose the request itself; cutting after the hold could let the reply
  // be acknowledged.
  ASSERT_TRUE(seen("RTSP response", 2, std::chrono::seconds(10)));
  ASSERT_TRUE(link.cut());
  // Written two seconds after the request, then closed a second later; fifteen allow for a
  // loaded machine, and without the bound the kernel would retransmit for minutes.
  EXPECT_TRUE(seen("Connection closed", 1, std::chrono::seconds(15)));
  const auto closing = capture.sink().find("Control connection closing");
  ASSERT_EQ(closing.size(), 1u);
  // The server is waiting to read when the kernel gives the socket up, so the end shows as a
  // failed read and not as one of the server's own timeouts.
  EXPECT_EQ(closing[0].fields[1].value, "read_error");
  connections->stop();
  EXPECT_TRUE(connections->wait_for(std::chrono::seconds(10)));
}

// The limit is given the times, so no case depends on the clock.
using namespace std::chrono_literals;
using LimitClock = ConnectionLimit::Clock;

// Records how the limit closes a connection.
struct Closes {
  std::vector<std::string> closed;
  // Makes the callback for a permit's watch, with a name to tell the connections apart. It points
  // back to this object, which must still exist whenever the limit closes something.
  std::function<void(CloseReason)> of(std::string name) {
    return [this, name = std::move(name)](CloseReason reason) {
      closed.push_back(name + (reason == CloseReason::Replaced ? " replaced" : " made room"));
    };
  }
};

TEST(ConnectionLimit, AClaimTakesAFreePlaceAndAHolderThatClaimsAgainKeepsIt) {
  // Two places for holders and three for visitors, so the three admissions below fit without
  // closing anyone.
  auto limit = ConnectionLimit::create(2, 3);
  const auto now = LimitClock::now();
  auto a = limit->admit(now);
  auto b = limit->admit(now);
  auto c = limit->admit(now);
  EXPECT_FALSE(a.made_room || b.made_room || c.made_room);
  EXPECT_EQ(limit->visitors(), 3u);
  Closes closes;
  for (auto* admission : {&a, &b, &c}) admission->permit.watch(nullptr, closes.of("x"));
  EXPECT_EQ(a.permit.claim("a", now), ClaimResult::Holder);
  EXPECT_EQ(a.permit.claim("a", now + 1h), ClaimResult::Holder) << "a second ANNOUNCE or SETUP changes nothing";
  EXPECT_EQ(b.permit.claim("b", now), ClaimResult::Holder);
  EXPECT_TRUE(a.permit.holds() && b.permit.holds());
  // A claim moves a connection from the visitors to the holders: three visitors and no holder
  // become one visitor and two holders.
  EXPECT_EQ(limit->holders(), 2u);
  EXPECT_EQ(limit->visitors(), 1u);
  // Both holders are young: the third stays a visitor and may claim again.
  EXPECT_EQ(c.permit.claim("c", now + 1ms), ClaimResult::Busy);
  EXPECT_FALSE(c.permit.holds());
  EXPECT_TRUE(closes.closed.empty());
  { auto gone = std::move(a.permit); }
  // The block above moved a's permit into a local variable, whose destruction gave the place back;
  // there is no separate call to release it.
  EXPECT_EQ(c.permit.claim("c", now + 2ms), ClaimResult::Holder) << "a holder that left frees its place";
}

// Whether another sender's claim takes the receiver from its one holder, by what the holder's
// streams did and when.
TEST(ConnectionLimit, AClaimReplacesOnlyAHolderWhoseStreamsPlayedNothingForTheSetting) {
  struct Mark {
    bool media;  // else a stream's start
    std::chrono::milliseconds after_claim;
  };
  struct Case {
    const char* name;
    // Whether the limit was given the holder's activity and a way to close it. Until then the
    // holder cannot be replaced, not even 60 seconds after its claim.
    bool watched;
    std::vector<Mark> marks;
    // From the holder's claim to the other sender's.
    std::chrono::milliseconds claim_after;
    bool replaced;
  };
  // The setting is 250 ms, counted from the latest of the claim, the last media and the first
  // stream start since either. A start at 100 ms thus protects the holder at 349 ms but not at
  // 350. In the last case the start at 200 ms follows media at 100 ms and counts afresh, so a
  // claim at 449 ms is still refused.
  const Case cases[] = {
      {"not yet watched", false, {}, 60000ms, false},
      {"claimed, nothing set up, young", true, {}, 249ms, false},
      {"claimed, nothing set up, for the setting", true, {}, 250ms, true},
      {"a stream started, no media yet", true, {{false, 100ms}}, 349ms, false},
      {"a stream started, no media for the setting", true, {{false, 100ms}}, 350ms, true},
      {"media just played", true, {{false, 0ms}, {true, 10000ms}}, 10000ms, false},
      {"media a millisecond less than the setting ago", true, {{true, 10000ms}}, 10249ms, false},
      {"media the setting ago", true, {{true, 10000ms}}, 10250ms, true},
      // Set-ups without media do not keep a holder: only its first start gives it the time.
      {"streams set up again and again, no media", true, {{false, 0ms}, {false, 200ms}, {false, 240ms}}, 250ms, true},
      {"a stream set up again after media", true, {{false, 0ms}, {true, 100ms}, {false, 200ms}}, 449ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limit = ConnectionLimit::create(1, 4, 250ms);
    const auto claimed = LimitClock::now();
    // Admitted a second before it claims, which shows that its time runs from the claim: counted
    // from the admission, the holder claimed 249 ms ago would be long overdue.
    auto holder = limit->admit(claimed - 1s);
    auto activity = std::make_shared<StreamActivity>();
    // The marks carry times later than the claim but are entered before it is made. That works
    // because the limit compares the time points it is given and not the order of the calls.
    for (const auto& mark : c.marks) {
      if (mark.media) {
        activity->media_played(claimed + mark.after_claim);
      } else {
        activity->stream_started(claimed + mark.after_claim);
      }
    }
    Closes closes;
    if (c.watched) holder.permit.watch(activity, closes.of("holder"));
    ASSERT_EQ(holder.permit.claim("holder", claimed), ClaimResult::Holder);
    auto other = limit->admit(claimed);
    other.permit.watch(nullptr, closes.of("other"));
    const auto result = other.permit.claim("other", claimed + c.claim_after);
    EXPECT_EQ(result, c.replaced ? ClaimResult::Replaced : ClaimResult::Busy);
    EXPECT_EQ(closes.closed, c.replaced ? std::vector<std::string>{"holder replaced"} : std::vector<std::string>{});
    EXPECT_EQ(other.permit.holds(), c.replaced);
    EXPECT_EQ(holder.permit.holds(), !c.replaced) << "a replaced holder holds nothing while its connection ends";
    EXPECT_EQ(limit->holders(), 1u);
  }
}

TEST(ConnectionLimit, TheVisitorLongestWithoutARequestMakesRoomAndAHolderNever) {
  auto limit = ConnectionLimit::create(1, 3);
  const auto t0 = LimitClock::now();
  Closes closes;
  auto a = limit->admit(t0);
  auto b = limit->admit(t0 + 1ms);
  auto c = limit->admit(t0 + 2ms);
  a.permit.watch(nullptr, closes.of("a"));
  b.permit.watch(nullptr, closes.of("b"));
  c.permit.watch(nullptr, closes.of("c"));
  // Puts a behind the others: the last signs of life are now b at 1 ms, c at 2 ms and a at 10 ms,
  // so b is the one to go.
  a.permit.note_request(t0 + 10ms);
  auto d = limit->admit(t0 + 20ms);
  EXPECT_TRUE(d.made_room);
  EXPECT_EQ(closes.closed, std::vector<std::string>{"b made room"}) << "b came before c; a asked since";
  EXPECT_EQ(limit->visitors(), 3u);

  // The holder is not a visitor: newcomers close visitors only, the stalest first.
  ASSERT_EQ(c.permit.claim("c", t0 + 21ms), ClaimResult::Holder);
  auto e = limit->admit(t0 + 30ms);
  EXPECT_FALSE(e.made_room) << "the claim gave its visitor's place back";
  // The visitors' places are full again, with a last heard at 10 ms, d at 20 ms and e at 30 ms, so
  // a has to leave.
  auto f = limit->admit(t0 + 31ms);
  EXPECT_TRUE(f.made_room);
  EXPECT_EQ(closes.closed.back(), "a made room");

  // A visitor closed before it is watched is closed as its watch begins.
  auto g = limit->admit(t0 + 40ms);
  auto h = limit->admit(t0 + 41ms);
  // g takes the place of d and h that of e. Neither has a callback yet, so both closes stay
  // pending until the watch calls below.
  EXPECT_TRUE(g.made_room && h.made_room);
  d.permit.watch(nullptr, closes.of("d"));
  e.permit.watch(nullptr, closes.of("e"));
  EXPECT_EQ(closes.closed, (std::vector<std::string>{"b made room", "a made room", "d made room", "e made room"}));
  EXPECT_TRUE(c.permit.holds());
  EXPECT_EQ(d.permit.claim("d", t0 + 50ms), ClaimResult::Busy) << "a connection being closed claims nothing";
}

// Which visitor a newcomer closes once every place is taken: one of the address that holds the
// most places, the newcomer's own counted, and within it a connection within a pairing last.
TEST(ConnectionLimit, ANewcomerClosesAVisitorOfTheAddressHoldingTheMostPlaces) {
  struct Visitor {
    const char* address;
    std::chrono::milliseconds last_request;
    // Within a pairing until this long after its last request; zero: not pairing.
    std::chrono::milliseconds pairing_for;
  };
  struct Case {
    const char* name;
    std::vector<Visitor> visitors;
    const char* newcomer;
    // The index in `visitors` of the one that must go; the callbacks record this number as the
    // name.
    std::size_t closed;
  };
  // The newcomer counts for its own address. With two places for b and two for a, a newcomer from
  // a makes it 2 against 3, so a's stalest goes, index 2, although b's are older. A newcomer from
  // c leaves a and b equal at 2, and the stalest visitor of both goes, index 0.
  const Case cases[] = {
      {"one address: its stalest", {{"a", 3ms, 0ms}, {"a", 1ms, 0ms}, {"a", 2ms, 0ms}, {"a", 4ms, 0ms}}, "a", 1},
      {"a newcomer's address with most places closes its own, not another's staler one",
       {{"b", 0ms, 0ms}, {"a", 1ms, 0ms}, {"a", 2ms, 0ms}, {"a", 3ms, 0ms}},
       "a",
       1},
      {"as many places as another: the newcomer's own address",
       {{"b", 0ms, 0ms}, {"b", 1ms, 0ms}, {"a", 2ms, 0ms}, {"a", 3ms, 0ms}},
       "a",
       2},
      {"an address holding every place makes room for another",
       {{"b", 5ms, 0ms}, {"b", 1ms, 0ms}, {"b", 2ms, 0ms}, {"b", 3ms, 0ms}},
       "a",
       1},
      {"a third address: the one holding most",
       {{"a", 0ms, 0ms}, {"b", 1ms, 0ms}, {"b", 2ms, 0ms}, {"a", 3ms, 0ms}},
       "c",
       0},
      {"within an address a pairing goes last",
       {{"a", 0ms, 30000ms}, {"a", 1ms, 0ms}, {"a", 2ms, 0ms}, {"a", 3ms, 0ms}},
       "a",
       1},
      {"only pairings: the stalest of them",
       {{"a", 2ms, 30000ms}, {"a", 0ms, 30000ms}, {"a", 1ms, 30000ms}, {"a", 3ms, 30000ms}},
       "a",
       1},
      {"a pairing whose next step is overdue is a plain visitor",
       {{"a", 0ms, 5ms}, {"a", 1ms, 0ms}, {"a", 2ms, 0ms}, {"a", 3ms, 0ms}},
       "a",
       0},
      {"between addresses holding as many, pairings go last too",
       {{"b", 0ms, 30000ms}, {"b", 1ms, 30000ms}, {"c", 2ms, 0ms}, {"c", 3ms, 0ms}},
       "d",
       2},
  };
  const auto t0 = LimitClock::now();
  // Later than every last request in the table, the latest being at 5 ms. It is also past the
  // pairing that runs out at 5 ms, but well before those that last 30 seconds.
  const auto newcomer_at = t0 + 10ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As many places as the case has visitors, so the limit is exactly full when the newcomer
    // arrives.
    auto limit = ConnectionLimit::create(1, c.visitors.size());
    Closes closes;
    // The admissions are kept until the case ends, because a permit that is destroyed gives its
    // place back and the newcomer would then close nobody.
    std::vector<ConnectionLimit::Admission> places;
    for (std::size_t i = 0; i < c.visitors.size(); ++i) {
      const auto& visitor = c.visitors[i];
      // All are admitted at the same moment, so the times given to note_request alone decide who
      // is the stalest.
      places.push_back(limit->admit(t0, visitor.address));
      places.back().permit.watch(nullptr, closes.of(std::to_string(i)));
      const auto asked = t0 + visitor.last_request;
      places.back().permit.note_request(
          asked, visitor.pairing_for > 0ms ? std::optional(asked + visitor.pairing_for) : std::nullopt);
    }
    auto newcomer = limit->admit(newcomer_at, c.newcomer);
    EXPECT_TRUE(newcomer.made_room);
    EXPECT_EQ(closes.closed, std::vector<std::string>{std::to_string(c.closed) + " made room"});
    EXPECT_EQ(limit->visitors(), c.visitors.size());
  }
}

// Connect floods and claim floods write one WARN per interval, with the count since the last.
TEST(ConnectionLimit, ItsWarningsAreBoundedAndCount) {
  log::ScopedCapture capture(log::Level::Info);
  // The clock that spaces the warnings, shared with the lambda so that the test can advance it.
  // The times passed to admit and claim are separate from it.
  auto clock_now = std::make_shared<LimitClock::time_point>(LimitClock::now());
  auto limit = ConnectionLimit::create(1, 1, 250ms, [clock_now] { return *clock_now; });
  const auto t0 = LimitClock::now();
  std::vector<ConnectionLimit::Admission> places;
  auto holder = limit->admit(t0);
  holder.permit.watch(nullptr, [](CloseReason) {});
  ASSERT_EQ(holder.permit.claim("holder", t0), ClaimResult::Holder);
  // The holder's claim left the single visitor's place free. The first pass takes it, and each of
  // the 99 others closes the visitor before it. The first of those closes is warned of at once and
  // 98 are only counted; with the one after the interval the next warning says 99.
  for (int i = 0; i < 100; ++i) {
    places.push_back(limit->admit(t0));
    EXPECT_EQ(places.back().permit.claim("10.0.0.9:4000", t0), ClaimResult::Busy);
  }
  EXPECT_EQ(capture.sink().find("Max connections reached").size(), 1u);
  EXPECT_EQ(capture.sink().find("Sender refused: another sender is playing").size(), 1u);
  *clock_now += log::WarnLimiter::kInterval;
  // Still at t0: only the warnings' clock has moved on. The holder therefore remains younger than
  // its 250 ms, and the claim below is refused as before.
  places.push_back(limit->admit(t0));
  EXPECT_EQ(places.back().permit.claim("10.0.0.9:4001", t0), ClaimResult::Busy);
  const auto full = capture.sink().find("Max connections reached");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].level, log::Level::Warn);
  EXPECT_EQ(full[1].fields.at(0).name, "refused");
  // The 99 closed after the first, and the one closed now.
  EXPECT_EQ(full[1].fields.at(0).value, "99");
  const auto busy = capture.sink().find("Sender refused: another sender is playing");
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_EQ(busy[1].level, log::Level::Warn);
  EXPECT_EQ(busy[1].fields.at(0).value, "10.0.0.9:4001");
  // All 100 claims in the loop were refused. The first had its own warning, so 99 were waiting,
  // and this one makes 100.
  EXPECT_EQ(busy[1].fields.at(1).value, "100");
}

// One holder: over loopback, a claim is a request to "/claim", answered 453 when refused.
class HolderTest : public ServerConnectionTest {
 protected:
  // Replaces the limit before SetUp hands it to the accept loop. By default a holder must be quiet
  // for an hour before it can be replaced, which no test reaches.
  explicit HolderTest(std::chrono::milliseconds replace_after = std::chrono::hours(1), std::size_t visitors = 4) {
    limit_ = ConnectionLimit::create(1, visitors, replace_after);
  }

  // Sends one request without a body and reads one reply; empty when the sending fails.
  std::optional<std::string> ask(TestClient& client, std::string_view what, int cseq) {
    const std::string request = std::string(what) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
    if (!client.send(request)) return std::nullopt;
    return client.read_reply();
  }

  // Requires both the status and the CSeq, so a reply left over from another request does not
  // pass. The line end after the number keeps 1 from matching 10.
  bool served(TestClient& client, int cseq, std::string_view what = "OPTIONS *") {
    const auto reply = ask(client, what, cseq);
    return reply && reply->starts_with("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n");
  }

  // In the order of logging, so front() is the connection that closed first.
  std::vector<std::string> closing_reasons() {
    std::vector<std::string> out;
    for (const auto& event : capture_.sink().find("Control connection closing")) {
      for (const auto& field : event.fields) {
        if (field.name == "reason") out.push_back(field.value);
      }
    }
    return out;
  }

  std::size_t at_level(std::string_view message, log::Level level) {
    const auto events = capture_.sink().find(message);
    return static_cast<std::size_t>(std::ranges::count_if(events, [&](const auto& e) { return e.level == level; }));
  }
};

TEST_F(HolderTest, AClaimWhileTheHolderPlaysIsAnswered453AndLooksAreServed) {
  // Set before the first connection, because its handler passes this activity on when the server
  // asks. Media played just now keeps the holder from being replaced for the fixture's hour.
  state_->activity = std::make_shared<StreamActivity>();
  state_->activity->media_played();
  auto first = connect();
  ASSERT_TRUE(served(first, 1, "ANNOUNCE /claim"));
  auto second = connect();
  EXPECT_TRUE(served(second, 1)) << "a look is answered whoever holds the receiver";
  EXPECT_TRUE(served(second, 2, "GET /info"));
  const auto refused = ask(second, "ANNOUNCE /claim", 3);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with("RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: 3\r\n")) << *refused;
  const auto warned = capture_.sink().find("Sender refused: another sender is playing");
  ASSERT_EQ(warned.size(), 1u);
  // The warning names the refused sender by its address as the server sees it, which is the
  // client's local endpoint.
  EXPECT_EQ(warned[0].fields.at(0).value, endpoint_text(second.local_endpoint()));
  // Both stay: the holder playing, the other a visitor that may claim again.
  EXPECT_TRUE(served(second, 4));
  EXPECT_TRUE(served(first, 2));
  EXPECT_TRUE(capture_.sink().find("Control connection replaced by a new sender").empty());
  EXPECT_TRUE(capture_.sink().find("Max connections reached").empty());
}

// A setting of 0 ms: a holder is quiet at once.
class QuietHolderTest : public HolderTest {
 protected:
  // Two visitors' places, so the third visitor at a time has to close another.
  QuietHolderTest() : HolderTest(std::chrono::milliseconds(0), 2) {}
};

TEST_F(QuietHolderTest, LooksBareConnectionsAndPairingsNeverCloseAQuietHolderAndAClaimDoes) {
  auto holder = connect();
  ASSERT_TRUE(served(holder, 1, "ANNOUNCE /claim"));
  {
    // More visitors than their places, each looking or pairing or sending nothing.
    auto look = connect();
    EXPECT_TRUE(served(look, 1, "GET /info"));
    auto pairing = connect();
    EXPECT_TRUE(served(pairing, 1, "POST /pair-setup"));
    auto bare = connect();
    EXPECT_TRUE(look.wait_closed()) << "the visitor longest without a request made room";
    EXPECT_TRUE(served(pairing, 2, "POST /pair-verify"));
    // The connection closed to make room must be logged first, so that its reason comes ahead of
    // those of the two clients that leave with this block.
    ASSERT_TRUE(logged("Connection closed"));
  }
  // Looking, pairing and bare connection have all ended. Without this wait one could still hold a
  // visitor's place, and the counts below would depend on timing.
  ASSERT_TRUE(logged("Connection closed", 3));
  EXPECT_TRUE(served(holder, 2));
  EXPECT_TRUE(capture_.sink().find("Control connection replaced by a new sender").empty());
  EXPECT_EQ(closing_reasons().front(), "made_room");

  auto claimant = connect();
  ASSERT_TRUE(served(claimant, 1, "ANNOUNCE /claim"));
  EXPECT_TRUE(holder.wait_closed());
  const auto replaced = capture_.sink().find("Control connection replaced by a new sender");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].level, log::Level::Info);
  EXPECT_EQ(replaced[0].fields.at(0).value, endpoint_text(claimant.local_endpoint()));
  ASSERT_TRUE(logged("Connection closed", 4));
  EXPECT_EQ(closing_reasons().back(), "replaced");
  // Four connections have closed: the three visitors and the replaced holder. The one that made
  // room is logged at another level, which leaves three.
  EXPECT_EQ(at_level("Connection closed", log::Level::Info), 3u)
      << "the visitor closed to make room is counted instead";
  EXPECT_TRUE(served(claimant, 2));
  EXPECT_EQ(limit_->holders(), 1u);
}

TEST_F(QuietHolderTest, AConnectFloodIsCountedInOneWarning) {
  std::vector<TestClient> flood;
  for (int i = 0; i < 50; ++i) flood.push_back(connect());
  // The last two hold the visitors' places; the others were closed for them.
  for (std::size_t i = 0; i + 2 < flood.size(); ++i) EXPECT_TRUE(flood[i].wait_closed()) << i;
  auto sender = connect();
  EXPECT_TRUE(served(sender, 1, "ANNOUNCE /claim")) << "a sender among the flood is served";
  // Of the 50, 48 were closed by later ones of the flood, and the sender's arrival closed one
  // more.
  ASSERT_TRUE(logged("Connection closed", 49));
  // The first two connections found a free place. The other 48 and the sender each had to close a
  // visitor and are not logged at this level.
  EXPECT_EQ(at_level("New connection", log::Level::Info), 2u);
  EXPECT_EQ(at_level("Connection closed", log::Level::Info), 0u);
  const auto warned = capture_.sink().find("Max connections reached");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  // The first close is reported immediately and counts itself alone; the 48 after it are held for
  // a later warning.
  EXPECT_EQ(warned[0].fields.at(0).value, "1");
}

TEST(BindListener, PortZeroIsTheSystemsChoice) {
  TestRuntime runtime;
  auto listener = bind_listener(runtime.executor(), kLoopback4, 0, true);
  ASSERT_TRUE(listener.has_value());
  EXPECT_GT(listener->local_endpoint().port(), 100);
  // An IPv6 address goes in brackets, as its own colons could not be told from the one before the
  // port.
  EXPECT_EQ(endpoint_text({asio::ip::make_address("::1"), 5000}), "[::1]:5000");
  EXPECT_EQ(endpoint_text({kLoopback4, 5000}), "127.0.0.1:5000");
}

}  // namespace
}  // namespace ferrowind::net
