// Every read of a mirroring stream fails in turn: the n-th, n = 0, 1, 2, ..., until the stream
// has been read to its end without the failure being hit. Each run must end as cleanly as a
// sender that hangs up: the task finishes, the sink is given back after the packets delivered
// in order, and nothing is logged at WARN.

#include "stream/video_stream_read.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "crypto/video_cipher.hpp"
#include "exec/task.hpp"
#include "support/bytes.hpp"
#include "support/failing_stream.hpp"
#include "support/log_events.hpp"
#include "support/loopback.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::connect_pair;
using test::fail_each_operation_in_turn;
using test::FailCount;
using test::FailingStream;
using test::field;
using test::TestClient;
using test::warnings;

constexpr auto kTaskEnd = 10s;

const Bytes kKey = test::hex("8a1c3e5f7092b4d6f8e0c2a4b6d8fa1c");
const Bytes kIv = test::hex("00112233445566778899aabbccddeeff");

struct VideoPacket {
  std::uint8_t type;
  std::uint64_t timestamp;
  Bytes payload;  // in clear
};

Bytes header_of(const VideoPacket& p) {
  Bytes h(stream::kVideoHeaderSize, 0);
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(p.payload.size() >> (8 * i));
  h[4] = p.type;
  for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<std::uint8_t>(p.timestamp >> (8 * i));
  return h;
}

// The packets on the wire, frames under one AES-CTR keystream as the sender keeps it.
Bytes wire_of(const std::vector<VideoPacket>& packets) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey.data(), kIv.data());
  Bytes wire;
  for (const auto& p : packets) {
    const Bytes header = header_of(p);
    wire.insert(wire.end(), header.begin(), header.end());
    Bytes payload = p.payload;
    if (p.type == stream::kVideoTypeFrame && !payload.empty()) {
      int n = 0;
      EVP_EncryptUpdate(ctx, payload.data(), &n, p.payload.data(), static_cast<int>(p.payload.size()));
    }
    wire.insert(wire.end(), payload.begin(), payload.end());
  }
  EVP_CIPHER_CTX_free(ctx);
  return wire;
}

Bytes filled(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

TEST(MirroringStreamIoFailure, EndsCleanlyWhereverItFails) {
  // The codec's parameters, frames of a few sizes (one larger than a socket read takes at
  // once), an empty packet between them, a heartbeat.
  const std::vector<VideoPacket> packets = {
      {1, 0, filled(40, 1)},
      {stream::kVideoTypeFrame, 1, filled(5000, 2)},
      {2, 2, {}},
      {stream::kVideoTypeFrame, 3, filled(300000, 3)},
      {stream::kVideoTypeFrame, 4, filled(17, 4)},
      {2, 5, filled(8, 5)},
  };
  std::vector<const VideoPacket*> delivered_in_order;
  for (const auto& p : packets)
    if (!p.payload.empty()) delivered_in_order.push_back(&p);
  const Bytes wire = wire_of(packets);

  log::ScopedCapture capture(log::Level::Info);
  test::TestRuntime runtime;
  const std::size_t runs = fail_each_operation_in_turn([&](std::size_t fail_at) {
    capture.sink().clear();
    auto sinks = testing::RecordingSinks::create();
    auto [client, socket] = connect_pair(runtime.executor());
    auto count = std::make_shared<FailCount>(fail_at);
    auto ender = std::make_shared<stream::VideoStreamEnder>();
    // As the stream's task after its accept: it owns the connection, the cipher and the sink,
    // and gives the sink up before those waiting for it hear that the stream has finished.
    exec::TaskHandle task = exec::spawn_task(
        runtime.executor(), "video stream",
        [stream = FailingStream<>(std::move(socket), count), cipher = *crypto::VideoCipher::create(kKey, kIv),
         sink = sinks->make_video_sink(), ender](exec::TaskScope& scope) mutable -> asio::awaitable<void> {
          scope.close_on_stop(net::socket_of(stream));
          co_await stream::run_video_stream(stream, cipher, *sink, stream::VideoStreamOptions{}, ender);
          sink.reset();
          ender->finish();
        });

    // The receiver may have gone before all of it is sent.
    (void)client.send(wire);
    { const TestClient hung_up = std::move(client); }

    EXPECT_TRUE(task.wait_for(kTaskEnd)) << "the stream's task did not end";
    if (!task.finished()) return false;
    EXPECT_TRUE(ender->finished());
    const auto rec = sinks->snapshot();
    EXPECT_EQ(rec.video_sinks_held, 0u) << "the video sink was kept";
    EXPECT_EQ(rec.video_stream_ends, 1u);
    EXPECT_LE(rec.video_events.size(), delivered_in_order.size());
    if (rec.video_events.size() > delivered_in_order.size()) return false;
    for (std::size_t i = 0; i < rec.video_events.size(); ++i) {
      EXPECT_EQ(rec.video_events[i].timestamp, delivered_in_order[i]->timestamp) << i;
      EXPECT_EQ(rec.video_events[i].payload, delivered_in_order[i]->payload) << i;
    }
    EXPECT_EQ(warnings(capture.sink()), std::vector<std::string>{});
    const auto ended = capture.sink().find("Video stream ended");
    EXPECT_EQ(ended.size(), 1u);
    const std::string reason = ended.empty() ? "<none>" : field(ended[0], "reason");
    const std::string packets_counted = ended.empty() ? "<none>" : field(ended[0], "packets");
    EXPECT_EQ(packets_counted, std::to_string(rec.video_events.size()));
    if (count->hit()) {
      EXPECT_EQ(reason, "read_error");
    } else {
      EXPECT_EQ(reason, "eof");
      EXPECT_EQ(rec.video_events.size(), delivered_in_order.size());
    }
    return count->hit();
  });
  // A header and a payload read for every packet with a payload.
  EXPECT_GT(runs, 2 * delivered_in_order.size());
}

}  // namespace
}  // namespace ferrowind::stream
