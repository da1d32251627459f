#include "stream/realtime_audio.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cmath>
#include <thread>

#include "raop/rtsp_session.hpp"
#include "support/audio_packets.hpp"
#include "support/bytes.hpp"
#include "support/loopback.hpp"
#include "support/media_tools.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const auto kLoopback = asio::ip::make_address("127.0.0.1");
const auto kOtherHost = asio::ip::make_address("127.0.0.2");

// The compression type and "audioFormat" of a realtime stream name one format of one codec, or
// the stream is refused; "audioFormat" 0 leaves the SETUP's rate, 16 bits, stereo, and so does,
// for ALAC, any value that names no format of another codec.
TEST(RealtimeFormatFrom, OneFormatOfTheStreamsOwnCodecOrNone) {
  struct Case {
    std::uint64_t ct;
    std::uint64_t audio_format;
    std::uint32_t sr;
    std::optional<codec::AlacFormat> expected;
  };
  const Case cases[] = {
      {1, 0x800, 48000, codec::AlacFormat{44100, 16, 2}},
      {1, 0x400, 48000, codec::AlacFormat{44100, 16, 1}},
      {1, 0x4, 44100, codec::AlacFormat{8000, 16, 1}},
      {1, 0x8000, 44100, codec::AlacFormat{48000, 16, 2}},
      {1, 0, 32000, codec::AlacFormat{32000, 16, 2}},
      {1, 0x2000, 44100, std::nullopt},   // 24-bit PCM
      {1, 0x40000, 44100, std::nullopt},  // an ALAC format
      {1, 0x800 | 0x8000, 44100, std::nullopt},
      {2, 0x40000, 48000, codec::AlacFormat{44100, 16, 2}},
      {2, 0x80000, 48000, codec::AlacFormat{44100, 24, 2}},
      {2, 0x100000, 44100, codec::AlacFormat{48000, 16, 2}},
      {2, 0x200000, 44100, codec::AlacFormat{48000, 24, 2}},
      {2, 0, 22050, codec::AlacFormat{22050, 16, 2}},
      {2, 0x48000, 32000, codec::AlacFormat{32000, 16, 2}},  // two bits
      {2, 0x1, 48000, codec::AlacFormat{48000, 16, 2}},      // a bit that names no format
      {2, std::uint64_t{1} << 40, 44100, codec::AlacFormat{44100, 16, 2}},
      {2, 0x800, 44100, std::nullopt},       // a PCM format
      {2, 0x2000, 44100, std::nullopt},      // 24-bit PCM
      {2, 0x400000, 44100, std::nullopt},    // an AAC format
      {2, 0x10000000, 44100, std::nullopt},  // Opus
      {4, 0x400000, 96000, codec::AlacFormat{44100, 16, 2}},
      {4, 0x800000, 44100, codec::AlacFormat{48000, 16, 2}},
      {4, 0x1000000, 44100, std::nullopt},
      {8, 0x1000000, 48000, codec::AlacFormat{44100, 16, 2}},
      {8, 0x4000000, 48000, codec::AlacFormat{16000, 16, 1}},
      {8, std::uint64_t{1} << 32, 44100, codec::AlacFormat{48000, 16, 1}},
      {8, std::uint64_t{1} << 33, 44100, std::nullopt},
      {8, 0x10000000, 44100, std::nullopt},  // Opus
      {0, 0, 44100, std::nullopt},
      {3, 0, 44100, std::nullopt},
      {16, 0x40000, 44100, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(realtime_format_from(c.ct, c.audio_format, c.sr), c.expected)
        << c.ct << " " << std::hex << c.audio_format;
  }
}

class RealtimeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sinks_ = testing::RecordingSinks::create();
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(0x31 * i + 7);
  }
  void TearDown() override {
    task_.reset();
    runtime_.stop();
  }

  void start(std::uint32_t ct, codec::AlacFormat format, std::uint32_t spf, AudioOutputOptions output = {}) {
    auto socket = net::bind_udp_socket(runtime_.executor(), asio::ip::udp::endpoint(kLoopback, 0));
    ASSERT_TRUE(socket.has_value());
    auto control = net::bind_udp_socket(runtime_.executor(), asio::ip::udp::endpoint(kLoopback, 0));
    ASSERT_TRUE(control.has_value());
    port_ = socket->local_endpoint().port();
    control_port_ = control->local_endpoint().port();
    RealtimeAudioSetup setup{.socket = std::move(*socket),
                             .key = util::SecretBytes(key_),
                             .compression_type = ct,
                             .format = format,
                             .samples_per_frame = spf,
                             .output = output,
                             .event_sink = sinks_,
                             .sender = kLoopback,
                             .control = std::move(*control),
                             .flush_request = flush_,
                             .activity = activity_};
    task_ = start_realtime_audio(runtime_.executor(), std::move(setup));
  }

  test::PlainSocket sender(const asio::ip::address& from = kLoopback, std::uint16_t port = 0) {
    auto s = test::PlainSocket::bound(SOCK_DGRAM, from);
    EXPECT_TRUE(s && s->connect(kLoopback, port ? port : port_));
    return std::move(*s);
  }

  // True when nothing holds the UDP port any more: it can be bound again.
  static bool port_free(std::uint16_t port) {
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    std::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    if (!ec) probe.bind(asio::ip::udp::endpoint(kLoopback, port), ec);
    return !ec;
  }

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
  exec::TaskHandle task_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
  std::shared_ptr<std::atomic<bool>> flush_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<net::StreamActivity> activity_ = std::make_shared<net::StreamActivity>();
};

// Interleaved 16-bit stereo with some noise, and libavcodec's ALAC packets of 352 frames.
struct AlacClip {
  std::vector<std::int16_t> pcm;
  std::vector<Bytes> packets;
};

std::optional<AlacClip> alac_clip(int packets) {
  AlacClip clip;
  for (int i = 0; i < 352 * packets; ++i)
    for (int c = 0; c < 2; ++c)
      clip.pcm.push_back(
          static_cast<std::int16_t>(7000 * std::sin(0.021 * i * (c + 1)) + ((i * 104729 + c) % 300) - 150));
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
    for (std::size_t i = 0; i < rec.pcm.size(); ++i)
      worst = std::max(worst, std::abs(rec.pcm[i] - fixture->reference[i]));
    EXPECT_LT(worst, 1e-4f);
  }
  task_.reset();
  sinks_ = testing::RecordingSinks::create();
  start(kCompressionAacLc, {44100, 16, 2}, 1024, {48000, 2});
  auto s = sender();
  for (const auto& p : seal(units, 1024)) ASSERT_TRUE(s.send_datagram(p));
  ASSERT_TRUE(sinks_->wait_for([&](const auto& r) { return r.pcm_writes == units.size(); }));
  const auto rec = sinks_->snapshot();
  EXPECT_EQ(rec.audio_formats[0], (AudioFormat{AudioCodec::Pcm, 32, 2, 48000}));
  EXPECT_NEAR(static_cast<double>(rec.pcm.size()), units.size() * 1024.0 * 48000 / 44100 * 2, 2 * 2 * 140.0);
}

TEST_F(RealtimeStreamTest, AacEldOpensWith480FramesAndRefuses352) {
  log::ScopedCapture capture(log::Level::Debug);
  start(kCompressionAacEld, {44100, 16, 2}, 480, {48000, 2});
  auto s = sender();
  ASSERT_TRUE(s.send_datagram(Bytes(40, 0x11)));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.audio_formats.size() == 1; }));
  task_.reset();

  sinks_ = testing::RecordingSinks::create();
  start(kCompressionAacEld, {44100, 16, 2}, 352, {48000, 2});
  auto s2 = sender();
  ASSERT_TRUE(s2.send_datagram(Bytes(40, 0x11)));
  ASSERT_TRUE(task_.wait_for(10s)) << "the task ends";
  const auto warns = capture.sink().find("Unsupported realtime AAC configuration");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_TRUE(sinks_->snapshot().audio_formats.empty());
  EXPECT_TRUE(sinks_->snapshot().errors.empty());
}

TEST_F(RealtimeStreamTest, ShortForeignAndForgedDatagramsChangeNothing) {
  log::ScopedCapture capture(log::Level::Debug);
  const auto clip = alac_clip(3);
  ASSERT_TRUE(clip.has_value());
  start(kCompressionAlac, {44100, 16, 2}, 352, {44100, 2});
  const auto packets = seal(clip->packets, 352);
  ASSERT_EQ(packets.size(), 3u);

  // Another host's datagrams, a good one included, are not even looked at.
  auto stranger = sender(kOtherHost);
  ASSERT_TRUE(stranger.send_datagram(packets[0]));
  ASSERT_TRUE(stranger.send_datagram(Bytes{}));
  auto s = sender();
  ASSERT_TRUE(s.send_datagram(Bytes{}));
  ASSERT_TRUE(s.send_datagram(Bytes(20, 0x80)));
  // The marker: a good packet is played, so everything sent before it has been handled.
  ASSERT_TRUE(s.send_datagram(packets[0]));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes == 1; }));
  EXPECT_EQ(sinks_->snapshot().audio_formats.size(), 1u);
  EXPECT_EQ(capture.sink().find("Realtime audio from another address dropped").size(), 1u);

  Bytes forged = packets[1];
  forged[30] ^= 0x40;
  ASSERT_TRUE(s.send_datagram(forged));
  ASSERT_TRUE(s.send_datagram(Bytes(21, 0x80)));
  // A packet already played, late or repeated, is not played again.
  ASSERT_TRUE(s.send_datagram(packets[1]));
  ASSERT_TRUE(s.send_datagram(packets[0]));
  ASSERT_TRUE(s.send_datagram(packets[1]));
  ASSERT_TRUE(s.send_datagram(packets[2]));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes == 3; }));
  EXPECT_EQ(capture.sink().find("Realtime audio decrypt failed").size(), 2u);
  const auto rec = sinks_->snapshot();
  ASSERT_EQ(rec.pcm.size(), clip->pcm.size());
  for (std::size_t i = 0; i < rec.pcm.size(); ++i)
    ASSERT_EQ(rec.pcm[i], static_cast<float>(clip->pcm[i]) / 32768.0f) << "sample " << i;
  EXPECT_FALSE(task_.finished());
}

// 16-bit PCM payloads of 352 stereo frames, each frame's samples telling its packet and place.
std::vector<Bytes> pcm_payloads(std::uint32_t packets, std::vector<float>& samples) {
  std::vector<Bytes> payloads;
  for (std::uint32_t p = 0; p < packets; ++p) {
    Bytes payload;
    for (std::uint32_t i = 0; i < 352 * 2; ++i) {
      const auto v = static_cast<std::int16_t>(1 + (p * 1409u + i * 37u) % 30000u);
      payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
      payload.push_back(static_cast<std::uint8_t>(v));
      samples.push_back(static_cast<float>(v) / 32768.0f);
    }
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

// Datagrams that overtake each other are played in sequence order, and a packet the network
// lost is played as the silence of its length once three later ones have come: the sound
// keeps its time and the stream never falls short of it. Whatever is held when the stream ends
// is played, a hole as silence.
TEST_F(RealtimeStreamTest, LostPacketsPlayAsSilenceAndOvertakenOnesInTheirPlace) {
  log::ScopedCapture capture(log::Level::Debug);
  start(kCompressionPcm, {44100, 16, 2}, 352, {44100, 2});
  std::vector<float> samples;
  const auto payloads = pcm_payloads(14, samples);
  const auto packets = seal(payloads, 352);
  ASSERT_EQ(packets.size(), 14u);
  const auto frames_of = [&](std::size_t p) {
    return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(p * 704),
                              samples.begin() + static_cast<std::ptrdiff_t>((p + 1) * 704));
  };
  std::vector<float> expected;
  for (std::size_t p : {0, 1, 2, 3}) {
    const auto f = frames_of(p);
    expected.insert(expected.end(), f.begin(), f.end());
  }
  expected.insert(expected.end(), 704, 0.0f);
  for (std::size_t p : {5, 6, 7, 8}) {
    const auto f = frames_of(p);
    expected.insert(expected.end(), f.begin(), f.end());
  }

  auto s = sender();
  for (std::size_t p : {0, 2, 1, 3, 5, 6, 7, 8}) ASSERT_TRUE(s.send_datagram(packets[p]));
  ASSERT_TRUE(sinks_->wait_for([&](const auto& r) { return r.pcm.size() >= expected.size(); }));
  EXPECT_EQ(sinks_->snapshot().pcm, expected);
  EXPECT_EQ(capture.sink().find("Realtime audio packets missing, played as silence").size(), 1u);

  // 10 waits behind the missing 9 until the end, which plays 9 as silence, then 10. A datagram
  // that fails authentication marks that 10 has been read.
  ASSERT_TRUE(s.send_datagram(packets[10]));
  ASSERT_TRUE(s.send_datagram(Bytes(21, 0x80)));
  ASSERT_TRUE(test::eventually([&] { return !capture.sink().find("Realtime audio decrypt failed").empty(); }));
  expected.insert(expected.end(), 704, 0.0f);
  const auto last = frames_of(10);
  expected.insert(expected.end(), last.begin(), last.end());
  task_.stop();
  ASSERT_TRUE(task_.wait_for(10s));
  EXPECT_EQ(sinks_->snapshot().pcm, expected);
}

// The connection's holder counts as playing only while audio arrives: a datagram that does not
// authenticate, however long, and one that does but holds no audio (an ALAC stereo element of
// no frames) leave its mark where the stream's start put it.
TEST_F(RealtimeStreamTest, OnlyDatagramsThatAuthenticateAndDecodeMarkTheStreamAsPlaying) {
  log::ScopedCapture capture(log::Level::Debug);
  const auto clip = alac_clip(1);
  ASSERT_TRUE(clip.has_value());
  start(kCompressionAlac, {44100, 16, 2}, 352, {44100, 2});
  const auto started = activity_->last();
  ASSERT_TRUE(started.has_value()) << "the start gives a sender still setting up its time";
  const auto packets = seal({clip->packets[0], test::hex("20001000000000")}, 352);
  ASSERT_EQ(packets.size(), 2u);
  Bytes forged = packets[0];
  forged[30] ^= 0x40;
  auto s = sender();
  ASSERT_TRUE(s.send_datagram(packets[1]));
  ASSERT_TRUE(s.send_datagram(forged));
  ASSERT_TRUE(s.send_datagram(Bytes(21, 0x80)));
  // Logged for the last two, so all three have been read.
  ASSERT_TRUE(test::eventually([&] { return capture.sink().find("Realtime audio decrypt failed").size() == 2; }));
  EXPECT_EQ(activity_->last(), started);
  EXPECT_EQ(sinks_->snapshot().pcm.size(), 0u);
  ASSERT_TRUE(s.send_datagram(packets[0]));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes == 1; }));
  EXPECT_NE(activity_->last(), started);
}

TEST_F(RealtimeStreamTest, ATwentyOneByteDatagramOpensTheOutputAndFailsAuthentication) {
  log::ScopedCapture capture(log::Level::Debug);
  start(kCompressionAlac, {44100, 16, 2}, 352);
  auto s = sender();
  ASSERT_TRUE(s.send_datagram(Bytes(21, 0x80)));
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
  for (const auto& e : capture.sink().events()) EXPECT_NE(e.level, log::Level::Warn) << e.message;
}

// Compression type 1: big-endian 16-bit interleaved samples, each worth s / 32768, whatever
// the frame count of a datagram; a payload that is not whole frames is dropped.
TEST_F(RealtimeStreamTest, PcmIsBigEndianSixteenBitSamples) {
  struct Case {
    codec::AlacFormat format;
    std::uint32_t spf;
  };
  const Case cases[] = {{{44100, 16, 2}, 352}, {{48000, 16, 1}, 4096}, {{8000, 16, 2}, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.sample_rate);
    sinks_ = testing::RecordingSinks::create();
    start(kCompressionPcm, c.format, c.spf, {c.format.sample_rate, 2});
    std::vector<Bytes> payloads;
    std::vector<float> expected;
    for (std::uint32_t p = 0; p < 3; ++p) {
      Bytes payload;
      for (std::uint32_t i = 0; i < c.spf * c.format.channels; ++i) {
        const auto s = static_cast<std::int16_t>((i * 7919u + p * 104729u) % 65536u - 32768);
        payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
        payload.push_back(static_cast<std::uint8_t>(s));
        expected.push_back(static_cast<float>(s) / 32768.0f);
      }
      payloads.push_back(std::move(payload));
    }
    // A payload of one and a half frames after them is not played.
    payloads.push_back(Bytes(2 * c.format.channels + 2 * (c.format.channels - 1) + 1, 0x40));
    auto s = sender();
    for (const auto& packet : seal(payloads, c.spf)) ASSERT_TRUE(s.send_datagram(packet));
    ASSERT_TRUE(sinks_->wait_for([&](const auto& r) { return r.pcm.size() >= expected.size(); }));
    task_.stop();
    ASSERT_TRUE(task_.wait_for(10s));
    const auto rec = sinks_->snapshot();
    EXPECT_EQ(rec.audio_formats.at(0), (AudioFormat{AudioCodec::Pcm, 32, c.format.channels, c.format.sample_rate}));
    EXPECT_EQ(rec.pcm, expected);
    task_.reset();
  }
}

// However the stream ends, what the resampler still holds reaches the sink: a source of N
// frames at 44.1 kHz gives exactly ceil(N * 48000 / 44100) frames.
TEST_F(RealtimeStreamTest, TheResamplersTailIsWrittenAtTheStreamsEnd) {
  constexpr std::uint32_t kFrames = 352;
  constexpr std::uint32_t kPackets = 25;
  start(kCompressionPcm, {44100, 16, 2}, kFrames, {48000, 2});
  std::vector<Bytes> payloads;
  for (std::uint32_t p = 0; p < kPackets; ++p) {
    Bytes payload;
    for (std::uint32_t i = 0; i < kFrames * 2; ++i) {
      const auto s = static_cast<std::int16_t>(8000 * std::sin(0.01 * (p * kFrames * 2 + i)));
      payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
      payload.push_back(static_cast<std::uint8_t>(s));
    }
    payloads.push_back(std::move(payload));
  }
  auto s = sender();
  for (const auto& packet : seal(payloads, kFrames)) ASSERT_TRUE(s.send_datagram(packet));
  const std::uint64_t n = std::uint64_t{kFrames} * kPackets;
  const std::uint64_t whole = (n * 48000 + 44099) / 44100;
  // The last packet alone gives some 383 frames and the resampler holds fewer than 256, so
  // this many frames say that every packet has been played.
  ASSERT_TRUE(sinks_->wait_for([&](const auto& r) { return r.pcm.size() >= 2 * (whole - 256); }));
  EXPECT_LT(sinks_->snapshot().pcm.size(), 2 * whole) << "frames are still held before the end";
  task_.stop();
  ASSERT_TRUE(task_.wait_for(10s));
  EXPECT_EQ(sinks_->snapshot().pcm.size(), 2 * whole);
}

// A FLUSH drops what the resampler holds: after it the stream starts afresh, and at its end
// exactly the frames of the audio after the flush follow what was written before it.
TEST_F(RealtimeStreamTest, AFlushDropsWhatTheResamplerHolds) {
  constexpr std::uint32_t kFrames = 352;
  constexpr std::uint32_t kBefore = 10;
  constexpr std::uint32_t kAfter = 15;
  start(kCompressionPcm, {44100, 16, 2}, kFrames, {48000, 2});
  std::vector<Bytes> payloads;
  for (std::uint32_t p = 0; p < kBefore + kAfter; ++p) {
    Bytes payload;
    for (std::uint32_t i = 0; i < kFrames * 2; ++i) {
      const auto s = static_cast<std::int16_t>(6000 * std::sin(0.013 * (p * kFrames * 2 + i)));
      payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
      payload.push_back(static_cast<std::uint8_t>(s));
    }
    payloads.push_back(std::move(payload));
  }
  const auto packets = seal(payloads, kFrames);
  ASSERT_EQ(packets.size(), kBefore + kAfter);
  const auto whole = [](std::uint64_t frames) { return (frames * 48000 + 44099) / 44100; };
  auto s = sender();
  for (std::uint32_t p = 0; p < kBefore; ++p) ASSERT_TRUE(s.send_datagram(packets[p]));
  // As in the test above: this many frames say that every packet sent has been played.
  ASSERT_TRUE(sinks_->wait_for([&](const auto& r) { return r.pcm.size() >= 2 * (whole(kBefore * kFrames) - 256); }));
  const std::size_t before = sinks_->snapshot().pcm.size();
  EXPECT_LT(before, 2 * whole(kBefore * kFrames));
  flush_->store(true);
  for (std::uint32_t p = kBefore; p < kBefore + kAfter; ++p) ASSERT_TRUE(s.send_datagram(packets[p]));
  ASSERT_TRUE(
      sinks_->wait_for([&](const auto& r) { return r.pcm.size() >= before + 2 * (whole(kAfter * kFrames) - 256); }));
  task_.stop();
  ASSERT_TRUE(task_.wait_for(10s));
  const auto rec = sinks_->snapshot();
  EXPECT_EQ(rec.pcm.size(), before + 2 * whole(kAfter * kFrames));
  EXPECT_EQ(rec.flushes, 1u);
}

// The control socket takes the sender's sync packets and whatever else comes there without
// touching the audio, and closes with the stream.
TEST_F(RealtimeStreamTest, TheControlSocketIsReadAndClosesWithTheStream) {
  log::ScopedCapture capture(log::Level::Debug);
  const auto clip = alac_clip(2);
  ASSERT_TRUE(clip.has_value());
  start(kCompressionAlac, {44100, 16, 2}, 352, {44100, 2});
  const auto packets = seal(clip->packets, 352);
  auto control = sender(kLoopback, control_port_);
  // A sync packet (type 0x54) and a resend answer (0x56) wrapping a real packet.
  const Bytes sync{0x90, 0xD4, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes resent{0x80, 0xD6, 0x00, 0x01};
  resent.insert(resent.end(), packets[1].begin(), packets[1].end());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(control.send_datagram(i % 2 ? sync : resent));
  auto stranger = sender(kOtherHost, control_port_);
  ASSERT_TRUE(stranger.send_datagram(sync));
  auto s = sender();
  ASSERT_TRUE(s.send_datagram(packets[0]));
  ASSERT_TRUE(sinks_->wait_for([](const auto& r) { return r.pcm_writes == 1; }));
  test::eventually(
      [&] { return !capture.sink().find("Realtime control datagram from another address dropped").empty(); });
  EXPECT_EQ(capture.sink().find("Realtime control datagram from another address dropped").size(), 1u);
  EXPECT_EQ(sinks_->snapshot().pcm.size(), 704u) << "nothing of the control socket is played";
  EXPECT_FALSE(port_free(control_port_));
  task_.stop();
  ASSERT_TRUE(task_.wait_for(10s));
  EXPECT_TRUE(port_free(control_port_));
  EXPECT_TRUE(port_free(port_));
}

// A stream whose decoder cannot be made ends, and its control socket with it; nothing plays.
TEST_F(RealtimeStreamTest, ACompressionTypeWithoutADecoderEndsTheStream) {
  for (const auto& [ct, format] : std::vector<std::pair<std::uint32_t, codec::AlacFormat>>{
           {3, {44100, 16, 2}}, {kCompressionPcm, {44100, 24, 2}}}) {
    log::ScopedCapture capture(log::Level::Warn);
    sinks_ = testing::RecordingSinks::create();
    start(ct, format, 352, {44100, 2});
    auto s = sender();
    ASSERT_TRUE(s.send_datagram(Bytes(40, 0x11)));
    ASSERT_TRUE(task_.wait_for(10s)) << ct;
    EXPECT_EQ(capture.sink().find("Unsupported realtime compression type").size(), 1u);
    EXPECT_TRUE(sinks_->snapshot().audio_formats.empty());
    EXPECT_TRUE(port_free(control_port_));
  }
}

}  // namespace
}  // namespace ferrowind::stream
