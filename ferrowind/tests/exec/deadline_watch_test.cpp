// The deadlines on a task's reads hold whatever the order in which a read's completion and the
// watch's expiry run. A stream over a real socket hands the reads the client's bytes in pieces
// the test cuts, and keeps the completion of a read it holds until the socket is cancelled: that
// read has completed, its completion on its way, when the watch's cancel comes, the order in
// which a cancel alone loses the deadline. The control connection and the mirroring stream are
// served through it.

#include "exec/deadline_watch.hpp"

#include <gtest/gtest.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/connection_task.hpp"
#include "stream/video_stream_read.hpp"
#include "support/bytes.hpp"
#include "support/log_events.hpp"
#include "support/loopback.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"

namespace ferrowind::exec {
namespace {

using namespace std::chrono_literals;
// The watch is met here where it serves: the control connection and the mirroring stream.
using namespace net;
using test::field;
using test::TestClient;

// Long enough that a task that is not stuck ends within it on any machine.
constexpr auto kTaskEnd = 10s;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// One read's bytes; a held read keeps its completion until the socket is cancelled or closed.
struct Piece {
  std::string bytes;
  bool held = false;
};

// What the test sees of the stream from its own thread.
struct PieceCounts {
  std::atomic<std::size_t> reads{0};
  // Held reads that completed when a cancel or a close of the socket came.
  std::atomic<std::size_t> delivered_at_cancel{0};
};

// The client's bytes, taken whole at the first read and handed to the reads piece by piece;
// the reads after the last piece go to the socket.
class PieceStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  PieceStream(asio::ip::tcp::socket next, std::vector<Piece> pieces, std::shared_ptr<PieceCounts> counts)
      : next_(std::move(next)), pieces_(std::move(pieces)), counts_(std::move(counts)) {}

  executor_type get_executor() { return next_.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, Buffers b) {
          const std::size_t index = counts_->reads.fetch_add(1);
          if (index >= pieces_.size()) {
            next_.async_read_some(b, std::move(handler));
            return;
          }
          take_all_pieces();
          const Piece& piece = pieces_[index];
          const std::size_t n = asio::buffer_copy(b, asio::buffer(piece.bytes));
          EXPECT_EQ(n, piece.bytes.size()) << "a piece larger than the read";
          const auto executor = asio::get_associated_executor(handler, next_.get_executor());
          if (!piece.held) {
            asio::post(executor,
                       [handler = std::move(handler), n]() mutable { std::move(handler)(std::error_code(), n); });
            return;
          }
          // The read is done; only a wait for an error the socket never has is left with it,
          // and that wait ends at the cancel.
          next_.async_wait(asio::socket_base::wait_error,
                           [handler = std::move(handler), executor, n, counts = counts_](std::error_code ec) mutable {
                             if (ec == asio::error::operation_aborted) ++counts->delivered_at_cancel;
                             asio::post(executor, [handler = std::move(handler), n]() mutable {
                               std::move(handler)(std::error_code(), n);
                             });
                           });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // The client sent every piece before the task started.
  void take_all_pieces() {
    if (taken_) return;
    taken_ = true;
    std::size_t total = 0;
    for (const auto& p : pieces_) total += p.bytes.size();
    std::string all(total, '\0');
    std::error_code ec;
    asio::read(next_, asio::buffer(all), ec);
    EXPECT_FALSE(ec) << ec.message();
    std::string expected;
    for (const auto& p : pieces_) expected += p.bytes;
    EXPECT_EQ(all, expected);
  }

  asio::ip::tcp::socket next_;
  std::vector<Piece> pieces_;
  std::shared_ptr<PieceCounts> counts_;
  bool taken_ = false;
};

std::string log_text(const log::CaptureSink& sink) {
  std::string out;
  for (const auto& e : sink.events()) out += log::format_line(e) + "\n";
  return out;
}

// A client and the receiver's end of its connection; the client has sent `sent`.
struct Connected {
  TestClient client;
  asio::ip::tcp::socket socket;
};

Connected connect_and_send(const asio::any_io_executor& executor, const std::string& sent) {
  asio::ip::tcp::acceptor acceptor(executor, {kLoopback, 0});
  auto client = TestClient::connect(acceptor.local_endpoint());
  EXPECT_TRUE(client.has_value());
  EXPECT_TRUE(client->send(sent));
  return Connected{std::move(*client), acceptor.accept()};
}

std::string joined(const std::vector<Piece>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p.bytes;
  return all;
}

// ---------------------------------------------------------------------------------------------
// The control connection

// Answers every request with 200; a request to /hold is answered after `hold_back`.
class PlainHandler final : public ConnectionHandler {
 public:
  explicit PlainHandler(std::chrono::milliseconds hold_back) : hold_back_(hold_back) {}
  proto::Response handle_request(const proto::RequestParser& request) override {
    auto reply = proto::new_response("RTSP/1.0", 200, "OK");
    proto::add_header(reply, "CSeq", proto::get_header(request, "CSeq").value_or("0"));
    proto::finish_response(reply, std::nullopt);
    if (request.path == "/hold") reply.hold_back = hold_back_;
    return reply;
  }
  Result<DecryptedInput> decrypt_incoming(std::span<const std::uint8_t>) override { return DecryptedInput{}; }
  std::vector<std::uint8_t> encrypt_outgoing(std::span<const std::uint8_t> bytes) override {
    return {bytes.begin(), bytes.end()};
  }
  bool is_encrypted() const override { return false; }
  void activate_pending_cipher() override {}

 private:
  std::chrono::milliseconds hold_back_;
};

class PlainFactory final : public ConnectionFactory {
 public:
  explicit PlainFactory(std::chrono::milliseconds hold_back = 0ms) : hold_back_(hold_back) {}
  std::unique_ptr<ConnectionHandler> new_connection(const asio::any_io_executor&, const asio::ip::tcp::endpoint&,
                                                    const asio::ip::tcp::endpoint&,
                                                    const std::shared_ptr<TaskGroup>&) override {
    return std::make_unique<PlainHandler>(hold_back_);
  }

 private:
  std::chrono::milliseconds hold_back_;
};

// One control connection served over the pieces, with the deadlines given.
class ServedConnection {
 public:
  ServedConnection(std::vector<Piece> pieces, ConnectionTimeouts timeouts, std::chrono::milliseconds hold_back = 0ms) {
    auto [client, socket] = connect_and_send(runtime_.executor(), joined(pieces));
    client_.emplace(std::move(client));
    const auto local = socket.local_endpoint();
    const auto peer = socket.remote_endpoint();
    auto admission = limit_->admit();
    task_ = spawn_task(runtime_.executor(), "connection",
                       [stream = PieceStream(std::move(socket), std::move(pieces), counts_), local, peer,
                        permit = std::move(admission.permit), factory = std::make_shared<PlainFactory>(hold_back),
                        timeouts](TaskScope& scope) mutable -> asio::awaitable<void> {
                         co_await handle_connection(scope, std::move(stream), local, peer, std::move(permit),
                                                    std::move(factory), timeouts);
                       });
  }
  ~ServedConnection() {
    // A task stuck in a read nobody cancels ends with the stop, which closes its socket.
    task_.stop();
    EXPECT_TRUE(task_.wait_for(kTaskEnd));
  }

  bool ended() { return task_.wait_for(kTaskEnd); }
  std::size_t closings() { return capture_.sink().find("Control connection closing").size(); }
  std::size_t requests() { return capture_.sink().find("RTSP request").size(); }
  std::string closing_reason() {
    const auto closing = capture_.sink().find("Control connection closing");
    return closing.size() == 1 ? field(closing[0], "reason") : "<" + std::to_string(closing.size()) + " closings>";
  }
  std::string log() { return log_text(capture_.sink()); }
  TestClient& client() { return *client_; }
  const PieceCounts& counts() const { return *counts_; }

 private:
  log::ScopedCapture capture_{log::Level::Trace};
  test::TestRuntime runtime_;
  std::shared_ptr<ConnectionLimit> limit_ = ConnectionLimit::create(1);
  std::shared_ptr<PieceCounts> counts_ = std::make_shared<PieceCounts>();
  std::optional<TestClient> client_;
  TaskHandle task_;
};

ConnectionTimeouts timeouts(std::chrono::milliseconds head, std::chrono::milliseconds idle) {
  ConnectionTimeouts t;
  t.head = head;
  t.idle_without_session = idle;
  return t;
}

struct RaceCase {
  const char* name;
  std::vector<Piece> pieces;
  ConnectionTimeouts timeouts;
  const char* reason;
};

// The held read completes as the deadline runs out: the connection ends with the deadline's
// reason at that read, serves nothing that came with it and begins no read after it.
TEST(ControlConnectionDeadline, AReadCompletingAsTheTimeRunsOutEndsTheConnection) {
  const RaceCase cases[] = {
      {"a head's next byte", {{"OPTIONS * RTSP/1.0\r\n"}, {"X", true}}, timeouts(20ms, 1h), "head_timeout"},
      {"the end of a head",
       {{"OPTIONS * RTSP/1.0\r\n"}, {"CSeq: 1\r\n\r\n", true}},
       timeouts(20ms, 1h),
       "head_timeout"},
      {"the first byte of an idle connection", {{"O", true}}, timeouts(1h, 20ms), "idle_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedConnection connection(c.pieces, c.timeouts);
    EXPECT_TRUE(connection.ended()) << "the connection stayed open past its deadline\n" << connection.log();
    EXPECT_EQ(connection.closing_reason(), c.reason) << connection.log();
    EXPECT_EQ(connection.counts().delivered_at_cancel.load(), 1u);
    EXPECT_EQ(connection.counts().reads.load(), c.pieces.size()) << "a read was begun after the deadline";
    EXPECT_EQ(connection.requests(), 0u) << connection.log();
    EXPECT_EQ(connection.client().read_all(), "");
  }
}

// A deadline that passes while no read is in progress, here the idle time during a reply held
// back, finds nothing to cancel: the reply still goes out, and the connection ends at its next
// read without beginning it.
TEST(ControlConnectionDeadline, ADeadlinePassingBetweenReadsEndsTheConnectionAtTheNextRead) {
  ServedConnection connection({{"POST /hold RTSP/1.0\r\nCSeq: 1\r\n\r\n"}}, timeouts(1h, 20ms), 200ms);
  EXPECT_EQ(connection.client().read_reply(), "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n") << connection.log();
  EXPECT_TRUE(connection.ended()) << "the connection stayed open past its deadline\n" << connection.log();
  EXPECT_EQ(connection.closing_reason(), "idle_timeout") << connection.log();
  EXPECT_EQ(connection.client().read_all(), "");
}

// The head time covers the head only: a request whose head is complete is served, its reply
// held back past the head time, and the connection then serves the next request.
TEST(ControlConnectionDeadline, TheHeadTimeStopsWhenTheHeadIsComplete) {
  ServedConnection connection({{"POST /hold RTSP/1.0\r\n"}, {"CSeq: 1\r\n\r\n"}}, timeouts(500ms, 1h), 1000ms);
  EXPECT_EQ(connection.client().read_reply(), "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n") << connection.log();
  ASSERT_TRUE(connection.client().send("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  EXPECT_EQ(connection.client().read_reply(), "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n") << connection.log();
  EXPECT_EQ(connection.closings(), 0u) << connection.log();
}

// ---------------------------------------------------------------------------------------------
// The mirroring stream

TEST(MirroringStreamDeadline, AReadCompletingAsTheTimeRunsOutEndsTheStream) {
  log::ScopedCapture capture(log::Level::Info);
  test::TestRuntime runtime;
  auto sinks = testing::RecordingSinks::create();
  // The first bytes of a packet header.
  const std::vector<Piece> pieces = {{std::string("\x10\x00\x00\x00", 4), true}};
  auto counts = std::make_shared<PieceCounts>();
  auto [client, socket] = connect_and_send(runtime.executor(), joined(pieces));
  const test::Bytes key(16, 0x11);
  const test::Bytes iv(16, 0x22);
  stream::VideoStreamOptions options;
  options.read_timeout = 20ms;
  TaskHandle task = spawn_task(
      runtime.executor(), "video stream",
      [stream = PieceStream(std::move(socket), pieces, counts), cipher = *crypto::VideoCipher::create(key, iv),
       sink = sinks->make_video_sink(), options](TaskScope& scope) mutable -> asio::awaitable<void> {
        scope.close_on_stop(socket_of(stream));
        co_await stream::run_video_stream(stream, cipher, *sink, options, nullptr);
      });
  EXPECT_TRUE(task.wait_for(kTaskEnd)) << "the stream stayed open past its deadline\n" << log_text(capture.sink());
  const auto ended = capture.sink().find("Video stream ended");
  ASSERT_EQ(ended.size(), 1u) << log_text(capture.sink());
  EXPECT_EQ(field(ended[0], "reason"), "timeout");
  EXPECT_EQ(counts->delivered_at_cancel.load(), 1u);
  EXPECT_EQ(counts->reads.load(), 1u) << "a read was begun after the deadline";
  task.stop();
  EXPECT_TRUE(task.wait_for(kTaskEnd));
}

}  // namespace
}  // namespace ferrowind::exec
