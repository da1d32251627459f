/*
 * Runs the real accept loop and connection task on loopback and checks them from the peer's side:
 * exact reply bytes, the moment of closing, and the messages logged. A scripted handler stands in
 * for the protocol, with its switches and records in one FakeState that the test thread, the
 * factory and the handlers share under a mutex. A test sets the switches, connects, sends bytes,
 * and then reads replies or polls the log, because the connection runs apart from the test thread.
 * The last tests need no accept loop and check keepalive options, connection permits and listener
 * binding directly.
 */
#include "net/server.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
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
  // Frames opens whole frames. ConsumeNothing takes no bytes, so the caller's buffer keeps
  // growing. OverReport claims one byte more than it was given, and Fail returns an error.
  enum class Decrypt { Frames, ConsumeNothing, OverReport, Fail };
  std::mutex mutex;
  std::vector<std::string> requests;  // "METHOD path body"
  // Gets one entry per decrypt_incoming call, in every mode, so a test can see how much input the
  // task had gathered.
  std::vector<std::size_t> decrypt_sizes;
  bool encrypted = false;
  // Kept apart from encrypted so that the reply to /switch can still leave in clear.
  // activate_pending_cipher turns this into encrypted.
  bool switch_pending = false;
  bool fail_encrypt = false;
  Decrypt decrypt = Decrypt::Frames;
  bool refuse_connection = false;
  // Each connection ties a task that sleeps until it is stopped and then records its end.
  std::vector<std::string> tied_ends;
  // Set by a request to /setup, as a SETUP answered would.
  bool session = false;
};

Bytes frame(std::string_view text) {
  // Sized first: GCC 12 misreads an insert after a two-byte initialiser as out of bounds.
  Bytes out(2 + text.size());
  // Low byte first: a text of 31 bytes gives 31, 0 and one of 300 gives 44, 1. Two bytes hold
  // lengths up to 65535, so longer texts do not fit.
  out[0] = static_cast<std::uint8_t>(text.size() & 0xFF);
  out[1] = static_cast<std::uint8_t>(text.size() >> 8);
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

// Each connection gets its own handler, but they all work on the same FakeState, so a switch of
// cipher or a session outlasts the connection that caused it.
class FakeHandler final : public ConnectionHandler {
 public:
  explicit FakeHandler(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

  // Records the request, then answers 200 with the request's CSeq so that a test can match replies
  // to requests. The paths /close, /switch and /setup each add one effect, and other paths get the
  // plain reply.
  proto::Response handle_request(const proto::RequestParser& request) override {
    const std::string path = request.path.value_or("");
    std::string body = request.body ? std::string(request.body->begin(), request.body->end()) : "";
    std::lock_guard lock(state_->mutex);
    state_->requests.push_back(request.method.value_or("") + " " + path + (body.empty() ? "" : " " + body));
    auto reply = proto::new_response("RTSP/1.0", 200, "OK");
    proto::add_header(reply, "CSeq", proto::get_header(request, "CSeq").value_or("0"));
    proto::finish_response(reply, std::nullopt);
    if (path == "/close") reply.close_after_reply = true;
    if (path == "/switch") state_->switch_pending = true;
    if (path == "/setup") state_->session = true;
    return reply;
  }

  // Opens as many whole frames as the input holds and reports the bytes used. A partial frame at
  // the end is left unconsumed, for the caller to offer again with more bytes behind it.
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
    while (bytes.size() - out.consumed >= 2) {
      const std::size_t len = bytes[out.consumed] | (bytes[out.consumed + 1] << 8);
      // The loop condition has already ensured the two length bytes, so this subtraction cannot
      // wrap. With the first 10 bytes of a 33-byte frame, len is 31 and 8 bytes follow, so nothing
      // is consumed.
      if (bytes.size() - out.consumed - 2 < len) break;
      out.plaintext.insert(out.plaintext.end(), bytes.begin() + static_cast<std::ptrdiff_t>(out.consumed + 2),
                           bytes.begin() + static_cast<std::ptrdiff_t>(out.consumed + 2 + len));
      out.consumed += 2 + len;
    }
    return out;
  }

  std::vector<std::uint8_t> encrypt_outgoing(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    // An empty result is how failure is signalled here. A successful frame has at least its two
    // length bytes.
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

  // Does nothing unless a /switch request came before. Clearing the flag makes a repeated call
  // harmless.
  void activate_pending_cipher() override {
    std::lock_guard lock(state_->mutex);
    if (state_->switch_pending) state_->encrypted = true;
    state_->switch_pending = false;
  }

 private:
  std::shared_ptr<FakeState> state_;
};

class FakeFactory final : public ConnectionFactory {
 public:
  explicit FakeFactory(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  std::unique_ptr<ConnectionHandler> new_connection(const asio::any_io_executor& executor, const asio::ip::tcp::endpoint&,
                                                    const asio::ip::tcp::endpoint&,
                                                    const std::shared_ptr<TaskGroup>& connection_end) override {
    // Comes before the task is tied, so a refused connection leaves no entry in tied_ends.
    if (state_->refuse_connection) return nullptr;
    // The task captures its own shared_ptr to the state, so it can record its end without relying
    // on the handler being alive.
    connection_end->add(spawn_task(executor, "tied", [state = state_](TaskScope& scope) -> asio::awaitable<void> {
      // An hour is far longer than a test runs, so a prompt end of this task means that it was
      // stopped.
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
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = bind_listener(runtime_.executor(), kLoopback4, 0, false);
    ASSERT_TRUE(listener.has_value());
    // Port 0 left the choice to the system, so the real port must be read before the listener is
    // moved into the accept loop.
    endpoint_ = listener->local_endpoint();
    // timeouts_ is handed over here. Derived fixtures must therefore change it in their
    // constructors, which run before SetUp.
    accept_loop_ = spawn_accept_loop(std::move(*listener), std::make_shared<FakeFactory>(state_),
                                     ConnectionLimit::create(4), connections_, timeouts_);
  }

  TestClient connect() {
    auto client = TestClient::connect(endpoint_);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  // Returns a copy made under the lock, so the caller can compare it while the connection is still
  // running.
  std::vector<std::string> requests() {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }

  // Bounded wait for an event that the connection task logs.
  bool logged(std::string_view message, std::size_t count = 1) {
    // 2000 tries 5 ms apart allow at least ten seconds, but a message that is already there
    // returns at once. The count covers everything captured since the last clear, so a test that
    // repeats a scenario must clear the sink or raise count.
    for (int i = 0; i < 2000; ++i) {
      if (capture_.sink().find(message).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Members are destroyed in reverse order: accept_loop_ goes first, then connections_ and
  // runtime_, and the capture last, so messages logged during teardown still find it.
  log::ScopedCapture capture_{log::Level::Trace};
  TestRuntime runtime_;
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  ConnectionTimeouts timeouts_;
  std::shared_ptr<TaskGroup> connections_ = std::make_shared<TaskGroup>();
  TaskHandle accept_loop_;
  asio::ip::tcp::endpoint endpoint_;
};

constexpr std::string_view kOk1 = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
constexpr std::string_view kOk2 = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
// FakeHandler builds nothing but 200 replies, so this one must come from the task itself. It has
// no CSeq.
constexpr std::string_view kBadRequest = "RTSP/1.0 400 Bad Request\r\nConnection: close\r\n\r\n";

TEST_F(TaskTest, PipelinedRequestsAreServedInOrder) {
  auto client = connect();
  // One write carries three requests. Content-Length is what separates "hello" from the GET behind
  // it.
  ASSERT_TRUE(client.send(
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
      "POST /x RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 5\r\n\r\nhello"
      "GET /info RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
  EXPECT_EQ(client.read_reply(), kOk1);
  EXPECT_EQ(client.read_reply(), kOk2);
  EXPECT_EQ(client.read_reply(), "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"OPTIONS *", "POST /x hello", "GET /info"}));
}

TEST_F(TaskTest, UnparsableRequestIsAnswered400AndTheConnectionEnds) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
    // Bad bytes that follow a good request in the same write still bring the 400, but no "HTTP
    // parse error" message is expected for them.
    std::size_t parse_warnings;
  };
  const Case cases[] = {
      {"bad request line", "BAD\x01 / RTSP/1.0\r\n\r\n", std::string(kBadRequest), 1},
      {"bad bytes after a good request", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nBAD\x01 / RTSP/1.0\r\n\r\n",
       std::string(kOk1) + std::string(kBadRequest), 0},
  };
  for (const auto& c : cases) {
    capture_.sink().clear();
    auto client = connect();
    ASSERT_TRUE(client.send(c.bytes));
    EXPECT_EQ(client.read_all(), c.expected) << c.what;
    // Waiting for the closing message first means the parse warnings are counted after the
    // connection has finished.
    EXPECT_TRUE(logged("Connection closed")) << c.what;
    EXPECT_EQ(capture_.sink().find("HTTP parse error").size(), c.parse_warnings) << c.what;
  }
}

TEST_F(TaskTest, ReplyMarkedCloseEndsTheConnection) {
  auto client = connect();
  // The second request is in the same write, so it may already be buffered when the first reply
  // closes the connection. It must be neither handled nor answered.
  ASSERT_TRUE(client.send("TEARDOWN /close RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  EXPECT_EQ(client.read_all(), kOk1);
  EXPECT_TRUE(logged("Connection closed"));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(TaskTest, AfterTheSwitchTheReplyIsClearAndTheNextRequestFramed) {
  auto client = connect();
  ASSERT_TRUE(client.send("POST /switch RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  EXPECT_EQ(client.read_reply(), kOk1);

  // A frame split across two writes is opened once its second part arrives.
  const Bytes framed = frame("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  ASSERT_TRUE(client.send(std::span(framed).first(10)));
  // Without this wait both parts could arrive in one read, and the partial frame would go
  // untested.
  ASSERT_TRUE(logged("Decrypted request data"));
  // The first 10 bytes are 2 of length and 8 of the 31 in the block, so no plaintext comes out
  // yet.
  EXPECT_EQ(capture_.sink().find("Decrypted request data")[0].fields[0].value, "0");
  ASSERT_TRUE(client.send(std::span(framed).subspan(10)));
  EXPECT_EQ(client.read_exact(frame(kOk2).size()), frame(kOk2));
}

TEST_F(TaskTest, BytesPipelinedAfterTheSwitchAreTheFirstFramedInput) {
  auto client = connect();
  Bytes bytes = to_bytes("POST /switch RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  const Bytes framed = frame("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  // The framed bytes may be read together with the clear request, before the switch has happened.
  // They must then be opened as a frame, not parsed as clear text.
  bytes.insert(bytes.end(), framed.begin(), framed.end());
  ASSERT_TRUE(client.send(bytes));
  EXPECT_EQ(client.read_reply(), kOk1);
  EXPECT_EQ(client.read_exact(frame(kOk2).size()), frame(kOk2));
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /switch", "OPTIONS *"}));
}

TEST_F(TaskTest, EncryptedInputIsCappedAtOneMebibyte) {
  // Set before connecting, while no connection is there to read the state.
  state_->encrypted = true;
  state_->decrypt = FakeState::Decrypt::ConsumeNothing;
  auto client = connect();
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
  // One byte over the cap ends the connection. The last recorded size stays at the cap, which
  // shows that the larger buffer was not passed to the decryptor.
  ASSERT_TRUE(client.send(Bytes{0x55}));
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(logged("Encrypted buffer exceeded 1 MB, dropping connection"));
  std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->decrypt_sizes.back(), kMaxEncryptedInput);
}

TEST_F(TaskTest, DecryptorFailuresEndTheConnection) {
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
    // The frame itself is well formed, so the failure comes from the chosen mode alone.
    ASSERT_TRUE(client.send(frame("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")));
    EXPECT_EQ(client.read_all(), "") << c.warning;
    EXPECT_TRUE(logged(c.warning)) << c.warning;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(TaskTest, ReplyThatCannotBeSealedIsNotWritten) {
  state_->encrypted = true;
  state_->fail_encrypt = true;
  auto client = connect();
  ASSERT_TRUE(client.send(frame("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")));
  // The request was handled, yet the peer receives nothing: the reply must not fall back to clear
  // text when it cannot be sealed.
  EXPECT_EQ(client.read_all(), "");
  EXPECT_TRUE(logged("Response encryption produced no output"));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(TaskTest, FactoryWithoutAHandlerClosesAtOnce) {
  state_->refuse_connection = true;
  auto client = connect();
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(logged("New connection"));
  // "Connection closed" belongs to connections that got a handler, so a refused one logs its
  // arrival alone.
  EXPECT_TRUE(capture_.sink().find("Connection closed").empty());
}

TEST_F(TaskTest, WhatTheConnectionTiedEndsBeforeTheConnectionIsClosed) {
  enum class End { PeerCloses, ReplyCloses, Stopped };
  // Stopped comes last, so no turn connects after the group has been stopped.
  for (const End end : {End::PeerCloses, End::ReplyCloses, End::Stopped}) {
    SCOPED_TRACE(static_cast<int>(end));
    // The sink is not cleared between turns, so each turn waits for one closing message more than
    // it started with.
    const std::size_t closed_before = capture_.sink().find("Connection closed").size();
    {
      // The inner block ends the client's life. For PeerCloses, that is what closes the
      // connection.
      auto client = connect();
      ASSERT_TRUE(client.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
      // A reply proves that new_connection has run, so the tied task has been added before the
      // connection is made to end.
      ASSERT_TRUE(client.read_reply().has_value());
      if (end == End::ReplyCloses) {
        ASSERT_TRUE(client.send("POST /close RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
        EXPECT_TRUE(client.wait_closed());
      } else if (end == End::Stopped) {
        connections_->stop();
        EXPECT_TRUE(connections_->wait_for(std::chrono::seconds(10)));
        EXPECT_TRUE(client.wait_closed());
      }
    }
    ASSERT_TRUE(logged("Connection closed", closed_before + 1));
    std::lock_guard lock(state_->mutex);
    // Checked without waiting: once the closing is logged, the tied task must already have
    // recorded its end. That order is the point of the test.
    ASSERT_EQ(state_->tied_ends.size(), 1u);
    EXPECT_EQ(state_->tied_ends[0], "stopped");
    state_->tied_ends.clear();
  }
}

// Deadlines of a few milliseconds; the test never depends on how soon they are met.
class DeadlineTest : public TaskTest {
 protected:
  DeadlineTest() {
    timeouts_.head = std::chrono::milliseconds(100);
    timeouts_.idle_without_session = std::chrono::milliseconds(150);
  }

  // Gives the reason from the first closing event, or an empty string if none is logged in time or
  // it has no such field.
  std::string closing_reason() {
    if (!logged("Control connection closing")) return "";
    const auto events = capture_.sink().find("Control connection closing");
    EXPECT_EQ(events[0].level, log::Level::Debug);
    for (const auto& field : events[0].fields) {
      if (field.name == "reason") return field.value;
    }
    return "";
  }
};

TEST_F(DeadlineTest, SilentConnectionIsClosedAfterTheIdleTime) {
  auto client = connect();
  EXPECT_TRUE(client.wait_closed());
  // The head limit of 100 ms is shorter than the idle limit of 150 ms, yet idle is the expected
  // reason: with no byte sent, the head rule must not apply.
  EXPECT_EQ(closing_reason(), "idle_timeout");
}

// Bytes of an unfinished head do not count as a request for the idle rule, so the idle time
// is made long here: the head rule is the one that applies, however late the first byte is read.
class HeadDeadlineTest : public DeadlineTest {
 protected:
  // The base constructor has run by now, so this replaces its 150 ms while the head limit stays at
  // 100 ms.
  HeadDeadlineTest() { timeouts_.idle_without_session = std::chrono::seconds(60); }
};

TEST_F(HeadDeadlineTest, HeadTrickledByteByByteIsClosedAfterTheHeadTime) {
  auto client = connect();
  ASSERT_TRUE(client.send("OPTIONS * RTSP/1.0\r\n"));
  // A byte about every 5 ms would keep renewing a limit counted from the last byte. The expected
  // closing shows that the 100 ms cover the whole head. A failed send means that the connection is
  // already gone.
  for (int i = 0; i < 1000 && capture_.sink().find("Control connection closing").empty(); ++i) {
    if (!client.send("X")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(closing_reason(), "head_timeout");
  EXPECT_TRUE(requests().empty());
}

TEST_F(DeadlineTest, ConnectionWithASessionStaysOpenWhileIdle) {
  auto client = connect();
  // The /setup path sets the session flag, so holds_session reports true from here on.
  ASSERT_TRUE(client.send("POST /setup RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  ASSERT_TRUE(client.read_reply().has_value());
  // Several times the idle time without a request.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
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
  // The system completes the handshake from the listen queue, so connecting works although nothing
  // accepts.
  socket.connect(listener->local_endpoint());
  ASSERT_FALSE(set_keepalive(socket, ConnectionTimeouts{}));
  asio::socket_base::keep_alive on;
  socket.get_option(on);
  EXPECT_TRUE(on.value());
  // Asks the system directly, since keep_alive tells no more than whether probing is on.
  const auto tcp_option = [&](int name) {
    int value = 0;
    socklen_t size = sizeof(value);
    EXPECT_EQ(::getsockopt(socket.native_handle(), IPPROTO_TCP, name, &value, &size), 0);
    return value;
  };
  // With 10 s of silence before the first probe and 3 unanswered probes 5 s apart, a vanished peer
  // is noticed after about 10 + 3 * 5 = 25 s.
  EXPECT_EQ(tcp_option(TCP_KEEPIDLE), 10);
  EXPECT_EQ(tcp_option(TCP_KEEPINTVL), 5);
  EXPECT_EQ(tcp_option(TCP_KEEPCNT), 3);
}

TEST(ConnectionLimit, PermitsAreTakenWithoutWaitingAndComeBack) {
  auto limit = ConnectionLimit::create(2);
  auto a = limit->try_acquire();
  auto b = limit->try_acquire();
  ASSERT_TRUE(a && b);
  // With both permits out, the answer is an empty result at once, not a wait.
  EXPECT_FALSE(limit->try_acquire().has_value());
  a.reset();
  EXPECT_EQ(limit->available(), 1u);
  // This permit is a temporary and is given back at the end of the statement, so one is available
  // again on the next line.
  EXPECT_TRUE(limit->try_acquire().has_value());
  EXPECT_EQ(limit->available(), 1u);
}

TEST(BindListener, PortZeroIsTheSystemsChoice) {
  TestRuntime runtime;
  auto listener = bind_listener(runtime.executor(), kLoopback4, 0, true);
  ASSERT_TRUE(listener.has_value());
  EXPECT_GT(listener->local_endpoint().port(), 100);
  // An IPv6 address is put in brackets so that its colons cannot be confused with the one before
  // the port.
  EXPECT_EQ(endpoint_text({asio::ip::make_address("::1"), 5000}), "[::1]:5000");
  EXPECT_EQ(endpoint_text({kLoopback4, 5000}), "127.0.0.1:5000");
}

}  // namespace
}  // namespace ferrowind::net
