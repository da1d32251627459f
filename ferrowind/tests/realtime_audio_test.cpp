/*
 * Runs realtime audio receivers on loopback UDP sockets and checks what reaches the player side. A
 * test calls start(), which binds a port and launches the receive task, then sender(), which
 * connects a socket to that port, so the order is fixed. seal() encrypts payloads under the key
 * the task was given. The task runs apart from the test, so results are read from the recorder or
 * the captured log after waiting for a count or a message.
 */
#include "raop/realtime_audio.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cmath>
#include <thread>

#include "raop/rtsp_session.hpp"
#include "support/audio_packets.hpp"
#include "support/loopback.hpp"
#include "support/media_tools.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const auto kLoopback = asio::ip::make_address("127.0.0.1");
const auto kOtherHost = asio::ip::make_address("127.0.0.2");

TEST(RealtimeAlacCookie, CarriesTheStreamParameters) {
  // The cookie is 24 zero bytes followed by a 24-byte big-endian config: 0x0160 is 352 frames,
  // then 24 bits, the values 40, 10 and 14, two channels, 0x00FF as the longest run, eight zero
  // bytes, and 0xAC44, which is 44100.
  const auto cookie = stream_alac_cookie({44100, 24, 2}, 352);
  Bytes expected(24, 0);
  const Bytes config{0, 0, 1, 0x60, 0, 24, 40, 10, 14, 2, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44};
  expected.insert(expected.end(), config.begin(), config.end());
  EXPECT_EQ(Bytes(cookie.begin(), cookie.end()), expected);

  const auto decoder = make_stream_alac_decoder({48000, 16, 2}, 4096);
  ASSERT_TRUE(decoder.has_value());
  EXPECT_EQ(decoder->frame_length(), 4096u);
  EXPECT_EQ(decoder->bit_depth(), 16);
  EXPECT_EQ(decoder->bytes_per_frame(), 4u);
  EXPECT_EQ(decoder->pb(), 40);
  EXPECT_EQ(decoder->mb(), 10);
  EXPECT_EQ(decoder->kb(), 14);
  EXPECT_EQ(decoder->max_run(), 255);
  EXPECT_EQ(decoder->sample_rate(), 48000u);
  EXPECT_FALSE(make_stream_alac_decoder({44100, 16, 2}, codec::kAlacMaxFrameLength + 1).has_value());
}

class RealtimeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sinks_ = testing::RecordingSinks::create();
    // The cast cuts the product to a byte: entry 1 is 0x38, entry 6 is 0x12D kept as 0x2D. The odd
    // factor makes all 32 bytes differ.
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(0x31 * i + 7);
  }
  void TearDown() override {
    // The handle is released while the runtime still runs, because the task lives on that
    // runtime's executor.
    task_.reset();
    runtime_.stop();
  }

  void start(std::uint32_t ct, codec::AlacFormat format, std::uint32_t spf, AudioOutputOptions output = {}) {
    // Port 0 lets the system choose a free port, so the number must be read back before the socket
    // is moved into the setup. A second start() overwrites port_, and a sender made earlier still
    // points at the old port.
    auto socket = bind_udp_socket(runtime_.executor(), asio::ip::udp::endpoint(kLoopback, 0));
    ASSERT_TRUE(socket.has_value());
    port_ = socket->local_endpoint().port();
    RealtimeAudioSetup setup{std::move(*socket), util::SecretBytes(key_), ct, format, spf, output, sinks_, kLoopback};
    task_ = start_realtime_audio(runtime_.executor(), std::move(setup));
  }

  test::PlainSocket sender(const asio::ip::address& from = kLoopback) {
    auto s = test::PlainSocket::bound(SOCK_DGRAM, from);
    EXPECT_TRUE(s && s->connect(kLoopback, port_));
    return std::move(*s);
  }

  // Packet i gets i * step in its first field and i in its 16-bit third one: with a step of 352,
  // packet 2 carries 704 and 2. Callers pass the frames per packet as the step.
  std::vector<Bytes> seal(const std::vector<Bytes>& payloads, std::uint32_t step) {
    std::vector<test::PlainAudioPacket> plain;
    for (std::size_t i = 0; i < payloads.size(); ++i)
      plain.push_back({static_cast<std::uint32_t>(i) * step, 0x1234, static_cast<std::uint16_t>(i), payloads[i]});
    auto packets = test::seal_audio_packets(key_, plain);
    EXPECT_TRUE(packets.has_value());
    return packets.value_or(std::vector<Bytes>{});
  }

  test::TestRuntime runtime_;
  std::shared_ptr<testing::RecordingSinks> sinks_;
  std::array<std::uint8_t, 32> key_{};
  net::TaskHandle task_;
  std::uint16_t port_ = 0;
};

// Interleaved 16-bit stereo with some noise, and libavcodec's ALAC packets of 352 frames.
struct AlacClip {
  std::vector<std::int16_t> pcm;
  std::vector<Bytes> packets;
};

// Channel 1 has twice the frequency of channel 0, so swapped channels would show. The product i *
// 104729 fits an int up to 58 packets. A packet count other than the one asked for gives nullopt,
// since the tests wait for one write per packet.
std::optional<AlacClip> alac_clip(int packets) {
  AlacClip clip;
  for (int i = 0; i < 352 * packets; ++i)
    for (int c = 0; c < 2; ++c)
      clip.pcm.push_back(static_cast<std::int16_t>(7000 * std::sin(0.021 * i * (c + 1)) + ((i * 104729 + c) % 300) - 150));
  auto encoded = test::encode_alac_s16(clip.pcm, 2, 44100, 352);
  if (!encoded || encoded->size() != static_cast<std::size_t>(packets)) return std::nullopt;
  clip.packets = std::move(*encoded);
  return clip;
}

TEST_F(RealtimeStreamTest, AlacAtTheOutputRateNeedsNoResamplerAndDecodesExactly) {
  log::ScopedCapture capture(log::Level::Debug);
  const auto clip = alac_clip(12);
  ASSERT_TRUE(clip.has_value());
  start(kCompressionAlac, {44100, 16, 2}, 352, {44100, 2});
  auto s = sender();
  for (const auto& p : seal(clip->packets, 352)) ASSERT_TRUE(s.send_datagram(p));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes == 12; }));
  const auto rec = sinks_->snapshot();
  ASSERT_EQ(rec.audio_formats.size(), 1u);
  EXPECT_EQ(rec.audio_formats[0], (AudioFormat{AudioCodec::Pcm, 32, 2, 44100}));
  ASSERT_EQ(rec.pcm.size(), clip->pcm.size());
  // A 16-bit integer divided by 32768 is exact in a float, so the test asks for equality without a
  // tolerance.
  for (std::size_t i = 0; i < rec.pcm.size(); ++i)
    ASSERT_EQ(rec.pcm[i], static_cast<float>(clip->pcm[i]) / 32768.0f) << "sample " << i;
  EXPECT_EQ(capture.sink().find("Realtime ALAC receiver started").size(), 1u);
  EXPECT_EQ(capture.sink().find("Realtime audio session initialized").size(), 1u);
}

TEST_F(RealtimeStreamTest, AacLcDecodesLikeLibavcodecAndIsResampledToTheOutputRate) {
  test::ScratchDir dir;
  const auto fixture = test::make_aac_fixture(dir, 2, 44100);
  ASSERT_TRUE(fixture.has_value());
  const auto& units = fixture->stream.units;
  {
    start(kCompressionAacLc, {44100, 16, 2}, 1024, {44100, 2});
    auto s = sender();
    for (const auto& p : seal(units, 1024)) ASSERT_TRUE(s.send_datagram(p));
    ASSERT_TRUE(sinks_->wait_for([&](const auto& r) { return r.pcm_writes == units.size(); }));
    const auto rec = sinks_->snapshot();
    ASSERT_EQ(rec.pcm.size(), units.size() * 2048);
    float worst = 0;
    for (std::size_t i = 0; i < rec.pcm.size(); ++i) worst = std::max(worst, std::abs(rec.pcm[i] - fixture->reference[i]));
    EXPECT_LT(worst, 1e-4f);
  }
  // The first task is let go before the recorder is replaced. Its setup holds the old recorder, so
  // the new one counts from zero.
  task_.reset();
  sinks_ = testing::RecordingSinks::create();
  start(kCompressionAacLc, {44100, 16, 2}, 1024, {48000, 2});
  auto s = sender();
  for (const auto& p : seal(units, 1024)) ASSERT_TRUE(s.send_datagram(p));
  ASSERT_TRUE(sinks_->wait_for([&](const auto& r) { return r.pcm_writes == units.size(); }));
  const auto rec = sinks_->snapshot();
  EXPECT_EQ(rec.audio_formats[0], (AudioFormat{AudioCodec::Pcm, 32, 2, 48000}));
  // At 48000 Hz a unit becomes about 1114.6 frames. The tolerance of 560 samples is 280 stereo
  // frames, room for what a resampler holds back but far less than one lost unit.
  EXPECT_NEAR(static_cast<double>(rec.pcm.size()), units.size() * 1024.0 * 48000 / 44100 * 2, 2 * 2 * 140.0);
}

TEST_F(RealtimeStreamTest, AacEldOpensWith480FramesAndRefuses352) {
  log::ScopedCapture capture(log::Level::Debug);
  start(kCompressionAacEld, {44100, 16, 2}, 480, {48000, 2});
  auto s = sender();
  // These bytes were not sealed with the key. A datagram of this size still opens the output,
  // which shows that 480 frames were accepted.
  ASSERT_TRUE(s.send_datagram(Bytes(40, 0x11)));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.audio_formats.size() == 1; }));
  task_.reset();

  sinks_ = testing::RecordingSinks::create();
  start(kCompressionAacEld, {44100, 16, 2}, 352, {48000, 2});
  auto s2 = sender();
  ASSERT_TRUE(s2.send_datagram(Bytes(40, 0x11)));
  ASSERT_TRUE(task_.wait_for(10s)) << "the task ends";
  // The capture spans both streams, so a count of one also shows that the 480-frame stream gave no
  // such warning.
  const auto warns = capture.sink().find("Unsupported realtime AAC configuration");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_TRUE(sinks_->snapshot().audio_formats.empty());
  EXPECT_TRUE(sinks_->snapshot().errors.empty());
}

TEST_F(RealtimeStreamTest, ShortForeignAndForgedDatagramsChangeNothing) {
  log::ScopedCapture capture(log::Level::Debug);
  const auto clip = alac_clip(2);
  ASSERT_TRUE(clip.has_value());
  start(kCompressionAlac, {44100, 16, 2}, 352, {44100, 2});
  const auto packets = seal(clip->packets, 352);
  ASSERT_EQ(packets.size(), 2u);

  // Another host's datagrams, a good one included, are not even looked at.
  auto stranger = sender(kOtherHost);
  ASSERT_TRUE(stranger.send_datagram(packets[0]));
  ASSERT_TRUE(stranger.send_datagram(Bytes{}));
  auto s = sender();
  ASSERT_TRUE(s.send_datagram(Bytes{}));
  // Twenty bytes are too few for a decryption attempt. That shows further down, where two decrypt
  // failures are counted: the forged packet and the 21-byte one.
  ASSERT_TRUE(s.send_datagram(Bytes(20, 0x80)));
  // The marker: a good packet is played, so everything sent before it has been handled.
  ASSERT_TRUE(s.send_datagram(packets[0]));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes == 1; }));
  EXPECT_EQ(sinks_->snapshot().audio_formats.size(), 1u);
  EXPECT_EQ(capture.sink().find("Realtime audio from another address dropped").size(), 1u);

  Bytes forged = packets[1];
  // One flipped bit must fail authentication. The intact packet with the same number follows and
  // still plays, so a failed copy does not use the number up.
  forged[30] ^= 0x40;
  ASSERT_TRUE(s.send_datagram(forged));
  ASSERT_TRUE(s.send_datagram(Bytes(21, 0x80)));
  // Played in arrival order, a repeated datagram twice.
  ASSERT_TRUE(s.send_datagram(packets[1]));
  ASSERT_TRUE(s.send_datagram(packets[0]));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes == 3; }));
  EXPECT_EQ(capture.sink().find("Realtime audio decrypt failed").size(), 2u);
  const auto rec = sinks_->snapshot();
  ASSERT_EQ(rec.pcm.size(), 3u * 352 * 2);
  // A packet is 352 * 2 = 704 samples. The third write, from sample 1408, equals the first because
  // packet 0 was sent again; the second, from 704, must differ.
  EXPECT_TRUE(std::equal(rec.pcm.begin(), rec.pcm.begin() + 704, rec.pcm.begin() + 1408));
  EXPECT_FALSE(std::equal(rec.pcm.begin(), rec.pcm.begin() + 704, rec.pcm.begin() + 704));
  EXPECT_FALSE(task_.finished());
}

TEST_F(RealtimeStreamTest, ATwentyOneByteDatagramOpensTheOutputAndFailsAuthentication) {
  log::ScopedCapture capture(log::Level::Debug);
  start(kCompressionAlac, {44100, 16, 2}, 352);
  auto s = sender();
  ASSERT_TRUE(s.send_datagram(Bytes(21, 0x80)));
  // No audio gets written here, so the log message is what the test waits on.
  test::eventually([&] { return !capture.sink().find("Realtime audio decrypt failed").empty(); });
  EXPECT_EQ(capture.sink().find("Realtime audio decrypt failed").size(), 1u);
  const auto rec = sinks_->snapshot();
  ASSERT_EQ(rec.audio_formats.size(), 1u);
  EXPECT_EQ(rec.audio_formats[0], (AudioFormat{AudioCodec::Pcm, 32, 2, 44100})) << "no output rate: the source's";
  EXPECT_EQ(rec.pcm_writes, 0u);
}

TEST_F(RealtimeStreamTest, AStopEndsTheTaskWithoutALogEvent) {
  log::ScopedCapture capture(log::Level::Debug);
  start(kCompressionAlac, {44100, 16, 2}, 352);
  auto s = sender();
  ASSERT_TRUE(s.send_datagram(Bytes(21, 0x80)));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.audio_formats.size() == 1; }));
  task_.stop();
  EXPECT_TRUE(task_.wait_for(10s));
  EXPECT_TRUE(capture.sink().find("Realtime ALAC receiver ended").empty());
  // The 21-byte datagram cannot be decrypted, so a message about it must not be at Warn level
  // either.
  for (const auto& e : capture.sink().events()) EXPECT_NE(e.level, log::Level::Warn) << e.message;
}

}  // namespace
}  // namespace ferrowind::raop
