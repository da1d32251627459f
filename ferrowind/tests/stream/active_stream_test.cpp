/*
 * Checks that a slot holds one playing stream and that putting in another stops the one before.
 * Buffered and realtime streams are started on loopback and placed in slot_, and their end is seen
 * through the frame store, the task group or the task handle. Stopping is asynchronous, so the
 * tests wait for it, while stop_active_stream() does its own waiting up to a limit. The last test
 * leaves the slot out and stops a stream through the RTSP session that holds it.
 */
#include "stream/active_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "raop/rtsp.hpp"
#include "raop/rtsp_session.hpp"
#include "stream/realtime_audio.hpp"
#include "support/loopback.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {
namespace {

using namespace std::chrono_literals;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

class ActiveStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { sinks_ = testing::RecordingSinks::create(); }
  // The stream is stopped before the runtime, since its tasks need the executor to come to their
  // end.
  void TearDown() override {
    stop_active_stream(slot_, 10s);
    runtime_.stop();
  }

  BufferedAudioSession buffered() {
    auto listener = net::bind_tcp_listener(runtime_.executor(), asio::ip::tcp::endpoint(kLoopback, 0));
    EXPECT_TRUE(listener.has_value());
    BufferedAudioSetup setup{.listener = std::move(*listener),
                             .key = util::SecretBytes(std::vector<std::uint8_t>(32, 1)),
                             .sender = kLoopback,
                             .output = {},
                             .event_sink = sinks_,
                             .clock = {},
                             .activity = nullptr};
    auto session = start_buffered_audio(runtime_.executor(), std::move(setup));
    EXPECT_TRUE(session.has_value());
    return std::move(*session);
  }

  exec::TaskHandle realtime() {
    auto socket = net::bind_udp_socket(runtime_.executor(), asio::ip::udp::endpoint(kLoopback, 0));
    EXPECT_TRUE(socket.has_value());
    RealtimeAudioSetup setup{.socket = std::move(*socket),
                             .key = util::SecretBytes(std::vector<std::uint8_t>(32, 2)),
                             .compression_type = kCompressionAlac,
                             .format = {44100, 16, 2},
                             .samples_per_frame = 352,
                             .output = {},
                             .event_sink = sinks_,
                             .sender = kLoopback,
                             .activity = nullptr};
    return start_realtime_audio(runtime_.executor(), std::move(setup));
  }

  // A stop takes effect some time after it is sent, so the store is polled. The flag is read once
  // more at the end so that a timeout comes back as false.
  static bool wait_closed(const FrameStore& store) {
    test::eventually([&] { return store.closed(); });
    return store.closed();
  }

  test::TestRuntime runtime_;
  std::shared_ptr<testing::RecordingSinks> sinks_;
  ActiveStreamSlot slot_;
};

// Each new stream stops the one before it, whichever kinds they are, while the handles that the
// control connections keep stay valid.
TEST_F(ActiveStreamTest, EachNewStreamStopsThePreviousOne) {
  auto first = buffered();
  set_active_stream(slot_, ActiveStream::buffered(first));
  auto second = buffered();
  set_active_stream(slot_, ActiveStream::buffered(second));
  EXPECT_TRUE(wait_closed(*first.store())) << "the first stream received Stop";
  EXPECT_FALSE(second.store()->closed());

  // A realtime stream replaces a buffered one the same way.
  set_active_stream(slot_, ActiveStream::realtime(realtime()));
  EXPECT_TRUE(wait_closed(*second.store()));

  // And a buffered one aborts the realtime task.
  log::ScopedCapture capture(log::Level::Debug);
  auto third = buffered();
  // exchange() hands back the replaced stream, which lets the test stop it and wait for that very
  // task. The log capture is already in place by then.
  auto old = slot_.exchange(ActiveStream::buffered(third));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->kind(), ActiveStream::Kind::Realtime);
  old->stop();
  EXPECT_TRUE(old->wait_for(10s));
  EXPECT_TRUE(capture.sink().find("Realtime ALAC receiver ended").empty()) << "an abort logs nothing";
  EXPECT_FALSE(third.store()->closed());
}

TEST_F(ActiveStreamTest, TheShutdownStopStopsTheCurrentStreamAndAwaitsItsEnd) {
  std::shared_ptr<const exec::TaskGroup> parts;
  {
    auto stream = buffered();
    // Keeps the task group reachable for counting after the session handle itself has moved into
    // the slot.
    parts = stream.parts();
    set_active_stream(slot_, ActiveStream::buffered(std::move(stream)));
  }
  EXPECT_EQ(parts->running(), 2u);
  EXPECT_TRUE(stop_active_stream(slot_, 10s));
  // Read at once, without polling: when the call returns true, both tasks must already have ended.
  EXPECT_EQ(parts->running(), 0u);
  EXPECT_FALSE(slot_.holds_stream());
  EXPECT_TRUE(stop_active_stream(slot_, 10s)) << "an empty slot";
}

// TEARDOWN stops the connection's buffered stream and keeps the handle.
TEST_F(ActiveStreamTest, TeardownSendsStopToTheSessionsStream) {
  raop::RtspSession session;
  // This stream is not put in slot_, so the stop in TearDown() does not reach it;
  // handle_teardown() has to.
  session.streams.buffered_audio = buffered();
  const auto store = session.streams.buffered_audio->store();
  proto::RequestParser request;
  proto::Response response = proto::new_response("RTSP/1.0", 200, "OK");
  raop::handle_teardown(session, request, response);
  EXPECT_TRUE(response.close_after_reply);
  EXPECT_TRUE(wait_closed(*store));
  EXPECT_TRUE(session.streams.buffered_audio.has_value());
  session.streams.buffered_audio.reset();
}

}  // namespace
}  // namespace ferrowind::stream
