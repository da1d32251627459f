/*
 * Drives mirroring video streams over real loopback sockets and checks which packets reach the
 * sink, why a stream ends and who gets the sink next. ServedStream runs the read loop directly on
 * one accepted connection, StreamTask goes through the spawned task with its two task groups, and
 * MirroringHandOver goes through the RTSP SETUP and TEARDOWN handlers. The clients block on the
 * test's thread while the streams run on the runtime's executor, so a test first waits for a
 * recorded condition and then looks at a snapshot. The captured log is part of the result: the
 * line about the stream's end carries the reason and the counts.
 */
#include "stream/video_stream.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "proto/http.hpp"
#include "proto/plist.hpp"
#include "raop/rtsp.hpp"
#include "raop/server.hpp"
#include "raop/stream_setup.hpp"
#include "stream/video_stream_read.hpp"
#include "support/bytes.hpp"
#include "support/control_session.hpp"
#include "support/log_events.hpp"
#include "support/loopback.hpp"
#include "support/python_peer.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::stream {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::field;

// Sixteen bytes, an AES-128 key. The sending helpers and the receiving cipher both start from this
// key and IV; with either one different, frames would arrive as noise.
const Bytes kKey = test::hex("8a1c3e5f7092b4d6f8e0c2a4b6d8fa1c");
const Bytes kIv = test::hex("00112233445566778899aabbccddeeff");

// Builds one packet with its number fields little-endian: a size of 300 = 0x12c is written 2c 01
// 00 00. The filling is not encrypted, so a frame sent like this has its bytes changed by the
// receiver's cipher. Tests that compare contents use a type sent in clear or copy encrypted bytes
// over the filling.
Bytes packet(std::uint8_t type, std::uint64_t timestamp, std::size_t size, std::uint8_t fill = 0x5a) {
  Bytes p(kVideoHeaderSize + size, fill);
  // Clears the header after the whole buffer was filled, so the bytes between and after the fields
  // are zero whatever the filling is.
  std::fill(p.begin(), p.begin() + kVideoHeaderSize, 0);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(size >> (8 * i));
  p[4] = type;
  for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  return p;
}

// Announces a payload without supplying it. This lets a test show that the receiver acts on the
// header alone, or how it waits for bytes that do not come.
Bytes header_only(std::uint8_t type, std::uint32_t announced) {
  Bytes p(kVideoHeaderSize, 0);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(announced >> (8 * i));
  p[4] = type;
  return p;
}

// A sink that takes each packet only after a while: the read time-out must not run meanwhile.
class SlowSink final : public VideoSink {
 public:
  SlowSink(std::unique_ptr<VideoSink> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  // The stream awaits this call before it reads on, so the delay holds up the reads and not just
  // the delivery. With as_tuple the wait gives back its error code instead of throwing.
  asio::awaitable<void> send_video_event(VideoEvent event) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_await inner_->send_video_event(std::move(event));
  }
  void on_video_stream_end() override { inner_->on_video_stream_end(); }

 private:
  std::unique_ptr<VideoSink> inner_;
  std::chrono::milliseconds delay_;
};

// One stream on a loopback listener, its connection served on a strand.
struct ServedStream {
  // Binding to port 0 lets the system pick a free port, which is read back for connect(). The
  // coroutine accepts a single connection and uses this object through its captured pointer, so
  // the object has to stay in place until the runtime has stopped.
  explicit ServedStream(VideoStreamOptions options = {}, std::chrono::milliseconds sink_delay = 0ms)
      : strand(asio::make_strand(runtime.executor())), listener(strand, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = listener.local_endpoint().port();
    std::unique_ptr<VideoSink> sink = sinks->make_video_sink();
    // With the default delay of 0 the recording sink is used bare, so the other tests pay for no
    // timer.
    if (sink_delay > 0ms) sink = std::make_unique<SlowSink>(std::move(sink), sink_delay);
    asio::co_spawn(
        strand,
        [this, options, sink = std::move(sink)]() mutable -> asio::awaitable<void> {
          auto cipher = crypto::VideoCipher::create(kKey, kIv);
          auto [ec, socket] = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
          if (!ec) co_await run_video_stream(socket, *cipher, *sink, options);
          // Reached after a failed accept too, so that a test waiting for the end is released
          // instead of sitting out its 60 seconds.
          ended.set_value();
        },
        asio::detached);
  }
  // Stops the runtime before the members are destroyed, because the coroutine may still be using
  // the listener and the promise.
  ~ServedStream() { runtime.stop(); }
  bool wait_ended() { return ended_future.wait_for(60s) == std::future_status::ready; }
  std::optional<test::TestClient> connect() {
    return test::TestClient::connect({asio::ip::make_address("127.0.0.1"), port});
  }

  // The order of these members matters. The runtime comes first because the strand and the
  // listener are built on its executor, and it is therefore destroyed last. The sinks and the
  // promise are ready before the constructor's body starts the coroutine, and the future must
  // follow the promise it is taken from.
  test::TestRuntime runtime;
  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::acceptor listener;
  std::shared_ptr<testing::RecordingSinks> sinks = testing::RecordingSinks::create();
  std::uint16_t port = 0;
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
};

// Records whether the receiver let its sink go.
class DroppedFlagSink final : public VideoSink {
 public:
  DroppedFlagSink(std::unique_ptr<VideoSink> inner, std::shared_ptr<std::atomic<bool>> dropped)
      : inner_(std::move(inner)), dropped_(std::move(dropped)) {}
  // The flag is shared with the test, so it can still be read once the sink is gone. It is set
  // before inner_ is destroyed, since members go after the destructor's body.
  ~DroppedFlagSink() override { dropped_->store(true); }
  asio::awaitable<void> send_video_event(VideoEvent event) override {
    return inner_->send_video_event(std::move(event));
  }
  void on_video_stream_end() override { inner_->on_video_stream_end(); }

 private:
  std::unique_ptr<VideoSink> inner_;
  std::shared_ptr<std::atomic<bool>> dropped_;
};

// The stream's task as stream SETUP starts it: the control connection's sender is 127.0.0.1,
// the wait is tied to the connection's end, the stream held by the server's streams group.
struct StreamTask {
  // The listener is a member just until the constructor's body moves it into the setup. Its port
  // has to be read before that move.
  explicit StreamTask(VideoStreamOptions options = {})
      : listener(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}) {
    port = listener.local_endpoint().port();
    VideoStreamSetup setup{std::move(listener), *crypto::VideoCipher::create(kKey, kIv),
                           std::make_unique<DroppedFlagSink>(sinks->make_video_sink(), dropped), options};
    spawn_video_stream(runtime.executor(), std::move(setup), asio::ip::make_address("127.0.0.1"), connection_end,
                       streams);
  }
  // Either group may hold the task: connection_end ends an accept still waiting, streams ends a
  // stream already accepted. Both are stopped before the first wait, and both waits come before
  // the members and the runtime are destroyed.
  ~StreamTask() {
    connection_end.stop();
    streams->stop();
    connection_end.wait_for(5s);
    streams->wait_for(5s);
  }
  std::optional<test::TestClient> connect(const char* from = "127.0.0.1") {
    return test::TestClient::connect({asio::ip::make_address("127.0.0.1"), port}, asio::ip::make_address(from));
  }
  // Waits for the sink to be told of the stream's end. A stream that is stopped gives no such
  // notice, so the tests that stop a group wait on that group instead.
  bool wait_ended() {
    return sinks->wait_for([](const testing::Recording& r) { return r.video_stream_ends > 0; }, 60s);
  }

  test::TestRuntime runtime;
  asio::ip::tcp::acceptor listener;
  std::uint16_t port = 0;
  std::shared_ptr<testing::RecordingSinks> sinks = testing::RecordingSinks::create();
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
  exec::TaskGroup connection_end;
  std::shared_ptr<exec::TaskGroup> streams = std::make_shared<exec::TaskGroup>();
};

// Through the stream's task, as stream SETUP starts it.
TEST(VideoStream, ClipFromAnIndependentSenderArrivesAsItWasMade) {
  log::ScopedCapture capture(log::Level::Info);
  StreamTask stream;
  // The process id in the name keeps test processes running side by side out of each other's
  // files.
  const auto workdir = std::filesystem::temp_directory_path() / ("video_sender_" + std::to_string(::getpid()));
  std::filesystem::create_directories(workdir);
  auto out = test::run_python_peer(
      "video_sender.py",
      {"127.0.0.1", std::to_string(stream.port), util::hex_encode(kKey), util::hex_encode(kIv), workdir.string()}, 120);
  std::filesystem::remove_all(workdir);
  ASSERT_TRUE(out.has_value()) << "the sender needs ffmpeg with libx264";
  ASSERT_TRUE(stream.wait_ended());

  struct Expected {
    std::string kind;
    std::uint64_t timestamp;
    Bytes payload;
  };
  std::vector<Expected> expected;
  std::istringstream lines(*out);
  std::string kind, payload_hex;
  std::uint64_t timestamp = 0;
  std::uint64_t bytes = 0;
  // The sender prints kind, timestamp and payload in hex for each packet. Extraction skips line
  // ends like any other white space, so a line with an empty payload would take the next line's
  // kind as its bytes; the printed packets must have a payload.
  while (lines >> kind >> timestamp >> payload_hex) {
    expected.push_back({kind, timestamp, test::hex(payload_hex)});
    // Counts payload bytes without headers, the same sum that the log's bytes field is compared
    // with below.
    bytes += expected.back().payload.size();
  }
  const auto rec = stream.sinks->snapshot();
  ASSERT_EQ(rec.video_events.size(), expected.size());
  std::size_t frames = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(to_string(rec.video_events[i].kind), expected[i].kind) << i;
    EXPECT_EQ(rec.video_events[i].timestamp, expected[i].timestamp) << i;
    EXPECT_EQ(rec.video_events[i].payload, expected[i].payload) << "packet " << i << " " << expected[i].kind;
    if (expected[i].kind == "Payload") ++frames;
  }
  // Keeps the comparison from passing on nothing: with no packets printed and none received, the
  // loop above would have nothing to check.
  EXPECT_EQ(frames, 12u);
  EXPECT_EQ(rec.video_stream_ends, 1u);
  const auto ended = capture.sink().find("Video stream ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(field(ended[0], "reason"), "eof");
  EXPECT_EQ(field(ended[0], "packets"), std::to_string(expected.size()));
  EXPECT_EQ(field(ended[0], "bytes"), std::to_string(bytes));
  EXPECT_EQ(capture.sink().find("Video stream client connected").size(), 1u);
}

TEST(VideoStream, EndsByItsReasons) {
  using Reason = VideoStreamEndReason;
  struct Case {
    const char* name;
    std::vector<Bytes> sends;
    bool close;  // else the client stays silent until the stream ends
    std::chrono::milliseconds read_timeout;
    Reason reason;
    std::vector<std::size_t> delivered;
  };
  // Cuts a packet short while its header still announces the full size. Keeping kVideoHeaderSize +
  // 50 of a 100-byte payload leaves the receiver waiting for 50 more.
  const auto half = [](Bytes b, std::size_t keep) {
    b.resize(keep);
    return b;
  };
  // The first case sends the largest payload in full, then a bare header announcing one byte more,
  // so the refusal must come from the header and the packet before it still counts. In the second,
  // two of three packets are empty and the count is 1. Cases not meant to time out get 30 s, far
  // more than they need; the silent ones get 100 ms.
  const Case cases[] = {
      {"largest payload, then one byte more",
       {packet(1, 7, kMaxVideoPayload, 0), header_only(0, kMaxVideoPayload + 1)},
       false,
       30s,
       Reason::PayloadTooLarge,
       {kMaxVideoPayload}},
      {"empty packets are skipped",
       {header_only(0, 0), header_only(5, 0), packet(5, 1, 3)},
       true,
       30s,
       Reason::Eof,
       {3}},
      {"closed inside a payload", {half(packet(0, 1, 100), kVideoHeaderSize + 50)}, true, 30s, Reason::Eof, {}},
      {"closed inside a header", {half(packet(0, 1, 100), 20)}, true, 30s, Reason::Eof, {}},
      {"silent inside a header", {half(packet(0, 1, 100), 20)}, false, 100ms, Reason::Timeout, {}},
      {"silent inside a payload", {half(packet(0, 1, 100), kVideoHeaderSize + 1)}, false, 100ms, Reason::Timeout, {}},
      {"silent between packets", {packet(2, 1, 10)}, false, 100ms, Reason::Timeout, {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(log::Level::Info);
    ServedStream stream(VideoStreamOptions{.read_timeout = c.read_timeout, .activity = nullptr});
    auto client = stream.connect();
    ASSERT_TRUE(client.has_value());
    for (const auto& s : c.sends) ASSERT_TRUE(client->send(s));
    // Destroying the client closes its connection, which the stream sees as the end of its input
    // after the bytes already sent. In the other cases the client stays open, so a time-out or a
    // refusal has to end the stream.
    if (c.close) client.reset();
    ASSERT_TRUE(stream.wait_ended());
    const auto rec = stream.sinks->snapshot();
    ASSERT_EQ(rec.video_events.size(), c.delivered.size());
    for (std::size_t i = 0; i < c.delivered.size(); ++i) EXPECT_EQ(rec.video_events[i].payload.size(), c.delivered[i]);
    const auto ended = capture.sink().find("Video stream ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(field(ended[0], "reason"), to_string(c.reason));
    EXPECT_EQ(field(ended[0], "packets"), std::to_string(c.delivered.size()));
    EXPECT_EQ(rec.video_stream_ends, 1u);
    const auto too_large = capture.sink().find("Video payload exceeds maximum allowed size");
    // The log line must also be absent from the other cases, so that an ordinary hang-up or
    // time-out is not reported as an oversized payload.
    EXPECT_EQ(too_large.size(), c.reason == Reason::PayloadTooLarge ? 1u : 0u);
    if (!too_large.empty()) {
      EXPECT_EQ(field(too_large[0], "payload_len"), std::to_string(kMaxVideoPayload + 1));
    }
  }
}

TEST(VideoStream, SlowSinkHoldsTheReadsWithoutATimeOut) {
  log::ScopedCapture capture(log::Level::Info);
  // Each hand-off takes three times the read time-out.
  ServedStream stream(VideoStreamOptions{.read_timeout = 100ms, .activity = nullptr}, 300ms);
  auto client = stream.connect();
  ASSERT_TRUE(client.has_value());
  // All three packets are sent at once and take about 900 ms to hand on. If the 100 ms limit
  // covered the hand-offs, the stream would end with a time-out after the first, and fewer than 3
  // events would be recorded.
  for (std::uint64_t t = 1; t <= 3; ++t) ASSERT_TRUE(client->send(packet(5, t, 64)));
  client.reset();
  ASSERT_TRUE(stream.wait_ended());
  EXPECT_EQ(stream.sinks->snapshot().video_events.size(), 3u);
  const auto ended = capture.sink().find("Video stream ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(field(ended[0], "reason"), "eof");
}

TEST(VideoStreamTask, ServesOnlyTheControlConnectionsSender) {
  log::ScopedCapture capture(log::Level::Info);
  StreamTask task;
  // Another host first, then again while the sender's stream is served.
  auto stranger = task.connect("127.0.0.2");
  ASSERT_TRUE(stranger.has_value());
  // The result is not checked, because the task may close this connection before the bytes are
  // sent. What counts is the close on the next line.
  stranger->send(packet(5, 9, 32));
  EXPECT_TRUE(stranger->wait_closed()) << "a connection from another host is closed";

  // Connecting after the refusal shows that the stranger neither used up the accept nor closed the
  // listener.
  auto sender = task.connect();
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(sender->send(packet(5, 1, 16)));
  // The first packet's arrival proves that the sender has been accepted. The late connection made
  // after it therefore cannot win the accept.
  ASSERT_TRUE(task.sinks->wait_for([](const testing::Recording& r) { return r.video_events.size() == 1; }));
  // The system completes this connection from the listener's queue, with no accept by the task. It
  // must therefore cause no second refusal in the log, which the count of 1 below checks.
  auto late = task.connect("127.0.0.2");
  ASSERT_TRUE(sender->send(packet(5, 2, 16)));
  ASSERT_TRUE(task.sinks->wait_for([](const testing::Recording& r) { return r.video_events.size() == 2; }));
  sender.reset();
  ASSERT_TRUE(task.wait_ended());

  const auto refused = capture.sink().find("Video stream connection from another host refused");
  ASSERT_EQ(refused.size(), 1u) << "once the sender is served, nothing more is accepted";
  EXPECT_EQ(refused[0].level, log::Level::Warn);
  EXPECT_TRUE(field(refused[0], "addr").starts_with("127.0.0.2:"));
  const auto rec = task.sinks->snapshot();
  ASSERT_EQ(rec.video_events.size(), 2u);
  EXPECT_EQ(rec.video_events[0].timestamp, 1u);
  EXPECT_EQ(rec.video_events[1].timestamp, 2u);
  const auto connected = capture.sink().find("Video stream client connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_TRUE(field(connected[0], "addr").starts_with("127.0.0.1:"));
  // Queued by the open listener, accepted nowhere, then closed with it when the stream ended.
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->wait_closed());
}

TEST(VideoStreamTask, PendingAcceptEndsWithTheControlConnection) {
  log::ScopedCapture capture(log::Level::Info);
  StreamTask task;
  // No client has connected, so the task is still waiting in its accept. The stop must end that
  // wait, release the sink and close the listener, all without an end notice, since no stream had
  // begun.
  task.connection_end.stop();
  // Returns once the group's tasks are done, so the checks below need no polling.
  ASSERT_TRUE(task.connection_end.wait_for(5s));
  EXPECT_TRUE(task.dropped->load()) << "the sink is let go";
  EXPECT_EQ(task.sinks->snapshot().video_stream_ends, 0u);
  EXPECT_TRUE(capture.sink().find("Video stream ended").empty());
  for (const auto& e : capture.sink().events()) EXPECT_NE(e.level, log::Level::Warn) << e.message;
  EXPECT_FALSE(task.connect().has_value()) << "the listener is closed";
}

TEST(VideoStreamTask, AcceptedStreamOutlivesTheControlConnectionAndEndsWithTheServer) {
  log::ScopedCapture capture(log::Level::Info);
  StreamTask task;
  auto sender = task.connect();
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(sender->send(packet(5, 1, 16)));
  ASSERT_TRUE(task.sinks->wait_for([](const testing::Recording& r) { return r.video_events.size() == 1; }));
  task.connection_end.stop();
  // The group can finish although the stream is still running, which shows that an accepted stream
  // is no longer counted in the connection's group. The second packet then shows that it still
  // delivers.
  ASSERT_TRUE(task.connection_end.wait_for(5s));
  ASSERT_TRUE(sender->send(packet(5, 2, 16)));
  EXPECT_TRUE(task.sinks->wait_for([](const testing::Recording& r) { return r.video_events.size() == 2; }));

  // Stopping the streams group is what the server's own end does to a stream. The client is still
  // connected here, so neither a hang-up nor a time-out can be what ends it.
  task.streams->stop();
  ASSERT_TRUE(task.streams->wait_for(5s));
  EXPECT_TRUE(task.dropped->load());
  EXPECT_EQ(task.sinks->snapshot().video_stream_ends, 0u) << "a stop is not the stream's end";
  EXPECT_TRUE(capture.sink().find("Video stream ended").empty());
  EXPECT_TRUE(sender->wait_closed());
}

// OpenSSL's AES-128-CTR over the frames' bytes as one run, as a sender's keystream is.
void encrypt_frames(const Bytes& key, const Bytes& iv, const std::vector<Bytes>& frames, std::vector<Bytes>& sealed) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // One context serves all the frames, so the keystream goes on from frame to frame, even inside a
  // block: after a frame of 5 bytes the next starts at keystream byte 5. Frames must be sent in
  // the order they were encrypted, or the receiver's keystream no longer lines up.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
  for (const auto& f : frames) {
    // Counter mode adds no padding, so the output is as long as the input and an empty frame uses
    // up no keystream.
    Bytes out(f.size());
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, f.data(), static_cast<int>(f.size()));
    sealed.push_back(std::move(out));
  }
  EVP_CIPHER_CTX_free(ctx);
}

TEST(VideoStream, FramesGrowingPastTheirFirstPartArriveDecryptedInWhateverPiecesTheyCome) {
  log::ScopedCapture capture(log::Level::Info);
  ServedStream stream;
  auto client = stream.connect();
  ASSERT_TRUE(client.has_value());
  // A short frame leaves the keystream inside a block; the long one doubles its buffer twice.
  const std::vector<Bytes> frames = {test::hex("0102030405"), Bytes(), Bytes()};
  std::vector<Bytes> clear(frames);
  // Growing by doubling, one first part becomes 2 and then 4, the first size that holds 3 parts
  // and 7 bytes. The frame after it is one byte over a single part, the smallest size that needs
  // any growth.
  clear[1].resize(kVideoPayloadFirstPart * 3 + 7);
  clear[2].resize(kVideoPayloadFirstPart + 1);
  // Since 31 is odd, the pattern repeats only after 256 bytes. A piece lost or shifted by less
  // than that changes the comparison, which a constant filling would hide.
  for (std::size_t i = 0; i < clear[1].size(); ++i) clear[1][i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (std::size_t i = 0; i < clear[2].size(); ++i) clear[2][i] = static_cast<std::uint8_t>(i * 13 + 1);
  std::vector<Bytes> sealed;
  encrypt_frames(kKey, kIv, clear, sealed);
  Bytes wire;
  // Puts the given bytes over the filling of a finished packet and adds it to one long run, so
  // that the pieces sent later need not respect packet borders.
  const auto append = [&](std::uint8_t type, std::uint64_t ts, const Bytes& payload) {
    Bytes p = packet(type, ts, payload.size());
    std::copy(payload.begin(), payload.end(), p.begin() + kVideoHeaderSize);
    wire.insert(wire.end(), p.begin(), p.end());
  };
  append(0, 1, sealed[0]);
  append(5, 2, Bytes(9, 0x33));  // in clear, and no keystream spent on it
  append(0, 3, sealed[1]);
  append(0, 4, sealed[2]);
  // Pieces that cut headers and payloads at odd places.
  const std::size_t pieces[] = {3, 130, 1, 4096, 65537, 1 << 20};
  std::size_t at = 0;
  for (std::size_t i = 0; at < wire.size(); ++i) {
    // The sizes are used in turn until the wire is empty, and the minimum keeps the last piece
    // from running past the end.
    const std::size_t n = std::min(pieces[i % std::size(pieces)], wire.size() - at);
    ASSERT_TRUE(client->send(std::span(wire).subspan(at, n)));
    at += n;
  }
  client.reset();
  ASSERT_TRUE(stream.wait_ended());
  const auto rec = stream.sinks->snapshot();
  ASSERT_EQ(rec.video_events.size(), 4u);
  EXPECT_EQ(rec.video_events[0].payload, clear[0]);
  EXPECT_EQ(rec.video_events[1].payload, Bytes(9, 0x33));
  EXPECT_EQ(rec.video_events[1].kind, MirrorPacketKind::plist());
  // Compared inside EXPECT_TRUE, so that a mismatch prints the short message instead of two long
  // byte dumps.
  EXPECT_TRUE(rec.video_events[2].payload == clear[1]) << "the long frame";
  EXPECT_TRUE(rec.video_events[3].payload == clear[2]) << "the frame after it";
  EXPECT_EQ(rec.video_events[3].timestamp, 4u);
}

// The connection's holder counts as playing only while pictures arrive: a frame of one byte
// (a 129-byte packet), one whose bytes are no NAL units, or a packet of another type leave its
// mark as it was. Each is handed on all the same.
TEST(VideoStream, OnlyAPictureMarksTheStreamAsPlaying) {
  VideoStreamOptions options;
  // The stream gets a copy of the options, but the pointer in it is shared, so the test sees the
  // marks the stream makes.
  options.activity = std::make_shared<net::StreamActivity>();
  ServedStream stream(options);
  auto client = stream.connect();
  ASSERT_TRUE(client.has_value());
  // The lone byte is too short for a length. Sixteen bytes of 0x41 would announce a unit of
  // 0x41414141 bytes with 12 left. The last is a length of 4 followed by exactly 4 bytes, the only
  // picture here.
  const std::vector<Bytes> clear = {{0x65}, Bytes(16, 0x41), test::hex("0000000465888421")};
  std::vector<Bytes> sealed;
  encrypt_frames(kKey, kIv, clear, sealed);
  // Types 2 and 5 go out as given, while type 0 takes the encrypted frames in their order. The
  // packets sent between the frames do not move the keystream.
  const auto send = [&](std::uint8_t type, std::uint64_t ts, const Bytes& payload) {
    Bytes p = packet(type, ts, payload.size());
    std::copy(payload.begin(), payload.end(), p.begin() + kVideoHeaderSize);
    return client->send(p);
  };
  ASSERT_TRUE(send(0, 1, sealed[0]));
  ASSERT_TRUE(send(0, 2, sealed[1]));
  ASSERT_TRUE(send(2, 3, Bytes(8, 0x11)));
  // Handed on after the others: their marks, had they any, are made by then.
  ASSERT_TRUE(send(5, 4, Bytes(9, 0x33)));
  ASSERT_TRUE(stream.sinks->wait_for([](const testing::Recording& r) { return r.video_events.size() == 4; }));
  EXPECT_FALSE(options.activity->last().has_value());
  ASSERT_TRUE(send(0, 5, sealed[2]));
  // Polled, because the send returns before the stream has read the frame and made its mark.
  EXPECT_TRUE(test::eventually([&] { return options.activity->last().has_value(); }));
  client.reset();
  ASSERT_TRUE(stream.wait_ended());
  EXPECT_EQ(stream.sinks->snapshot().video_events.at(4).payload, clear[2]);
}

TEST(PayloadRecycler, ABufferTheApplicationLetGoHoldsTheNextPayloadWithoutAnAllocation) {
  struct Case {
    std::size_t first;
    std::size_t next;
    bool reused;
  };
  const Case cases[] = {
      {4096, 4096, true},
      {200 * 1024, 4096, true},  // a smaller payload in a larger buffer
      {PayloadRecycler::kLargestKept + 1, 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto recycler = std::make_shared<PayloadRecycler>();
    auto cipher = crypto::VideoCipher::create(kKey, kIv);
    // A fresh recycler has nothing to give, so this payload starts from an empty buffer. The loop
    // then reports the offered space as arrived until the announced size is reached, without a
    // socket.
    VideoPayload first({static_cast<std::uint32_t>(c.first), 5, 0}, recycler->take());
    while (!first.complete()) first.arrived(first.space().size(), *cipher);
    VideoEvent event = make_video_event({static_cast<std::uint32_t>(c.first), 5, 1}, std::move(first).take(),
                                        recycler.get());
    // The address is kept to tell later whether the next payload lies in the same memory.
    const std::uint8_t* held = event.payload->data();
    EXPECT_EQ(event.payload->size(), c.first);
    // A second holder of the same bytes. Letting the first go must not hand the buffer back, or
    // the next packet would overwrite bytes that are still being read.
    auto copy = event.payload;
    event.payload.reset();
    EXPECT_TRUE(recycler->take().empty()) << "still held by another holder";
    copy.reset();
    PayloadBytes back = recycler->take();
    // A kept buffer may come back with no elements but with its capacity, so size alone would not
    // show the reuse.
    EXPECT_EQ(!back.empty() || back.capacity() > 0, c.reused);
    VideoPayload next({static_cast<std::uint32_t>(c.next), 5, 0}, std::move(back));
    EXPECT_EQ(next.space().data() == held, c.reused);
    // The space offered follows the announced size and not the buffer's: 4096 bytes, even when the
    // buffer held 200 KiB before.
    EXPECT_EQ(next.space().size(), c.next);
  }
  // A packet that outlives its stream's recycler is freed as any other.
  auto recycler = std::make_shared<PayloadRecycler>();
  VideoEvent event = make_video_event({3, 5, 0}, PayloadBytes{1, 2, 3}, recycler.get());
  // The recycler goes before the payload does, so the release runs when there is nothing left to
  // return the buffer to.
  recycler.reset();
  event.payload.reset();
}

// Kilobytes resident at the peak since the peak was last reset.
std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  // Reached when the file or the line in it is absent, as on a system without this kind of /proc.
  return 0;
}

TEST(VideoStreamTask, ManyHeadersAnnouncingTheLargestPayloadHoldOnlyWhatArrived) {
  log::ScopedCapture capture(log::Level::Info);
  // At 32 MiB announced per stream, 40 streams would come to 1280 MiB if the whole size were taken
  // at once. The limit of 96 MiB below is far from that and still leaves room for the runtime and
  // the clients.
  constexpr std::size_t kStreams = 40;
  constexpr std::size_t kSent = 1000;
  test::TestRuntime runtime;
  exec::TaskGroup connection_end;
  auto streams = std::make_shared<exec::TaskGroup>();
  auto sinks = testing::RecordingSinks::create();
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < kStreams; ++i) {
    asio::ip::tcp::acceptor listener(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ports.push_back(listener.local_endpoint().port());
    // The streams end by their time-out once every one of them has been left waiting.
    spawn_video_stream(runtime.executor(),
                       {std::move(listener), *crypto::VideoCipher::create(kKey, kIv), sinks->make_video_sink(),
                        VideoStreamOptions{.read_timeout = 3s, .activity = nullptr}},
                       asio::ip::make_address("127.0.0.1"), connection_end, streams);
  }
  {
    // Reset the peak so that it counts from here (where the kernel allows it).
    std::ofstream clear("/proc/self/clear_refs");
    // On Linux, writing 5 here sets the recorded peak back to the current resident size. The block
    // closes the file, and so flushes it, before the first reading is taken.
    clear << "5";
  }
  const std::size_t before = peak_resident_kib();
  std::vector<test::TestClient> clients;
  for (auto port : ports) {
    auto client = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), port});
    ASSERT_TRUE(client.has_value());
    Bytes p = header_only(0, kMaxVideoPayload);
    p.resize(kVideoHeaderSize + kSent, 0x11);
    ASSERT_TRUE(client->send(p));
    // Keeps the connection open. If the client were destroyed at the end of the iteration, the
    // stream would end by eof and would not sit waiting beside the others.
    clients.push_back(std::move(*client));
  }
  // Bounded in count and time: the streams end by their own time-out.
  for (int i = 0; i < 3000 && capture.sink().find("Video stream ended").size() < kStreams; ++i)
    std::this_thread::sleep_for(20ms);
  // The loop above gives up after 3000 sleeps of 20 ms, about 60 s, so a stream that hangs fails
  // here instead of blocking the run.
  ASSERT_EQ(capture.sink().find("Video stream ended").size(), kStreams);
  const std::size_t grown_kib = peak_resident_kib() - before;
  // Zero-filled at once, they would have held 40 x 32 MiB.
  EXPECT_LT(grown_kib, 96u * 1024) << "peak grew by " << grown_kib << " KiB";
  for (const auto& e : capture.sink().find("Video stream ended")) EXPECT_EQ(field(e, "reason"), "timeout");
  connection_end.stop();
  streams->stop();
  EXPECT_TRUE(connection_end.wait_for(5s));
  EXPECT_TRUE(streams->wait_for(5s));
}

// What the next sender's stream waits for before it takes the video sink: the streams whose
// control connection has gone (ended now, as replaced) and those already asked to end; neither
// a live stream nor one that has finished.
TEST(MirroringStreams, TheNextSenderWaitsForEveryStreamGivingTheSinkUp) {
  MirroringStreams registry;
  struct Entry {
    const char* name;
    bool connection_stopped;
    bool connection_gone;
    std::optional<VideoStreamEndReason> asked;
    bool finished;
    bool waited_for;
    std::optional<VideoStreamEndReason> reason_after;
  };
  // The first row is left alone, since its connection lives and nobody asked it to end. A reason
  // given earlier is kept: the row already asked with Teardown still has Teardown afterwards,
  // while the two rows without a connection get Replaced. The finished row is not waited for, as
  // it has nothing left to give up.
  const Entry entries[] = {
      {"live", false, false, std::nullopt, false, false, std::nullopt},
      {"asked to end, connection kept", false, false, VideoStreamEndReason::Teardown, false, true,
       VideoStreamEndReason::Teardown},
      {"connection stopped", true, false, std::nullopt, false, true, VideoStreamEndReason::Replaced},
      {"connection gone", false, true, std::nullopt, false, true, VideoStreamEndReason::Replaced},
      {"asked to end and finished", false, false, VideoStreamEndReason::Teardown, true, false,
       VideoStreamEndReason::Teardown},
  };
  std::vector<std::shared_ptr<exec::TaskGroup>> connections;
  std::vector<std::shared_ptr<VideoStreamEnder>> enders;
  for (const auto& e : entries) {
    auto connection = std::make_shared<exec::TaskGroup>();
    auto ender = std::make_shared<VideoStreamEnder>();
    registry.add(connection, ender);
    if (e.connection_stopped) connection->stop();
    if (e.asked) ender->end(*e.asked);
    if (e.finished) ender->finish();
    // For the gone case no pointer is kept, so the group is destroyed at the end of this
    // iteration. The row can pass only if the registry does not itself keep connections alive.
    connections.push_back(e.connection_gone ? nullptr : connection);
    enders.push_back(ender);
  }
  // This call does more than list the streams: it also asks those without a living connection to
  // end, which the reasons checked below show.
  const auto waited = registry.end_for_next_sender();
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    SCOPED_TRACE(entries[i].name);
    // The exact count also catches a stream that is listed twice.
    EXPECT_EQ(std::ranges::count(waited, enders[i]), entries[i].waited_for ? 1 : 0);
    EXPECT_EQ(enders[i]->requested(), entries[i].reason_after);
  }
}

// The server's video sink factory: sinks_'s, with a step a test may take right after the next
// sink is made.
struct SteppedSinkFactory final : VideoSinkFactory {
  explicit SteppedSinkFactory(std::shared_ptr<testing::RecordingSinks> made) : sinks(std::move(made)) {}
  std::unique_ptr<VideoSink> make_video_sink() override {
    auto sink = sinks->make_video_sink();
    // The step is taken out before it runs, so it happens once, and a sink made from inside the
    // step would not start it again.
    if (auto step = std::exchange(after_next_sink, nullptr)) step();
    return sink;
  }
  std::shared_ptr<testing::RecordingSinks> sinks;
  std::function<void()> after_next_sink;
};

// Two senders' control connections on one server, as stream SETUP and TEARDOWN see them.
class MirroringHandOver : public test::ControlSessionTest {
 protected:
  void SetUp() override {
    // The server makes its sinks through the stepped factory, which lets a test act in the middle
    // of a SETUP.
    ASSERT_TRUE(make_server(raop::set_video_sink_factory(raop::default_server_config(), factory_)));
  }
  void TearDown() override {
    // The sessions' tasks are stopped and waited for before the base fixture takes down what they
    // use. This also covers a test that left early through a failed assertion.
    for (auto& s : sessions_) {
      s->streams.stop();
      EXPECT_TRUE(s->streams.wait_for(5s));
    }
    ControlSessionTest::TearDown();
  }

  // The peer port tells the senders apart and also gives the key: 50001 = 0xC351, so its key is
  // sixteen bytes of 0x51. The sessions are held by pointer, so a reference returned here stays
  // valid when a later call makes the vector grow.
  raop::RtspSession& new_session(std::uint16_t peer_port) {
    auto s = std::make_unique<raop::RtspSession>(make_session("127.0.0.1", peer_port));
    s->video_key = util::SecretBytes(Bytes(16, static_cast<std::uint8_t>(peer_port)));
    sessions_.push_back(std::move(s));
    return *sessions_.back();
  }

  // The mirroring stream's port.
  std::uint16_t setup_mirroring(raop::RtspSession& session) {
    const auto answer = raop::handle_stream_setup(
        session,
        proto::plist::Array{proto::plist::Value(proto::plist::Dictionary{{"type", 110u}, {"streamConnectionID", 7u}})});
    // Google Test's ASSERT macros return without a value and cannot be used here. The failure is
    // recorded instead, and 0 is returned as the port.
    EXPECT_TRUE(answer);
    if (!answer) return 0;
    const auto& entry = *answer->find("streams")->as_array()->front().as_dictionary();
    return static_cast<std::uint16_t>(*entry.find("dataPort")->as_unsigned());
  }

  // An empty type sends a TEARDOWN without a body, which is for the whole session. Otherwise the
  // body names one stream by its type, as "110" does for mirroring.
  void teardown(raop::RtspSession& session, std::string_view body_streams_type = {}) {
    std::string text = "TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 9\r\n";
    if (!body_streams_type.empty()) {
      const auto body = proto::plist::write_binary(proto::plist::Dictionary{
          {"streams", proto::plist::Array{proto::plist::Value(proto::plist::Dictionary{
                          {"type", static_cast<std::uint64_t>(std::stoul(std::string(body_streams_type)))}})}}});
      // The body is binary and may hold zero bytes, so the string is built from iterators and the
      // length comes from the body's own size.
      text += "Content-Type: application/x-apple-binary-plist\r\nContent-Length: " + std::to_string(body->size()) +
              "\r\n\r\n" + std::string(body->begin(), body->end());
    } else {
      text += "\r\n";
    }
    proto::RequestParser request;
    ASSERT_TRUE(proto::parse_request(request, text).has_value());
    proto::Response response = proto::new_response("RTSP/1.0", 200, "OK");
    (void)raop::handle_teardown(session, request, response);
    EXPECT_TRUE(response.close_after_reply);
  }

  // Stands in for the end of a control connection: its group is stopped and its tasks are waited
  // for. An accepted video stream is not in this group and goes on.
  static void end_connection(raop::RtspSession& session) {
    session.streams.stop();
    EXPECT_TRUE(session.streams.wait_for(5s));
  }

  std::vector<std::unique_ptr<raop::RtspSession>> sessions_;
  // Shares the base fixture's sinks_, which is constructed before this class's members, so sinks
  // made by the server and by a test end up in one recording.
  std::shared_ptr<SteppedSinkFactory> factory_ = std::make_shared<SteppedSinkFactory>(sinks_);
};

std::size_t events_of_sink(const testing::Recording& r, std::size_t sink) {
  return static_cast<std::size_t>(
      std::count_if(r.video_events.begin(), r.video_events.end(), [&](const auto& e) { return e.sink_index == sink; }));
}

TEST_F(MirroringHandOver, AnEndedSendersStreamGivesTheVideoSinkToTheNextSender) {
  struct Case {
    const char* name;
    // How sender A goes: its TEARDOWN (naming its streams or not), or just its connection's end.
    const char* teardown_type;  // nullptr: no TEARDOWN
    const char* reason;         // why A's stream ends
  };
  // An empty string and nullptr differ: the first sends a TEARDOWN without a body, the second
  // sends none. After a TEARDOWN that names type 96 the video stream is still running, so it ends
  // only when the next SETUP replaces it.
  const Case cases[] = {
      {"TEARDOWN of the session", "", "teardown"},
      {"TEARDOWN of the mirroring stream", "110", "teardown"},
      {"connection ended without TEARDOWN", nullptr, "replaced"},
      {"TEARDOWN naming only an audio stream", "96", "replaced"},
  };
  std::uint16_t peer_port = 50000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(log::Level::Info);
    // The recording goes on through all the cases, so the checks below compare with this starting
    // point and not with zero.
    const auto base = sinks_->snapshot();
    raop::RtspSession& a = new_session(++peer_port);
    auto a_video = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), setup_mirroring(a)});
    ASSERT_TRUE(a_video);
    ASSERT_TRUE(a_video->send(packet(5, 1, 8)));
    ASSERT_TRUE(sinks_->wait_for(
        [&](const testing::Recording& r) { return r.video_events.size() > base.video_events.size(); }));
    const std::size_t a_sink = sinks_->snapshot().video_events.back().sink_index;

    if (c.teardown_type) teardown(a, c.teardown_type);
    // This has to come before B's SETUP. While A's connection lives, its stream counts as live and
    // would keep the sink.
    end_connection(a);
    // A keeps its video connection alive with a small packet now and then.
    a_video->send(packet(5, 2, 8));

    raop::RtspSession& b = new_session(++peer_port);
    auto b_video = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), setup_mirroring(b)});
    ASSERT_TRUE(b_video);
    // Timestamps 10 to 25 make 16 packets, the number expected from B's sink below. A's packet in
    // the middle must not be recorded among them.
    for (std::uint64_t t = 10; t < 26; ++t) {
      ASSERT_TRUE(b_video->send(packet(5, t, 16)));
      if (t == 17) a_video->send(packet(5, 3, 8));
    }
    // B's packets arrive in order on one connection, so seeing timestamp 25 means that the 15
    // before it have been handled.
    ASSERT_TRUE(sinks_->wait_for([&](const testing::Recording& r) {
      return !r.video_events.empty() && r.video_events.back().timestamp == 25;
    })) << "sender B's packets reach the page";
    const auto rec = sinks_->snapshot();
    const std::size_t b_sink = rec.video_events.back().sink_index;
    EXPECT_NE(b_sink, a_sink);
    EXPECT_EQ(events_of_sink(rec, b_sink), 16u);
    EXPECT_EQ(rec.video_stream_ends, base.video_stream_ends + 1);
    const auto ended = capture.sink().find("Video stream ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(field(ended[0], "reason"), c.reason);
    EXPECT_EQ(ended[0].level, log::Level::Info);
    EXPECT_TRUE(a_video->wait_closed()) << "A's stream is over";
    // Only B's stream is left running, which shows that A's was taken out of the server's count
    // and not just silenced.
    EXPECT_EQ(shared_->mirroring_streams->running(), 1u);

    b_video.reset();
    // Waits for B's own end, the second in this case. Otherwise it could fall into the next case
    // and upset its counts and its captured log.
    ASSERT_TRUE(sinks_->wait_for(
        [&](const testing::Recording& r) { return r.video_stream_ends == base.video_stream_ends + 2; }));
    end_connection(b);
  }
}

// A sender's stream that gives the sink up while the next sender's SETUP runs, just after that
// SETUP's sink was made (a stream and a SETUP on different threads): the next stream still gets
// the application's sink.
TEST_F(MirroringHandOver, ASinkGivenUpDuringTheNextSetupGoesToTheNextSender) {
  // Sender A, whose control connection has gone, holding the application's sink.
  auto a_sink = sinks_->make_video_sink();
  auto a_connection = std::make_shared<exec::TaskGroup>();
  // A stopped group is how the registry recognises a connection that has gone, so B's SETUP treats
  // A's stream as one to replace.
  a_connection->stop();
  auto a_stream = std::make_shared<VideoStreamEnder>();
  shared_->mirroring_streams->add(a_connection, a_stream);
  // Runs inside B's SETUP, after B's sink exists and while A's is still held. The sink is released
  // before finish(), so whoever waits for the stream finds the sink free once the wait is over.
  factory_->after_next_sink = [&] {
    a_sink.reset();
    a_stream->finish();
  };
  raop::RtspSession& b = new_session(50010);
  auto b_video = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), setup_mirroring(b)});
  ASSERT_TRUE(b_video);
  for (std::uint64_t t = 10; t < 14; ++t) ASSERT_TRUE(b_video->send(packet(5, t, 16)));
  EXPECT_TRUE(sinks_->wait_for([](const testing::Recording& r) {
    return !r.video_events.empty() && r.video_events.back().timestamp == 13;
  })) << "sender B's packets reach the page";
  EXPECT_EQ(sinks_->snapshot().video_events.size(), 4u);
  b_video.reset();
  end_connection(b);
}

TEST_F(MirroringHandOver, ALiveSendersStreamIsNeitherTornDownByAnotherNorReplaced) {
  log::ScopedCapture capture(log::Level::Info);
  raop::RtspSession& a = new_session(50001);
  raop::RtspSession& other = new_session(50002);
  auto a_video = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), setup_mirroring(a)});
  ASSERT_TRUE(a_video);
  ASSERT_TRUE(a_video->send(packet(5, 1, 8)));
  ASSERT_TRUE(sinks_->wait_for([](const testing::Recording& r) { return r.video_events.size() == 1; }));
  // Another connection's TEARDOWN, and another sender's mirroring SETUP while A's connection lives.
  teardown(other);
  raop::RtspSession& b = new_session(50003);
  auto b_video = test::TestClient::connect({asio::ip::make_address("127.0.0.1"), setup_mirroring(b)});
  ASSERT_TRUE(b_video);
  // The timestamps 50 and 2 tell whose packet was recorded: both senders have sent one more, and
  // the second event has to be A's.
  ASSERT_TRUE(b_video->send(packet(5, 50, 8)));
  ASSERT_TRUE(a_video->send(packet(5, 2, 8)));
  ASSERT_TRUE(sinks_->wait_for([](const testing::Recording& r) { return r.video_events.size() == 2; }));
  const auto rec = sinks_->snapshot();
  EXPECT_EQ(rec.video_events.back().timestamp, 2u) << "A keeps the sink; B's packet is not recorded";
  EXPECT_TRUE(capture.sink().find("Video stream ended").empty());
}

}  // namespace
}  // namespace ferrowind::stream
